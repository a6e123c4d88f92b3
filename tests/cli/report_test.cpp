#include "cli/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace pelmora;
using namespace pelmora::cli;
using result::DiskInfo;
using result::GPUInfo;

namespace {
result::Machine laptop() {
  result::Machine m;
  m.CPU = {"AMD Ryzen 7 7840U w/ Radeon 780M Graphics", 8, 16};
  m.MemoryBytes = 32ULL << 30;
  m.OSName = "ubuntu 24.04";
  m.Vendor = "LENOVO";
  m.Product = "21K5CTO1WW";
  m.Disks = {DiskInfo{.ID = 0, .Model = "SAMSUNG MZVL21T0HCLR-00BL2", .Kind = "nvme", .Bus = "pcie",
                      .CapacityBytes = 1024209543168ULL, .Link = result::Link{.Gen = 4, .Lanes = 4, .MaxGen = 4, .MaxLanes = 4},
                      .Boot = true},
             DiskInfo{.ID = 1, .Model = "", .Kind = "", .CapacityBytes = 0},
             DiskInfo{.ID = 2, .Model = "CT1000MX500SSD1", .Kind = "usb", .Bus = "usb", .External = true,
                      .CapacityBytes = 1000204886016ULL, .Link = result::Link{.USBMbps = 5000}, .Form = "External SSD"}};
  m.GPUs = {GPUInfo{.ID = 0, .Model = "AMD Radeon 780M", .Kind = "integrated", .VendorID = "1002", .DeviceID = "15bf",
                    .MemoryBytes = 268435456},
            GPUInfo{.ID = 1, .Kind = "discrete", .VendorID = "1234", .DeviceID = "abcd", .MemoryBytes = 134217728}};
  m.Board = result::Board{"LENOVO", "21K5CTO1WW", false};
  return m;
}
}  // namespace

TEST(Report, MachineTable) {
  std::ostringstream out;
  printMachine(out, laptop());
  EXPECT_EQ(out.str(),
            "  Processor  AMD Ryzen 7 7840U w/ Radeon 780M Graphics (8 cores, 16 threads)\n"
            "  Memory     32 GB\n"
            "  Disks      [0] SAMSUNG MZVL21T0HCLR-00BL2 (1 TB, NVME, PCIe 4.0 ×4, system disk)\n"
            "             [1] not identified\n"
            "             [2] CT1000MX500SSD1 (1 TB, External SSD, USB 5 Gbps)\n"
            "  In use for: run as administrator to read how long your drives have been powered on.\n"
            "  Graphics  [0] AMD Radeon 780M, integrated, 256 MB\n"
            "            [1] unidentified (1234:abcd), discrete\n"
            "  Board     LENOVO 21K5CTO1WW\n"
            "  System    LENOVO 21K5CTO1WW\n"
            "  OS        ubuntu 24.04\n");
}

TEST(Report, MachineTableWithoutInventoryShowsTheSystemDiskSummary) {
  result::Machine m;
  m.CPU = {"Unknown amd64 processor", 4, 4};
  m.Disk = {"", "", "tmpfs", 100, std::nullopt};
  m.Disks = {};
  m.Board = result::Board{"ASUSTeK", "PRIME", true};
  std::ostringstream out;
  printMachine(out, m);
  EXPECT_EQ(out.str(),
            "  Processor  Unknown amd64 processor (4 cores, 4 threads)\n"
            "  Memory     1 GB\n"
            "  Disk       not identified, tmpfs, 100% free\n");
}

TEST(Report, Labels) {
  EXPECT_EQ(diskLabel({"Samsung SSD 980 1TB", "nvme", "ext4", 0, true}), "Samsung SSD 980 1TB, NVME, ext4, 0% free, encrypted");
  EXPECT_EQ(diskLabel({"X", "", "", std::nullopt, false}), "X");
  EXPECT_EQ(inventoryDiskLine(DiskInfo{.Model = "ST2000DM008-2FR102", .Kind = "hdd", .CapacityBytes = 2000398934016ULL,
                                       .Link = result::Link{.SATAGbps = 6}}),
            "ST2000DM008-2FR102 (2 TB, HDD, SATA 6 Gb/s)");

  result::Machine m;
  m.MemoryBytes = 16ULL << 30;
  m.Memory = result::Memory{.Type = "DDR4", .SpeedMTs = 3200, .Form = "DIMM", .Slots = 4, .Channels = 2,
                            .Modules = {result::Module{.SizeBytes = 8ULL << 30, .Type = "DDR4"},
                                        result::Module{.SizeBytes = 8ULL << 30, .Type = "DDR4"}}};
  std::string line = memoryLine(m);
  EXPECT_TRUE(line.ends_with(" DIMM · 2 of 4 slots · dual channel")) << line;
  m.Memory->Form = "soldered";
  m.Memory->Slots = 0;
  m.Memory->Channels = 4;
  EXPECT_EQ(memoryLine(m).find("soldered soldered"), std::string::npos);
  EXPECT_EQ(memoryLine(m).find("slots"), std::string::npos);
  EXPECT_EQ(memoryLine(m).find("channel"), std::string::npos);
  m.Memory->Modules.clear();
  EXPECT_EQ(memoryLine(m), "16 GB");
}

TEST(Report, FormatValue) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1234.6, "1235"}, {1234.5, "1234"}, {1235.5, "1236"}, {12.34, "12.3"}, {99.996, "100.0"},
               {9.876, "9.88"},  {0, "0.00"},      {-5, "-5.00"},     {100, "100"},    {std::nan(""), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.want) << c.v;
}

TEST(Report, ResultsTableAndUntestedGraphics) {
  result::Machine m = laptop();
  m.GPUs[0].Note = "graphics time limit reached";
  m.GPUs[1].Note = "no compute runtime";
  std::vector<result::Result> results = {
      {.Test = "cpu.single.flate/v1", .Value = 140.6, .Unit = "MiB/s"},
      {.Test = "mem.latency/v1", .Value = 85.25, .Unit = "ns"},
      {.Test = "cpu.unknown/v9", .Value = 3},
  };
  std::ostringstream out;
  printResults(out, results, m);
  EXPECT_EQ(out.str(),
            "    Compression, 1 thread   141  MiB/s\n"
            "    Random access latency  85.2     ns\n"
            "                           3.00       \n"
            "  AMD Radeon 780M: not tested — graphics time limit reached\n"
            "  Graphics: not tested — no compute runtime\n");
}

TEST(Report, DriveResultsWithoutAnIndexNameTheirDrive) {
  std::vector<result::Result> results = {
      {.Test = "disk.seqwrite/v1", .Value = 1510, .Unit = "MiB/s"},
      {.Test = "usb.seqwrite/v1", .Value = 31.4, .Unit = "MiB/s"},
  };
  struct Case {
    std::string disk;
    std::string usb, want;
  } cases[] = {
      {"Virtual disk", "SanDisk Extreme 55AE",
       "            Virtual disk · Sequential write + fsync  1510  MiB/s\n"
       "    SanDisk Extreme 55AE · Sequential write + fsync  31.4  MiB/s\n"},
      {"", "",
       "    System disk · Sequential write + fsync  1510  MiB/s\n"
       "      USB drive · Sequential write + fsync  31.4  MiB/s\n"},
  };
  for (const auto& c : cases) {
    result::Machine m = laptop();
    m.Disk.Model = c.disk;
    m.USB = result::Disk{.Model = c.usb};
    std::ostringstream out;
    printResults(out, results, m);
    EXPECT_EQ(out.str(), c.want);
  }
}
