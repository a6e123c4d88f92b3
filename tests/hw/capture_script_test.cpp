// The capture script's placeholders for identifying values: serial numbers, UUIDs and
// asset tags leave the firmware table, udev records and SPD EEPROMs, and nothing the
// program reads changes. The script, sourced, only defines its functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixture_files.hpp"
#include "hw/memory.hpp"
#include "result/json.hpp"
#include "support.hpp"

namespace pelmora::hw {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Runs the redaction functions on the files of dir, keeping identifying values when serials is 1.
int redact(const fs::path& dir, int serials) {
  put(dir / "run.sh", "source '" + std::string(PELMORA_CAPTURE_SCRIPT) + "'\nserials=" + std::to_string(serials) +
                          "\nplaceholders=" + (dir / "placeholders").string() + "\n: >\"$placeholders\"\n" +
                          "redact_smbios " + (dir / "DMI").string() + "\nredact_udev '" + (dir / "+dmi:id").string() +
                          "'\nredact_udev " + (dir / "b8:0").string() + "\nredact_spd " + (dir / "ddr4").string() +
                          "\nredact_spd " + (dir / "ddr5").string() + "\n");
  return std::system(("bash " + (dir / "run.sh").string()).c_str());
}

std::string smbiosWithSerials() {
  SMBIOSTable t;
  std::vector<uint8_t> system(0x1B);
  for (std::size_t i = 8; i < 24; ++i) system[i] = static_cast<uint8_t>(0xA0 + i);  // UUID
  system[4] = 1;
  system[5] = 2;
  system[7] = 3;
  t.add(1, system, {"Framework", "Laptop 13", "FRANAMCP0000SYSSERIAL"});
  std::vector<uint8_t> board(0x0F);
  board[4] = 1;
  board[7] = 2;
  board[8] = 3;
  t.add(2, board, {"Framework", "BOARDSERIAL42", "ASSET-7"});
  t.add(16, memoryArray(2));
  auto dimm =
      memoryDevice({.length = 0x28, .sizeWord = 0x4000, .form = 13, .type = 0x22, .speed = 5600, .configured = 5200});
  dimm[0x18] = 5;
  dimm[0x19] = 6;
  for (const char* loc : {"DIMM A", "DIMM B"})
    t.add(17, dimm, {loc, "BANK 0", "Samsung", "M425R2GA3BB0-CWMOD", "MODSERIAL1", "MODASSET"});
  return t.end().str();
}

TEST(CaptureScript, ReplacesIdentifyingValuesAndKeepsWhatIsRead) {
  fixtures::OwnDir own;
  const fs::path& d = own.path();
  const std::string dmi = smbiosWithSerials();
  const std::string udevMemory =
      "E:MEMORY_DEVICE_0_SIZE=17179869184\nE:MEMORY_DEVICE_0_PART_NUMBER=M425R2GA3BB0-CWMOD\n"
      "E:MEMORY_DEVICE_0_SERIAL_NUMBER=MODSERIAL1\nE:MEMORY_DEVICE_1_SIZE=17179869184\n"
      "E:MEMORY_DEVICE_1_SERIAL_NUMBER=MODSERIAL1\nE:MEMORY_DEVICE_1_ASSET_TAG=MODASSET\n";
  const std::string udevDisk =
      "S:disk/by-id/ata-Samsung_SSD_870_EVO_1TB_S6PTNX0T123456\nE:ID_ATA=1\nE:ID_MODEL_ENC=Samsung\\x20SSD\n"
      "E:ID_SERIAL=Samsung_SSD_870_EVO_1TB_S6PTNX0T123456\nE:ID_SERIAL_SHORT=S6PTNX0T123456\nE:ID_WWN=0x5002538f\n"
      "E:ID_FS_UUID=0a1b\nE:ID_FS_LABEL=alice-home\nE:ID_ATA_ROTATION_RATE_RPM=0\n";
  std::string ddr4 = ddr4SPD("KF432C16BB/16", 0x22, 0x41), ddr5 = ddr5SPD("M425R2GA3BB0-CWMOD", 0x23, 0x15);
  for (int i = 0; i < 4; ++i) {
    ddr4[325 + i] = static_cast<char>(0xC0 + i);
    ddr5[517 + i] = static_cast<char>(0xD0 + i);
  }
  auto writeAll = [&] {
    put(d / "DMI", dmi);
    put(d / "+dmi:id", udevMemory);
    put(d / "b8:0", udevDisk);
    put(d / "ddr4", ddr4);
    put(d / "ddr5", ddr5);
  };

  writeAll();
  ASSERT_EQ(redact(d, 1), 0);  // --serials: every file as it was
  EXPECT_EQ(readFile(d / "DMI"), dmi);
  EXPECT_EQ(readFile(d / "b8:0"), udevDisk);
  EXPECT_EQ(readFile(d / "ddr4"), ddr4);

  writeAll();
  ASSERT_EQ(redact(d, 0), 0);
  std::string gotDMI = readFile(d / "DMI");
  ASSERT_EQ(gotDMI.size(), dmi.size());
  for (const char* secret : {"SYSSERIAL", "BOARDSERIAL42", "ASSET-7", "MODSERIAL1", "MODASSET"})
    EXPECT_EQ(gotDMI.find(secret), std::string::npos) << secret;
  EXPECT_EQ(gotDMI.substr(8, 16), std::string(16, '\0'));  // the system UUID
  EXPECT_EQ(*result::encodeJSON(*parseSMBIOS(gotDMI)), *result::encodeJSON(*parseSMBIOS(dmi)));

  // The same value gives the same placeholder, across files.
  EXPECT_EQ(readFile(d / "+dmi:id"),
            "E:MEMORY_DEVICE_0_SIZE=17179869184\nE:MEMORY_DEVICE_0_PART_NUMBER=M425R2GA3BB0-CWMOD\n"
            "E:MEMORY_DEVICE_0_SERIAL_NUMBER=redacted-1\nE:MEMORY_DEVICE_1_SIZE=17179869184\n"
            "E:MEMORY_DEVICE_1_SERIAL_NUMBER=redacted-1\nE:MEMORY_DEVICE_1_ASSET_TAG=redacted-2\n");
  EXPECT_EQ(readFile(d / "b8:0"),
            "E:ID_ATA=1\nE:ID_MODEL_ENC=Samsung\\x20SSD\nE:ID_SERIAL=redacted-3\nE:ID_SERIAL_SHORT=redacted-4\n"
            "E:ID_WWN=redacted-5\nE:ID_FS_UUID=redacted-6\nE:ID_FS_LABEL=redacted-7\nE:ID_ATA_ROTATION_RATE_RPM=0\n");

  std::string got4 = readFile(d / "ddr4"), got5 = readFile(d / "ddr5");
  EXPECT_EQ(got4.substr(325, 4), std::string(4, '\0'));
  EXPECT_EQ(got5.substr(517, 4), std::string(4, '\0'));
  got4.replace(325, 4, ddr4.substr(325, 4));
  got5.replace(517, 4, ddr5.substr(517, 4));
  EXPECT_EQ(got4, ddr4);
  EXPECT_EQ(got5, ddr5);
}

}  // namespace
}  // namespace pelmora::hw
