// Whole machines: each fixture folder holds the file tree of one machine (root/), the
// facts that are not files (platform.txt) and the machine record it must give
// (expected.json). Binary parts (SMBIOS tables, SPD EEPROMs) are assembled here.
// Set PELMORA_UPDATE_FIXTURES=1 to rewrite expected.json after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "hw/machine.hpp"
#include "hw/memory.hpp"
#include "result/json.hpp"
#include "support.hpp"

namespace pelmora::hw {
namespace {

using namespace testing;

void laptopEEPROMs(const TempTree& t) {
  for (auto addr : {"1-0050", "1-0052"})
    t.write(std::string("/sys/bus/i2c/drivers/spd5118/") + addr + "/eeprom", ddr5SPD("M425R2GA3BB0-CWMOD", 0x23, 0x15));
  t.write("/sys/bus/i2c/drivers/spd5118/bind", "");
  t.write("/sys/bus/i2c/drivers/spd5118/uevent", "");
}

// An AMI firmware table: BIOS and system information, one memory array with four
// slots, four DDR4 DIMMs (two kits) running at 2133 MT/s without XMP.
std::string desktopSMBIOS() {
  SMBIOSTable t;
  std::vector<uint8_t> bios(0x1A);
  bios[4] = 1;
  bios[5] = 2;
  t.add(0, bios, {"American Megatrends Inc.", "3002", "02/23/2023"});
  std::vector<uint8_t> system(0x1B);
  system[4] = 1;
  system[5] = 2;
  t.add(1, system, {"System manufacturer", "System Product Name", "System Version"});
  t.add(16, memoryArray(4));
  struct Dimm {
    const char *loc, *bank, *maker, *part;
  } dimms[] = {
      {"DIMM_A1", "BANK 0", "Corsair", "CMK32GX4M2E3200C16"},
      {"DIMM_A2", "BANK 1", "Kingston", "KF432C16BB/16"},
      {"DIMM_B1", "BANK 2", "Corsair", "CMK32GX4M2E3200C16"},
      {"DIMM_B2", "BANK 3", "Kingston", "KF432C16BB/16"},
  };
  for (const auto& d : dimms)
    t.add(17,
          memoryDevice({.length = 0x5C, .sizeWord = 0x4000, .form = 9, .type = 0x1A, .speed = 3200, .configured = 2133,
                        .attributes = 0x02}),
          {d.loc, d.bank, d.maker, std::string(d.part) + "  "});
  std::vector<uint8_t> boot(0x0B);
  t.add(32, boot);
  return t.end().str();
}

void desktopFirmware(const TempTree& t) {
  t.write("/sys/firmware/dmi/tables/DMI", desktopSMBIOS());
  const std::string d4 = "/sys/bus/i2c/drivers/ee1004/";
  t.write(d4 + "0-0050/eeprom", ddr4SPD("CMK32GX4M2E3200C16", 0x21, 0x10));
  t.write(d4 + "0-0051/eeprom", ddr4SPD("KF432C16BB/16", 0x22, 0x41));
  t.write(d4 + "0-0052/eeprom", ddr4SPD("CMK32GX4M2E3200C16", 0x22, 0x03));
  t.write(d4 + "0-0053/eeprom", ddr4SPD("KF432C16BB/16", 0x22, 0x41));
}

struct MachineCase {
  std::string name;
  std::function<void(const TempTree&)> firmware;
};

class Machines : public ::testing::TestWithParam<MachineCase> {};

TEST_P(Machines, GiveTheExpectedRecord) {
  const auto& c = GetParam();
  fs::path dir = fs::path(PELMORA_FIXTURES) / c.name;
  TempTree t;
  t.copyFrom(dir / "root");
  if (c.firmware) c.firmware(t);
  HostFs host(t.root());
  auto sys = FixturePlatform::load(dir / "platform.txt");
  Context ctx = Context::background();

  result::Machine m = Detect(ctx, "/home/user/.cache/pelmora", host, sys);
  m.Memory = finishMemory(detectMemory(ctx, host));
  m.Board = cleanBoard(detectBoard(host));

  auto got = result::encodeJSONIndent(m);
  ASSERT_TRUE(got);
  fs::path expectedFile = dir / "expected.json";
  if (const char* u = std::getenv("PELMORA_UPDATE_FIXTURES"); u && *u) {
    std::ofstream(expectedFile, std::ios::binary) << *got;
    GTEST_SKIP() << "rewrote " << expectedFile;
  }
  EXPECT_EQ(*got, readFile(expectedFile));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Machines,
                         ::testing::Values(MachineCase{"laptop-ddr5-sodimm", laptopEEPROMs},
                                           MachineCase{"desktop-ddr4-4dimm", desktopFirmware},
                                           MachineCase{"qemu-guest", nullptr},
                                           MachineCase{"laptop-lpddr5-soldered", nullptr}),
                         [](const ::testing::TestParamInfo<MachineCase>& p) {
                           std::string n = p.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace pelmora::hw
