#include "bench/slowdown.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/interference.hpp"
#include "disk_support.hpp"

namespace pelmora::bench {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string cpuDir(const std::string& root, int cpu) {
  return root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
}

// One processor's throttle counters as the kernel shows them; absent: no file.
struct Counters {
  int cpu;
  std::optional<std::uint64_t> core, package;
};

void writeThrottle(const std::string& root, const std::vector<Counters>& counters) {
  for (const Counters& c : counters) {
    const std::string dir = cpuDir(root, c.cpu) + "/thermal_throttle/";
    if (c.core) put(dir + "core_throttle_count", std::to_string(*c.core) + "\n");
    if (c.package) put(dir + "package_throttle_count", std::to_string(*c.package) + "\n");
  }
}

std::string cool(const char* times) {
  return std::string("the processor was slowed down to stay cool ") + times +
         " times during this test, so its figure may be low";
}

// Before and after counters of four processors, read from files, and what they call for.
TEST(Slowdown, ThrottleCountersBeforeAndAfter) {
  struct Case {
    const char* name;
    std::vector<Counters> before, after;
    std::optional<std::string> want;
  } cases[] = {
      {"no thermal_throttle folder (a virtual machine, another maker's processor)", {}, {}, std::nullopt},
      {"unchanged",
       {{0, 12, 40}, {1, 3, 40}, {2, 0, 40}, {3, 0, 40}},
       {{0, 12, 40}, {1, 3, 40}, {2, 0, 40}, {3, 0, 40}},
       std::nullopt},
      {"one core slowed three times",
       {{0, 12, 40}, {1, 3, 40}, {2, 0, 40}, {3, 0, 40}},
       {{0, 12, 40}, {1, 6, 40}, {2, 0, 40}, {3, 0, 40}},
       cool("3")},
      // The package counter is the same on each of its processors: one package event
      // seen on four processors is counted once, and not added to the core events.
      {"package slowed twice, a core once",
       {{0, 12, 40}, {1, 3, 40}, {2, 0, 40}, {3, 0, 40}},
       {{0, 13, 42}, {1, 3, 42}, {2, 0, 42}, {3, 0, 42}},
       cool("2")},
      {"only the package counter offered", {{0, {}, 7}, {1, {}, 7}}, {{0, {}, 7}, {1, {}, 9}}, cool("2")},
      // A processor that came online during the test has no earlier reading.
      {"a processor without an earlier reading", {{0, 1, 1}}, {{0, 1, 1}, {1, 50, 50}}, std::nullopt},
      {"counters that went back (a processor taken offline and back)", {{0, 90, 90}}, {{0, 2, 2}}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir before, after;
    ASSERT_TRUE(before.ok() && after.ok());
    writeThrottle(before.path(), c.before);
    writeThrottle(after.path(), c.after);
    const std::vector<int> cpus = {0, 1, 2, 3};
    auto got = throttleFinding(readThrottle(HostFs(before.path()), cpus), readThrottle(HostFs(after.path()), cpus));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

std::string slow(const char* ran, const char* highest) {
  return std::string("the processor ran at ") + ran + " of its " + highest +
         " during this test (a power-saving setting or a cooling limit), so its figure may be low";
}

// Readings right after each sample: {current, highest} in kHz per processor.
using Reading = std::vector<Frequency>;
Reading reading(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pairs) {
  Reading r;
  int cpu = 0;
  for (auto [cur, max] : pairs) r.push_back({cpu++, cur, max});
  return r;
}

TEST(Slowdown, FrequencyAfterSamples) {
  struct Case {
    const char* name;
    int threads;
    std::vector<Reading> afterSamples;
    std::optional<std::string> want;
  } cases[] = {
      {"no cpufreq (a virtual machine)", 1, {{}, {}, {}}, std::nullopt},
      // One busy processor near its highest frequency; the idle ones sit low and do
      // not count against a one-thread test.
      {"one thread at full speed beside idle processors",
       1,
       {reading({{800000, 4800000}, {4600000, 4800000}, {800000, 4800000}, {801000, 4800000}}),
        reading({{4590000, 4800000}, {800000, 4800000}, {800000, 4800000}, {800000, 4800000}})},
       std::nullopt},
      {"one thread held low by a power-saving profile",
       1,
       {reading({{800000, 4800000}, {1200000, 4800000}, {800000, 4800000}, {800000, 4800000}}),
        reading({{1200000, 4800000}, {800000, 4800000}, {800000, 4800000}, {800000, 4800000}})},
       slow("1.20 GHz", "4.80 GHz")},
      {"all threads at two thirds",
       4,
       {reading({{3200000, 4800000}, {3200000, 4800000}, {3200000, 4800000}, {3200000, 4800000}})},
       slow("3.20 GHz", "4.80 GHz")},
      {"all threads just above seven tenths",
       4,
       {reading({{3400000, 4800000}, {3400000, 4800000}, {3400000, 4800000}, {3400000, 4800000}})},
       std::nullopt},
      {"all threads at exactly seven tenths", 2, {reading({{3360000, 4800000}, {3360000, 4800000}})}, std::nullopt},
      // Efficiency cores are judged against their own highest frequency.
      {"hybrid processor, every core near its own top",
       4,
       {reading({{4500000, 5400000}, {4400000, 5400000}, {3400000, 3800000}, {3300000, 3800000}})},
       std::nullopt},
      // The average over the samples decides: a fast start and a slow rest.
      {"slowed after the first sample",
       1,
       {reading({{4800000, 4800000}, {800000, 4800000}}), reading({{1200000, 4800000}, {800000, 4800000}}),
        reading({{800000, 4800000}, {1200000, 4800000}}), reading({{1200000, 4800000}, {800000, 4800000}})},
       slow("2.10 GHz", "4.80 GHz")},
      // More threads than readings: every reading counts.
      {"fewer readable processors than threads", 8, {reading({{1000000, 3000000}})}, slow("1.00 GHz", "3.00 GHz")},
  };
  for (const Case& c : cases) EXPECT_EQ(frequencyFinding(c.afterSamples, c.threads), c.want) << c.name;
}

// The frequency files of a captured machine: processors without cpufreq are left out,
// and so are those whose current frequency cannot be read.
TEST(Slowdown, ReadsFrequencyFiles) {
  TempDir root;
  ASSERT_TRUE(root.ok());
  put(cpuDir(root.path(), 0) + "/cpufreq/cpuinfo_max_freq", "4800000\n");
  put(cpuDir(root.path(), 0) + "/cpufreq/scaling_cur_freq", "4415093\n");
  put(cpuDir(root.path(), 1) + "/cpufreq/cpuinfo_max_freq", "3800000\n");
  put(cpuDir(root.path(), 2) + "/cpufreq/cpuinfo_max_freq", "garbage\n");
  HostFs host(root.path());
  auto maxima = readMaxFrequencies(host, {0, 1, 2, 3});
  ASSERT_EQ(maxima.size(), 2u);
  EXPECT_EQ(maxima[1].cpu, 1);
  EXPECT_EQ(maxima[1].maxKHz, 3800000u);
  auto now = readFrequencies(host, maxima);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].cpu, 0);
  EXPECT_EQ(now[0].curKHz, 4415093u);
  EXPECT_EQ(now[0].maxKHz, 4800000u);
  EXPECT_EQ(gigahertz(4415093), "4.42 GHz");
}

std::string vmstat(std::uint64_t in, std::uint64_t out) {
  return "nr_free_pages 4096873\npgpgin 1833240\npgpgout 9816412\npswpin " + std::to_string(in) + "\npswpout " +
         std::to_string(out) + "\npgalloc_dma 0\n";
}

TEST(Slowdown, SwapBeforeAndAfter) {
  const std::string swapping = "the system was swapping during this test, so its figure may be low";
  struct Case {
    const char* name;
    std::string before, after;  // /proc/vmstat; empty: unreadable
    std::optional<std::string> want;
  } cases[] = {
      {"no swapping", vmstat(120, 4410), vmstat(120, 4410), std::nullopt},
      {"one page swapped in", vmstat(120, 4410), vmstat(121, 4410), swapping},
      {"pages swapped out", vmstat(120, 4410), vmstat(120, 6000), swapping},
      {"vmstat unreadable", "", vmstat(120, 6000), std::nullopt},
      {"a kernel without the swap lines", "nr_free_pages 1\n", "nr_free_pages 2\n", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir before, after;
    ASSERT_TRUE(before.ok() && after.ok());
    if (!c.before.empty()) put(before.path() + "/proc/vmstat", c.before);
    if (!c.after.empty()) put(after.path() + "/proc/vmstat", c.after);
    EXPECT_EQ(swapFinding(readSwapPages(HostFs(before.path())), readSwapPages(HostFs(after.path()))), c.want) << c.name;
  }
}

// The watch reads each counter its test kind calls for, and only those: a processor
// test is not slowed by swapping, a storage test not by its processor's frequency.
TEST(Slowdown, TheWatchChecksWhatEachKindOfTestCallsFor) {
  const std::vector<int> cpus = affinityCpus();
  ASSERT_FALSE(cpus.empty());
  struct Case {
    TestKind kind;
    std::vector<std::string> want;
  } cases[] = {
      {TestKind::processor, {cool("4"), slow("1.00 GHz", "4.00 GHz")}},
      {TestKind::memory,
       {cool("4"), slow("1.00 GHz", "4.00 GHz"), "the system was swapping during this test, so its figure may be low"}},
      {TestKind::storage, {"the system was swapping during this test, so its figure may be low"}},
  };
  for (const Case& c : cases) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    auto moment = [&](std::uint64_t throttled, std::uint64_t swapped) {
      for (int cpu : cpus) {
        put(cpuDir(root.path(), cpu) + "/thermal_throttle/core_throttle_count", std::to_string(throttled));
        put(cpuDir(root.path(), cpu) + "/cpufreq/cpuinfo_max_freq", "4000000");
        put(cpuDir(root.path(), cpu) + "/cpufreq/scaling_cur_freq", "1000000");
      }
      put(root.path() + "/proc/vmstat", vmstat(0, swapped));
    };
    moment(10, 100);
    InterferenceWatch watch(HostFs(root.path()), c.kind, static_cast<int>(cpus.size()));
    // Samples end in quick succession: the first is followed by a reading, the later
    // ones by one at most each, and the last is always read, at stop() if not before.
    for (int s = 0; s < 3; ++s) watch.afterSample();
    moment(14, 180);
    watch.stop(c.kind == TestKind::storage ? std::optional<std::uint64_t>(0) : std::nullopt);
    EXPECT_EQ(watch.findings(), c.want) << static_cast<int>(c.kind);
    if (c.kind == TestKind::storage) {
      EXPECT_EQ(watch.frequencyReadings(), 0u);
    } else {
      EXPECT_GE(watch.frequencyReadings(), 2u);
      EXPECT_LE(watch.frequencyReadings(), 3u);
    }
  }
}

}  // namespace
}  // namespace pelmora::bench
