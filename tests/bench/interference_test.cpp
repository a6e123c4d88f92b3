#include "bench/interference.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/runner.hpp"
#include "result/measured.hpp"
#include "disk_support.hpp"

namespace pelmora::bench {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// /proc/self/stat of a process named "pelmora" with the given user and system ticks.
std::string selfStat(int user, int system) {
  return "4242 (pelmora) R 4100 4242 4100 34816 4242 4194304 61532 0 0 0 " + std::to_string(user) + " " +
         std::to_string(system) +
         " 0 0 20 0 3 0 31341 3133440 358 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0\n";
}

// A captured kernel at one moment: /proc/stat, /proc/self/stat and the disk's counters.
struct Moment {
  std::string procStat;
  int ownUser = 0, ownSystem = 0;
  std::string diskStat;  // empty: the disk has no stat file
};

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Writes the moment as a root folder that HostFs can read.
void writeMoment(const std::string& root, const Moment& m) {
  if (!m.procStat.empty()) put(root + "/proc/stat", m.procStat);
  put(root + "/proc/self/stat", selfStat(m.ownUser, m.ownSystem));
  if (!m.diskStat.empty()) put(root + "/sys/block/vda/stat", m.diskStat);
}

CounterSnapshot snapshot(const std::string& root, const std::vector<int>& cpus) {
  HostFs host(root);
  return {readCpuCounters(host, cpus), readOwnTicks(host), readDiskBytes(host, "/sys/block/vda/stat")};
}

// The head of /proc/stat on a two-processor machine; fields user nice system idle
// iowait irq softirq steal guest guest_nice, in ticks of 1/100 s.
std::string twoCpus(const std::string& cpu0, const std::string& cpu1) {
  return "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 " + cpu0 + "\ncpu1 " + cpu1 +
         "\nintr 8812 0 9 0 0 0 0 0\nctxt 9921\nbtime 1765800000\nprocesses 13061\n";
}

// A disk stat line with the given sectors read and written.
std::string disk(std::uint64_t sectorsRead, std::uint64_t sectorsWritten) {
  return "  183244     2209 " + std::to_string(sectorsRead) + "    60112   412077   301877 " +
         std::to_string(sectorsWritten) + "  1270544        0   536460  1366948        0        0        0        0\n";
}

constexpr std::uint64_t kPass = 3ull * 512 * 1024 * 1024;  // three passes over a 512 MiB file
constexpr std::uint64_t kPassSectors = kPass / 512;

struct Case {
  const char* name;
  int threads;
  std::vector<int> cpus;  // the processors the test may run on; empty: all
  Moment before, after;
  std::optional<std::uint64_t> ownBytes;  // a storage test's own traffic
  std::vector<std::string> want;
};

const std::string kIdle0 = "5000 0 2000 90000 100 0 50 0 0 0";
const std::string kIdle1 = "4000 0 1500 91000 80 0 40 0 0 0";

std::string cpuTime(const char* w) {
  return std::string("other programs used ") + w + " of the processor time during this test, so its figure may be low";
}

const Case kCases[] = {
    // A 3-second window on two processors is 600 ticks. One thread kept one processor
    // busy; the other processor idled but for a little background.
    {"one thread on an idle machine",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5298 0 2001 90000 100 0 51 0 0 0", "4004 0 1503 91292 81 0 40 0 0 0"), 1297, 101, ""},
     std::nullopt,
     {}},
    // A competing program kept the other processor busy: it took nothing from a
    // one-thread test, which had a processor of its own.
    {"one thread beside a load on the spare processor",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5298 0 2001 90000 100 0 51 0 0 0", "4300 0 1500 91000 80 0 40 0 0 0"), 1297, 101, ""},
     std::nullopt,
     {}},
    // The same load against an all-threads test: three threads on two processors,
    // the load had a third of the time the test wanted (200 of 600 ticks).
    {"all threads beside a load",
     2,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5300 0 2000 90000 100 0 50 0 0 0", "4300 0 1500 91000 80 0 40 0 0 0"), 1380, 120, ""},
     std::nullopt,
     {cpuTime("33%")}},
    // Two competing loads beside one thread: beyond the spare processor they took 100
    // of the test's 300 ticks.
    {"one thread beside two loads",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5300 0 2000 90000 100 0 50 0 0 0", "4300 0 1500 91000 80 0 40 0 0 0"), 1190, 110, ""},
     std::nullopt,
     {cpuTime("33%")}},
    // Exactly a tenth is not above the threshold; a tick more is.
    {"others at exactly ten per cent",
     2,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5300 0 2000 90000 100 0 50 0 0 0", "4300 0 1500 91000 80 0 40 0 0 0"), 1500, 140, ""},
     std::nullopt,
     {}},
    {"others just above ten per cent",
     2,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5300 0 2000 90000 100 0 50 0 0 0", "4300 0 1500 91000 80 0 40 0 0 0"), 1500, 133, ""},
     std::nullopt,
     {cpuTime("11%")}},
    // A virtual machine whose host took 90 of the 600 ticks the test's processors
    // wanted; 60 of 600 would be exactly a tenth and pass.
    {"hypervisor steal",
     2,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5255 0 2000 90000 100 0 50 45 0 0", "4255 0 1500 91000 80 0 40 45 0 0"), 1510, 100, ""},
     std::nullopt,
     {"the hypervisor took 15% of the processor time during this test, so its figure may be low"}},
    {"hypervisor steal at a tenth",
     2,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5270 0 2000 90000 100 0 50 30 0 0", "4270 0 1500 91000 80 0 40 30 0 0"), 1540, 100, ""},
     std::nullopt,
     {}},
    // A storage test sleeps while its I/O is served; interrupt time and idle time do
    // not count against other programs.
    {"storage test: interrupts and waiting",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, disk(6154770, 1731208)},
     {twoCpus("5010 0 2060 90000 300 60 110 0 0 0", "4005 0 1510 91250 120 20 60 0 0 0"), 1010, 160,
      disk(6154770, 1731208 + kPassSectors + 300)},
     kPass,
     {}},
    // Another program read 800 MiB from the tested disk while the test wrote 1.5 GiB.
    {"storage test: another program's I/O",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, disk(6154770, 1731208)},
     {twoCpus("5010 0 2060 90000 300 0 50 0 0 0", "4005 0 1510 91250 120 0 40 0 0 0"), 1010, 160,
      disk(6154770 + 800 * 2048, 1731208 + kPassSectors)},
     kPass,
     {"other programs used 34% of the disk's transfers during this test, so its figure may be low"}},
    // A write to a drive throttled to a crawl beside two programs that keep both
    // processors busy: the test waited for its drive (6 of 300 ticks its own), so
    // the programs took nothing from it, and the disk moved only the test's bytes.
    {"storage test waiting for its drive beside busy programs",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, disk(6154770, 1731208)},
     {twoCpus("5300 0 2000 90000 100 0 50 0 0 0", "4297 0 1503 91000 80 0 40 0 0 0"), 1003, 103,
      disk(6154770, 1731208 + kPassSectors)},
     kPass,
     {}},
    // A read served from a cache keeps its processor busy (240 of 300 ticks its own),
    // and then the programs' share beyond the spare processor is taken from it.
    {"storage test busy on its processor beside busy programs",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, disk(6154770, 1731208)},
     {twoCpus("5300 0 2000 90000 100 0 50 0 0 0", "4060 0 1740 91000 80 0 40 0 0 0"), 1000, 340,
      disk(6154770, 1731208)},
     kPass,
     {cpuTime("20%")}},
    // Without the disk's counters the I/O check says nothing.
    {"storage test: no disk counters",
     1,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5010 0 2060 90000 300 0 50 0 0 0", "4005 0 1510 91250 120 0 40 0 0 0"), 1010, 160, ""},
     kPass,
     {}},
    // A window of a few ticks cannot show a share.
    {"window too short to judge",
     2,
     {},
     {twoCpus(kIdle0, kIdle1), 1000, 100, ""},
     {twoCpus("5004 0 2000 90000 100 0 50 0 0 0", "4004 0 1500 91000 80 0 40 0 0 0"), 1001, 100, ""},
     std::nullopt,
     {}},
    // Unreadable processor counters: nothing is claimed.
    {"no processor counters", 2, {}, {twoCpus(kIdle0, kIdle1), 1000, 100, ""}, {"", 1380, 120, ""}, std::nullopt, {}},
    // A process allowed on processors 0 and 1 of four: the load on 2 and 3 is not its
    // business; on 1 it is.
    {"affinity: load outside the allowed processors",
     2,
     {0, 1},
     {"cpu0 " + kIdle0 + "\ncpu1 " + kIdle1 + "\ncpu2 " + kIdle0 + "\ncpu3 " + kIdle1 + "\n", 1000, 100, ""},
     {"cpu0 5300 0 2000 90000 100 0 50 0 0 0\ncpu1 4300 0 1500 91000 80 0 40 0 0 0\n"
      "cpu2 5300 0 2000 90000 100 0 50 0 0 0\ncpu3 4300 0 1500 91000 80 0 40 0 0 0\n",
      1580, 120, ""},
     std::nullopt,
     {}},
    {"affinity: load inside the allowed processors",
     2,
     {0, 1},
     {"cpu0 " + kIdle0 + "\ncpu1 " + kIdle1 + "\ncpu2 " + kIdle0 + "\ncpu3 " + kIdle1 + "\n", 1000, 100, ""},
     {"cpu0 5300 0 2000 90000 100 0 50 0 0 0\ncpu1 4300 0 1500 91000 80 0 40 0 0 0\n"
      "cpu2 5300 0 2000 90000 100 0 50 0 0 0\ncpu3 4300 0 1500 91000 80 0 40 0 0 0\n",
      1380, 120, ""},
     std::nullopt,
     {cpuTime("33%")}},
};

TEST(Interference, CounterChangesDecideTheWarnings) {
  for (const Case& c : kCases) {
    TempDir before, after;
    ASSERT_TRUE(before.ok() && after.ok());
    writeMoment(before.path(), c.before);
    writeMoment(after.path(), c.after);
    auto got = interference(snapshot(before.path(), c.cpus), snapshot(after.path(), c.cpus), c.threads, c.ownBytes);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Interference, ReadsTheCountersOfTheLines) {
  TempDir root;
  ASSERT_TRUE(root.ok());
  // Older kernels print fewer fields; the missing ones count as zero.
  put(root.path() + "/proc/stat",
      "cpu  30 0 30 300 0 0 0 0\ncpu0 10 1 20 100 5 2 3 7 4 0\ncpu1 20 0 10 200\ncpufreq 1\nintr 1 2 3\n");
  // A command name may hold spaces and parentheses.
  put(root.path() + "/proc/self/stat", "77 (a) b (c) S 1 77 77 0 -1 4194560 100 0 0 0 123 45 0 0 20 0 1 0 5 100 10\n");
  HostFs host(root.path());
  auto all = readCpuCounters(host, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->processors, 2);
  EXPECT_EQ(all->total, 148u + 230u);
  EXPECT_EQ(all->idle, 305u);
  EXPECT_EQ(all->irq, 5u);
  EXPECT_EQ(all->steal, 7u);
  auto second = readCpuCounters(host, {1, 5});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->processors, 1);
  EXPECT_EQ(second->total, 230u);
  EXPECT_FALSE(readCpuCounters(host, {9}));
  EXPECT_EQ(readOwnTicks(host), 168u);
  EXPECT_FALSE(readOwnTicks(HostFs(root.path() + "/none")));
}

// The tested folder's device number leads to the whole disk's counters: a partition
// counts with its disk; a mapped device without counters, or an unknown number, has none.
TEST(Interference, DiskCountersOfTheWholeDisk) {
  const std::string fixtures = PELMORA_FIXTURES;
  struct DiskCase {
    const char* machine;
    unsigned major, minor;
    std::optional<std::string> stat;
    std::optional<std::uint64_t> bytes;
  };
  const DiskCase cases[] = {
      {"qemu-virtio-root", 253, 1, "/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda/stat",
       (11405630ull + 39412562ull) * 512},
      {"laptop-luks-zfs-lvm", 8, 2,
       "/sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sda/stat",
       (6154770ull + 1731208ull) * 512},
      {"laptop-luks-zfs-lvm", 8, 0,
       "/sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sda/stat",
       (6154770ull + 1731208ull) * 512},
      {"laptop-luks-zfs-lvm", 253, 0, std::nullopt, std::nullopt},
      {"laptop-luks-zfs-lvm", 0, 42, std::nullopt, std::nullopt},
  };
  for (const DiskCase& c : cases) {
    HostFs host(fixtures + "/" + c.machine + "/root");
    auto stat = diskStatFile(host, c.major, c.minor);
    EXPECT_EQ(stat, c.stat) << c.machine << " " << c.major << ":" << c.minor;
    if (stat) {
      EXPECT_EQ(readDiskBytes(host, *stat), c.bytes) << c.machine;
    }
  }
}

// Without kernel files the watch reads nothing and finds nothing.
TEST(Interference, NoHostNoFindings) {
  InterferenceWatch watch(std::nullopt, TestKind::processor, 2);
  watch.stop(1234);
  EXPECT_TRUE(watch.findings().empty());
}

// What a test's window found reaches the Warn callback after the test, with its label.
TEST(Interference, RunOneWarnsWithTheTestLabel) {
  Options opt;
  std::vector<std::string> lines;
  opt.Progress = [&](const result::TestInfo& row) { lines.push_back("[" + row.Label + "]"); };
  opt.Warn = [&](const std::string& w) { lines.push_back(w); };
  TestFunc fn = [](const Context&, const Options&) -> pelmora::Result<Samples> {
    return Samples{{1, 2, 3}, 2, {cpuTime("40%")}};
  };
  auto r = runOne(Context::background(), "cpu.multi.sha256/v1", fn, opt);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"[SHA-256, all threads]", "SHA-256, all threads: " + cpuTime("40%")}));
  // The record keeps the warning without its label; an undisturbed test keeps none.
  EXPECT_EQ(r->Warnings, std::vector<std::string>{cpuTime("40%")});
  fn = [](const Context&, const Options&) -> pelmora::Result<Samples> { return Samples{{1, 2, 3}, 1, {}}; };
  r = runOne(Context::background(), "cpu.single.sha256/v1", fn, opt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Warnings.empty());
}

// A storage result's warnings carry the name the results table gives it, whatever
// drive the folder is on, and a figure beyond its link's ceiling is called a cache.
TEST(Interference, StorageWarningsNameTheResultAsTheTableDoes) {
  result::Machine m;
  m.Disks = {result::DiskInfo{.ID = 0, .Model = "Samsung SSD 870 EVO 1TB", .Link = result::Link{.SATAGbps = 6}},
             result::DiskInfo{.ID = 1, .Model = "Extreme 55AE", .Kind = "usb", .Link = result::Link{.USBMbps = 480}},
             result::DiskInfo{.ID = 2, .Model = "WDC WD40EFRX-68N32N0"}};
  const std::string io = "other programs used 30% of the disk's transfers during this test, so its figure may be low";
  const std::string usb2 = "faster than its USB 2.0 link can carry, so this figure measured a cache, not the drive";
  struct NameCase {
    const char* name;
    std::string systemDisk;  // Machine.Disk.Model: the disk that holds the system-disk folder
    result::Result r;
    std::vector<std::string> found;
    std::vector<std::string> want;  // the lines handed to Warn
  } cases[] = {
      {"a virtual disk, which has no index",
       "Virtual disk",
       {.Test = "disk.seqread/v1", .Value = 900, .Unit = "MiB/s"},
       {io},
       {"Virtual disk · Sequential read: " + io}},
      {"a -disk-dir on a loop-mounted file system",
       "",
       {.Test = "disk.seqwrite/v1", .Value = 90, .Unit = "MiB/s"},
       {io},
       {"System disk · Sequential write + fsync: " + io}},
      {"an inventory disk within its SATA link",
       "",
       {.Device = 0, .Test = "disk.seqread/v1", .Value = 540, .Unit = "MiB/s"},
       {},
       {}},
      {"a USB stick read from its cache",
       "",
       {.Device = 1, .Test = "usb.raw.seqread/v1", .Value = 1800, .Unit = "MiB/s"},
       {io},
       {"Extreme 55AE [1] · Direct sequential read: " + io, "Extreme 55AE [1] · Direct sequential read: " + usb2}},
      {"a drive whose link is unknown",
       "",
       {.Device = 2, .Test = "disk.raw.seqread/v1", .Value = 9000, .Unit = "MiB/s"},
       {},
       {}},
  };
  for (NameCase& c : cases) {
    m.Disk.Model = c.systemDisk;
    Options opt;
    opt.Machine = &m;
    std::vector<std::string> lines;
    opt.Warn = [&](const std::string& w) { lines.push_back(w); };
    opt.keepWarnings(c.r, c.found);
    EXPECT_EQ(lines, c.want) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], result::ResultName(m, c.r) + ": " + c.r.Warnings.at(i)) << c.name;
    }
    EXPECT_EQ(c.r.Warnings.size(), c.want.size()) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::bench
