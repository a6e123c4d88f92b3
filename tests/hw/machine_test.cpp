#include "hw/machine.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace pelmora::hw {
namespace {

using testing::FixturePlatform;
using testing::TempTree;

const std::string kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5-10210U CPU @ 1.60GHz\n"
    "physical id\t: 0\ncpu cores\t: 4\n\nprocessor\t: 1\nmodel name\t: Other\nphysical id\t: 0\ncpu cores\t: 4\n\n";

std::map<std::string, std::string> baseFiles() {
  return {
      {"/proc/cpuinfo", kCpuinfo},
      {"/proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n"},
      {"/etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n"},
      {"/sys/class/dmi/id/sys_vendor", "LENOVO\n"},
      {"/sys/class/dmi/id/product_name", "20U9CTO1WW\n"},
  };
}

result::Machine detectWith(const std::map<std::string, std::string>& files,
                           std::optional<std::string> kernel = "6.8.0-45-generic", int threads = 8) {
  TempTree t(files);
  return Detect(Context::background(), "/home/u/.cache/pelmora", HostFs(t.root()), FixturePlatform(kernel, threads));
}

TEST(Detect, FillsEveryField) {
  auto m = detectWith(baseFiles());
  EXPECT_EQ(m.CPU.Model, "Intel(R) Core(TM) i5-10210U CPU @ 1.60GHz");
  EXPECT_EQ(m.CPU.Cores, 4);
  EXPECT_EQ(m.CPU.Threads, 8);
  EXPECT_EQ(m.MemoryBytes, 16318412ULL * 1024);
  EXPECT_EQ(m.OSName, "ubuntu 24.04");
  EXPECT_EQ(m.Kernel, "6.8.0-45-generic");
  EXPECT_EQ(m.Vendor, "LENOVO");
  EXPECT_EQ(m.Product, "20U9CTO1WW");
  EXPECT_FALSE(m.Memory.has_value());
  EXPECT_FALSE(m.Board.has_value());
  EXPECT_TRUE(m.Disks.empty());
}

TEST(Detect, ProcessorModel) {
  struct Case {
    std::string cpuinfo, want;
  } cases[] = {
      {"processor\t: 0\nmodel name\t:      \n", kUnknownProcessor},
      {"processor\t: 0\n", kUnknownProcessor},
      {"processor\t: 0\nmodel name\t: AMD Ryzen 7\t5800X  8-Core Processor\n", "AMD Ryzen 7 5800X 8-Core Processor"},
      {"processor\t: 0\nmodel name\t: \x01\x02\n", kUnknownProcessor},
  };
  for (const auto& c : cases) {
    auto files = baseFiles();
    files["/proc/cpuinfo"] = c.cpuinfo;
    EXPECT_EQ(detectWith(files).CPU.Model, c.want) << c.cpuinfo;
  }
  auto files = baseFiles();
  files.erase("/proc/cpuinfo");
  EXPECT_EQ(detectWith(files).CPU.Model, kUnknownProcessor);
}

TEST(Detect, CoresAndThreads) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> topology;  // cpu name -> core_cpus_list
    std::string cpuinfo;
    int threads, wantCores, wantThreads;
  } cases[] = {
      {"smt 8 cores 16 threads",
       {{"cpu0", "0,8"},
        {"cpu1", "1,9"},
        {"cpu2", "2,10"},
        {"cpu3", "3,11"},
        {"cpu4", "4,12"},
        {"cpu5", "5,13"},
        {"cpu6", "6,14"},
        {"cpu7", "7,15"},
        {"cpu8", "0,8"},
        {"cpu9", "1,9"},
        {"cpu10", "2,10"},
        {"cpu11", "3,11"},
        {"cpu12", "4,12"},
        {"cpu13", "5,13"},
        {"cpu14", "6,14"},
        {"cpu15", "7,15"}},
       "",
       16,
       8,
       16},
      {"16 cores but only 4 allowed",
       {{"cpu0", "0"},
        {"cpu1", "1"},
        {"cpu2", "2"},
        {"cpu3", "3"},
        {"cpu4", "4"},
        {"cpu5", "5"},
        {"cpu6", "6"},
        {"cpu7", "7"},
        {"cpu8", "8"},
        {"cpu9", "9"},
        {"cpu10", "10"},
        {"cpu11", "11"},
        {"cpu12", "12"},
        {"cpu13", "13"},
        {"cpu14", "14"},
        {"cpu15", "15"}},
       "",
       4,
       4,
       4},
      {"no topology, cpuinfo packages",
       {},
       "physical id\t: 0\ncpu cores\t: 6\n\nphysical id\t: 1\ncpu cores\t: 6\n\n",
       24,
       12,
       24},
      {"no count at all", {}, "processor\t: 0\n", 6, 6, 6},
  };
  for (const auto& c : cases) {
    auto files = baseFiles();
    files["/proc/cpuinfo"] = "processor\t: 0\nmodel name\t: X\n" + c.cpuinfo;
    for (const auto& [cpu, list] : c.topology)
      files["/sys/devices/system/cpu/" + cpu + "/topology/core_cpus_list"] = list + "\n";
    files["/sys/devices/system/cpu/cpufreq/policy0/x"] = "ignored\n";
    auto m = detectWith(files, "6.1.0", c.threads);
    EXPECT_EQ(m.CPU.Cores, c.wantCores) << c.name;
    EXPECT_EQ(m.CPU.Threads, c.wantThreads) << c.name;
  }
}

TEST(Detect, OlderKernelsNameTheTopologyFileThreadSiblings) {
  auto files = baseFiles();
  files["/sys/devices/system/cpu/cpu0/topology/thread_siblings_list"] = "0-1\n";
  files["/sys/devices/system/cpu/cpu1/topology/thread_siblings_list"] = "0-1\n";
  EXPECT_EQ(detectWith(files, "5.4", 2).CPU.Cores, 1);
}

TEST(Detect, MemoryTotal) {
  struct Case {
    std::optional<std::string> meminfo;
    uint64_t want;
  } cases[] = {
      {"MemTotal:        2048 kB\n", 2048 * 1024},
      {"MemFree: 1 kB\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemTotal: 18446744073709551615 kB\n", 0},  // would overflow when scaled
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto files = baseFiles();
    if (c.meminfo)
      files["/proc/meminfo"] = *c.meminfo;
    else
      files.erase("/proc/meminfo");
    EXPECT_EQ(detectWith(files).MemoryBytes, c.want) << c.meminfo.value_or("(none)");
  }
}

TEST(Detect, OperatingSystem) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {{{"/etc/os-release", "ID=fedora\nVERSION_ID=40\n"}}, "fedora 40"},
      {{{"/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n"}, {"/etc/debian_version", "12.7\n"}}, "debian 12.7"},
      {{{"/etc/os-release", "ID=debian\nVERSION_ID=\"13\"\n"}, {"/etc/debian_version", "trixie/sid\n"}}, "debian 13"},
      {{{"/etc/os-release", "ID=arch\nBUILD_ID=rolling\n"}}, "arch"},
      {{{"/etc/os-release", "# comment\nID='opensuse-tumbleweed'\nVERSION_ID=\"20240901\"\n"}},
       "opensuse-tumbleweed 20240901"},
      {{{"/usr/lib/os-release", "ID=Alpine\nVERSION_ID=3.20.2\n"}}, "alpine 3.20.2"},
      {{}, "linux"},
  };
  for (const auto& c : cases) {
    auto files = baseFiles();
    files.erase("/etc/os-release");
    for (const auto& [p, v] : c.files) files[p] = v;
    EXPECT_EQ(detectWith(files).OSName, c.want);
  }
}

TEST(Detect, FailingHostQueryLeavesOnlyOSAndKernelEmpty) {
  auto m = detectWith(baseFiles(), std::nullopt);
  EXPECT_EQ(m.OSName, "");
  EXPECT_EQ(m.Kernel, "");
  EXPECT_EQ(m.CPU.Model, "Intel(R) Core(TM) i5-10210U CPU @ 1.60GHz");
  EXPECT_EQ(m.CPU.Threads, 8);
  EXPECT_GT(m.MemoryBytes, 0u);
  EXPECT_EQ(m.Vendor, "LENOVO");
  EXPECT_EQ(m.Product, "20U9CTO1WW");
}

TEST(Detect, VendorAndProduct) {
  struct Case {
    std::string name;
    std::optional<std::string> vendor, product, dtModel;
    std::string wantVendor, wantProduct;
  } cases[] = {
      {"placeholders any case", "To Be Filled By O.E.M.\n", "SYSTEM PRODUCT NAME\n", std::nullopt, "", ""},
      {"only whole matches", "System manufacturer\n", "Default string Pro\n", std::nullopt, "", "Default string Pro"},
      {"device tree model", std::nullopt, std::nullopt, std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31), "",
       "Raspberry Pi 5 Model B Rev 1.0"},
      {"empty product falls back", "Pine64\n", "\n", std::string("Pine64 RockPro64 v2.1\0", 22), "Pine64",
       "Pine64 RockPro64 v2.1"},
      {"long product cut", "ACME\n", std::string(150, 'P') + "\n", std::nullopt, "ACME", std::string(120, 'P')},
      {"case kept", "Dell Inc.\n", "XPS 13 9340\n", std::nullopt, "Dell Inc.", "XPS 13 9340"},
  };
  for (const auto& c : cases) {
    auto files = baseFiles();
    files.erase("/sys/class/dmi/id/sys_vendor");
    files.erase("/sys/class/dmi/id/product_name");
    if (c.vendor) files["/sys/class/dmi/id/sys_vendor"] = *c.vendor;
    if (c.product) files["/sys/class/dmi/id/product_name"] = *c.product;
    if (c.dtModel) files["/proc/device-tree/model"] = *c.dtModel;
    auto m = detectWith(files);
    EXPECT_EQ(m.Vendor, c.wantVendor) << c.name;
    EXPECT_EQ(m.Product, c.wantProduct) << c.name;
  }
}

TEST(Detect, NothingReadable) {
  auto m = detectWith({}, std::nullopt, 1);
  EXPECT_EQ(m.CPU.Model, kUnknownProcessor);
  EXPECT_EQ(m.CPU.Cores, 1);
  EXPECT_EQ(m.CPU.Threads, 1);
  EXPECT_EQ(m.MemoryBytes, 0u);
  EXPECT_EQ(m.OSName, "");
  EXPECT_EQ(m.Vendor, "");
}

TEST(Board, DetectAndClean) {
  struct Case {
    std::string name;
    std::optional<std::string> vendor, model;
    bool detected;
    std::optional<std::pair<std::string, std::string>> kept;
  } cases[] = {
      {"both", "ASUSTeK COMPUTER INC.\n", "PRIME  B550-PLUS\n", true,
       std::pair{"ASUSTeK COMPUTER INC.", "PRIME B550-PLUS"}},
      {"both placeholders", "Default string\n", "DEFAULT STRING\n", true, std::nullopt},
      {"one placeholder", "To be filled by O.E.M.\n", "B450M DS3H\n", true, std::pair{"", "B450M DS3H"}},
      {"none", std::nullopt, std::nullopt, false, std::nullopt},
      {"empty files", "\n", " \n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> files;
    if (c.vendor) files["/sys/class/dmi/id/board_vendor"] = *c.vendor;
    if (c.model) files["/sys/class/dmi/id/board_name"] = *c.model;
    TempTree t(files);
    auto b = detectBoard(HostFs(t.root()));
    EXPECT_EQ(b.has_value(), c.detected) << c.name;
    auto kept = cleanBoard(b);
    ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.name;
    if (kept) {
      EXPECT_EQ(kept->Vendor, c.kept->first) << c.name;
      EXPECT_EQ(kept->Model, c.kept->second) << c.name;
      EXPECT_FALSE(kept->Integrated);
    }
  }
  result::Board integrated{"", "", true};
  EXPECT_TRUE(cleanBoard(integrated).has_value());
}

}  // namespace
}  // namespace pelmora::hw
