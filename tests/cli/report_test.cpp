/*
 * Compares the text printed for a machine, its results and its warnings, mostly as whole output,
 * so that column padding and rounding count too. Most tests start from a fresh copy of one sample
 * machine and change only the fields they are about. The last two put terminal control sequences
 * into the input and require that none comes out.
 */
#include "cli/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string_view>

using namespace pelmora;
using namespace pelmora::cli;
using result::DiskInfo;
using result::GPUInfo;

namespace {
// The gaps in this machine matter as much as its values. Disk 1 has no model and prints as "not
// identified", graphics device 1 has no model and prints its vendor and device ids, and no disk
// has PowerOnHours, which brings up the administrator hint.
result::Machine laptop() {
  result::Machine m;
  m.CPU = {"AMD Ryzen 7 7840U w/ Radeon 780M Graphics", 8, 16};
  m.MemoryBytes = 32ULL << 30;
  m.OSName = "ubuntu 24.04";
  m.Vendor = "LENOVO";
  m.Product = "21K5CTO1WW";
  m.Disks = {DiskInfo{.ID = 0,
                      .Model = "SAMSUNG MZVL21T0HCLR-00BL2",
                      .Kind = "nvme",
                      .Bus = "pcie",
                      .CapacityBytes = 1024209543168ULL,
                      .Link = result::Link{.Gen = 4, .Lanes = 4, .MaxGen = 4, .MaxLanes = 4},
                      .Boot = true},
             DiskInfo{.ID = 1, .Model = "", .Kind = "", .CapacityBytes = 0},
             DiskInfo{.ID = 2,
                      .Model = "CT1000MX500SSD1",
                      .Kind = "usb",
                      .Bus = "usb",
                      .External = true,
                      .CapacityBytes = 1000204886016ULL,
                      .Link = result::Link{.USBMbps = 5000},
                      .Form = "External SSD"}};
  // 268435456 bytes are 256 MiB and print as "256 MB". The second device has 128 MiB, and its
  // expected line leaves the figure out.
  m.GPUs = {GPUInfo{.ID = 0,
                    .Model = "AMD Radeon 780M",
                    .Kind = "integrated",
                    .VendorID = "1002",
                    .DeviceID = "15bf",
                    .MemoryBytes = 268435456},
            GPUInfo{.ID = 1, .Kind = "discrete", .VendorID = "1234", .DeviceID = "abcd", .MemoryBytes = 134217728}};
  m.Board = result::Board{"LENOVO", "21K5CTO1WW", false};
  return m;
}
}  // namespace

TEST(Report, MachineTable) {
  std::ostringstream out;
  printMachine(out, laptop(), false);
  // The hint line splits the table, and each part is aligned by its own longest label. Above it
  // "Processor" (9 letters) puts the values at column 13, below it "Graphics" (8 letters) puts
  // them at column 12.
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

TEST(Report, AdministratorHintOnlyForOtherUsers) {
  struct Case {
    const char* name;
    bool administrator;
    bool hours;
    // The hint needs both conditions: the user is no administrator and no disk has a counter.
    bool wantHint;
  } cases[] = {
      {"user, no counters", false, false, true},
      {"administrator, no counters", true, false, false},
      {"user with a counter", false, true, false},
      {"administrator with a counter", true, true, false},
  };
  const std::string hint = "  In use for: run as administrator to read how long your drives have been powered on.\n";
  for (const auto& c : cases) {
    result::Machine m = laptop();
    // One disk with a counter is enough to drop the hint; the other two still have none.
    if (c.hours) m.Disks[0].PowerOnHours = 1200;
    std::ostringstream out;
    printMachine(out, m, c.administrator);
    EXPECT_EQ(out.str().find(hint) != std::string::npos, c.wantHint) << c.name << "\n" << out.str();
  }
  // Without the hint nothing splits the table: the graphics lines align with the disks.
  std::ostringstream out;
  printMachine(out, laptop(), true);
  EXPECT_NE(out.str().find("             [2] CT1000MX500SSD1 (1 TB, External SSD, USB 5 Gbps)\n"
                           "  Graphics   [0] AMD Radeon 780M"),
            std::string::npos)
      << out.str();
}

TEST(Report, MachineTableWithoutInventoryShowsTheSystemDiskSummary) {
  result::Machine m;
  m.CPU = {"Unknown amd64 processor", 4, 4};
  // With no inventory the disk line comes from this summary. An empty model reads "not
  // identified", and the unset last value adds nothing to the line.
  m.Disk = {"", "", "tmpfs", 100, std::nullopt};
  m.Disks = {};
  // This board is set but gets no line in the expected text. Its third field is true, where
  // laptop() has false and the board is printed.
  m.Board = result::Board{"ASUSTeK", "PRIME", true};
  std::ostringstream out;
  printMachine(out, m, false);
  // MemoryBytes was left at its default, for which the line reads "1 GB". The empty OS name leaves
  // out its line altogether.
  EXPECT_EQ(out.str(),
            "  Processor  Unknown amd64 processor (4 cores, 4 threads)\n"
            "  Memory     1 GB\n"
            "  Disk       not identified, tmpfs, 100% free\n");
}

TEST(Report, Labels) {
  // Zero is a real value for the free share and prints as "0% free"; only std::nullopt, as in the
  // next check, leaves it out.
  EXPECT_EQ(diskLabel({"Samsung SSD 980 1TB", "nvme", "ext4", 0, true}),
            "Samsung SSD 980 1TB, NVME, ext4, 0% free, encrypted");
  EXPECT_EQ(diskLabel({"X", "", "", std::nullopt, false}), "X");
  EXPECT_EQ(inventoryDiskLine(DiskInfo{.Model = "ST2000DM008-2FR102",
                                       .Kind = "hdd",
                                       .CapacityBytes = 2000398934016ULL,
                                       .Link = result::Link{.SATAGbps = 6}}),
            "ST2000DM008-2FR102 (2 TB, HDD, SATA 6 Gb/s)");
  // A disk that carries part of a file system over several disks says so.
  EXPECT_EQ(inventoryDiskLine(DiskInfo{.Model = "ST4000NM0035-1V4",
                                       .Kind = "hdd",
                                       .CapacityBytes = 4000787030016ULL,
                                       .Raid = "md raid1 over 2 disks"}),
            "ST4000NM0035-1V4 (4 TB, HDD, in md raid1 over 2 disks)");

  result::Machine m;
  m.MemoryBytes = 16ULL << 30;
  m.Memory = result::Memory{.Type = "DDR4",
                            .SpeedMTs = 3200,
                            .Form = "DIMM",
                            .Slots = 4,
                            .Channels = 2,
                            .Modules = {result::Module{.SizeBytes = 8ULL << 30, .Type = "DDR4"},
                                        result::Module{.SizeBytes = 8ULL << 30, .Type = "DDR4"}}};
  std::string line = memoryLine(m);
  // Two modules in four slots give "2 of 4 slots". Only the end of the line is compared, so size,
  // type and speed are left open.
  EXPECT_TRUE(line.ends_with(" DIMM · 2 of 4 slots · dual channel")) << line;
  m.Memory->Form = "soldered";
  m.Memory->Slots = 0;
  // Zero slots and four channels both drop out of the line; the word "channel" must not appear at
  // all.
  m.Memory->Channels = 4;
  EXPECT_EQ(memoryLine(m).find("soldered soldered"), std::string::npos);
  EXPECT_EQ(memoryLine(m).find("slots"), std::string::npos);
  EXPECT_EQ(memoryLine(m).find("channel"), std::string::npos);
  // Without modules only the size from MemoryBytes remains, even though type, speed and form are
  // still set.
  m.Memory->Modules.clear();
  EXPECT_EQ(memoryLine(m), "16 GB");
}

TEST(Report, FormatValue) {
  struct Case {
    double v;
    // Larger values get fewer decimals: 9.876 keeps two, 12.34 one, 100 none. The number of
    // decimals is chosen before rounding, so 99.996 becomes "100.0" and not "100". Exact halves go
    // to the even digit: 1234.5 gives 1234, 1235.5 gives 1236.
    const char* want;
  } cases[] = {{1234.6, "1235"}, {1234.5, "1234"}, {1235.5, "1236"}, {12.34, "12.3"}, {99.996, "100.0"},
               {9.876, "9.88"},  {0, "0.00"},      {-5, "-5.00"},    {100, "100"},    {std::nan(""), "NaN"}};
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
  // A test without a known name keeps its row with an empty label. 85.25 is an exact half in
  // binary and so rounds to the even 85.2. The second device has no model, so its note stands
  // under "Graphics".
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
    // The results have no device index, so their drive names come from m.Disk and m.USB. When
    // these are empty, generic names appear, although the inventory does hold a boot disk with a
    // model.
    m.Disk.Model = c.disk;
    m.USB = result::Disk{.Model = c.usb};
    std::ostringstream out;
    printResults(out, results, m);
    // Labels are aligned on the right: a 12-letter drive name beside a 20-letter one gets 8 more
    // leading spaces.
    EXPECT_EQ(out.str(), c.want);
  }
}

namespace {
// Control characters of C0 and C1 and DEL, other than the newline that ends a line.
bool hasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for values below 0x20;
    // the cast prevents that.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    // In UTF-8 the C1 controls are 0xc2 followed by 0x80 to 0x9f. The second byte alone proves
    // nothing, since the dash "—" (e2 80 94) contains such bytes too.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
  }
  return false;
}
}  // namespace

TEST(Report, OutsideTextReachesTheTerminalWithoutControlCharacters) {
  // Holds six controls: ESC, BEL, ESC, tab, the two-byte C1 form of "ESC [", and DEL. The literal
  // is split after \x9b because a hex escape takes in every hex digit that follows, and "31" would
  // become part of it.
  const std::string esc =
      "\x1b]0;owned\x07\x1b[2J\t\xc2\x9b"
      "31m\x7f";
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  result::Machine m = laptop();
  m.CPU.Model += esc;
  m.OSName += esc;
  m.Vendor += esc;
  m.Board->Vendor += esc;
  m.Disks[0].Model += esc;
  m.Disks[2].Form += esc;
  m.GPUs[0].Model += esc;
  m.GPUs[1].Kind += esc;
  m.GPUs[1].VendorID += esc;
  m.GPUs[1].Note = "OpenCL device did not match" + esc;
  // laptop() has no memory details, and without a module the line would show only the size,
  // leaving type and form unprinted.
  m.Memory = result::Memory{.Type = "DDR5" + esc,
                            .Form = "SODIMM" + esc,
                            .Modules = {result::Module{.SizeBytes = 16ULL << 30, .Type = "DDR5" + esc}}};
  m.Disk = {"WD Blue" + esc, "ssd", "ext4" + esc, std::nullopt, std::nullopt};

  std::ostringstream machine, results;
  printMachine(machine, m, false);
  // Both m.Disk and Disks[0] carry the sequence, so the drive name is covered whichever of them it
  // is taken from.
  printResults(results, {{.Device = 0, .Test = "disk.seqread/v1", .Value = 3000, .Unit = "MiB/s"}}, m);
  for (const std::string& text : {machine.str(), results.str(), diskLabel(m.Disk), inventoryDiskLine(m.Disks[2])}) {
    EXPECT_FALSE(hasControl(text)) << text;
    // Requiring the replacement mark shows that altered text was really printed; output that
    // merely left the fields out would pass the check above.
    EXPECT_NE(text.find(r), std::string::npos) << text;
  }
  // Each control becomes one mark, also the two-byte one, so six marks are expected, and the
  // printable rest such as "[2J" stays.
  EXPECT_NE(machine.str().find("  OS        ubuntu 24.04" + r + "]0;owned" + r + r + "[2J" + r + r + "31m" + r + "\n"),
            std::string::npos)
      << machine.str();
  EXPECT_NE(results.str().find("  Graphics: not tested — OpenCL device did not match" + r), std::string::npos)
      << results.str();
}

TEST(Report, WarningsCarryNoControlCharacters) {
  std::ostringstream out;
  printWarning(out, "disk [1]: open /media/\x1b[2Jx: no such file or directory");
  // Only the ESC is replaced; without it "[2J" is ordinary text, and the path stays readable.
  EXPECT_EQ(out.str(), "  warning: disk [1]: open /media/\xef\xbf\xbd[2Jx: no such file or directory\n");
}
