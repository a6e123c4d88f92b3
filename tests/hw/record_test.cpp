// Captures made by the program: detection run through the recording forms of its seams
// writes a capture that reads back as the machine it was taken from; facts.json
// round-trips; identifying values leave the firmware table, udev records and SPD
// EEPROMs while nothing the program reads changes.
#include "hw/record.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "fixture_files.hpp"
#include "hw/inventory.hpp"
#include "hw/machine.hpp"
#include "hw/memory.hpp"
#include "result/json.hpp"
#include "support.hpp"

namespace pelmora::hw {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Every entry of a capture folder with what it holds: a link's target, a file's bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = fixtures::readFile(it->path());
  }
  return out;
}

Result<CaptureOutcome> captureOf(const Capture& c, const fs::path& dir, bool serials) {
  Context ctx = Context::background();
  CaptureSource src{c.fs(), c.facts().disks, c.facts().platform, c.commands()};
  return captureMachine(ctx, src, c.facts().folder, dir.string(), serials);
}

class Recorded : public ::testing::TestWithParam<std::string> {};

// A fixture captured through the recording forms gives the fixture's expected record
// and inventory, with identifying values kept or replaced; and a capture of that capture
// is the same capture: it carries exactly what detection asks for.
TEST_P(Recorded, CaptureReadsAsTheMachineItWasTakenFrom) {
  auto fixture = Capture::open(fixtures::dir(GetParam()).string());
  ASSERT_TRUE(fixture) << fixture.error().text();
  for (bool serials : {true, false}) {
    TempDir own;
    fs::path first = own / "first", second = own / "second";
    auto made = captureOf(**fixture, first, serials);
    ASSERT_TRUE(made) << made.error().text();
    auto capture = Capture::open(first.string());
    ASSERT_TRUE(capture) << capture.error().text();
    const Capture& c = **capture;
    Context ctx = Context::background();
    result::Machine m = Detect(ctx, c.facts().folder, c.fs(), c.facts().platform, c.facts().disks);
    Storage storage = Inventory(ctx, c.host(), m, c.commands());
    fs::path expected = fixtures::dir(GetParam()) / "expected";
    EXPECT_EQ(*result::encodeJSONIndent(m), fixtures::readFile(expected / "machine.json")) << serials;
    EXPECT_EQ(storageJSON(storage, c.facts().folder), fixtures::readFile(expected / "inventory.json")) << serials;

    ASSERT_TRUE(captureOf(c, second, serials));
    EXPECT_EQ(tree(second), tree(first));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Recorded, ::testing::ValuesIn(fixtures::names()), fixtures::testName);

TEST(Facts, WrittenFactsReadBackAsTheSame) {
  CaptureFacts f;
  f.platform.release = "6.8.0-45-generic";
  f.platform.count = 16;
  f.admin = true;
  f.folder = "/home/alice/.cache/pelmora";
  f.disks.stats["/"] = {makedev(259, 2), 0, false};
  f.disks.stats["/dev/nvme0n1p2"] = {makedev(0, 5), makedev(259, 2), true};
  f.disks.spaces["/"] = {1000, 250, 4096};
  f.disks.outputs["zpool list -vHP rpool"] = "rpool\t1T\n\t/dev/sda2\t1T\n";
  f.disks.outputs["zfs get -H -o value encryption rpool/home"] = "aes-256-gcm\n";
  f.powerOnHours["/dev/nvme0"] = 12345;
  std::string text = writeFacts(f);
  auto back = parseFacts(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->platform.release, f.platform.release);
  EXPECT_EQ(back->platform.count, 16);
  EXPECT_TRUE(back->admin);
  EXPECT_EQ(back->folder, f.folder);
  ASSERT_EQ(back->disks.stats.size(), 2u);
  EXPECT_EQ(back->disks.stats["/dev/nvme0n1p2"].rdev, makedev(259, 2));
  EXPECT_TRUE(back->disks.stats["/dev/nvme0n1p2"].isBlock);
  EXPECT_EQ(back->disks.stats["/"].dev, makedev(259, 2));
  EXPECT_EQ(back->disks.spaces["/"].available, 250u);
  EXPECT_EQ(back->disks.outputs, f.disks.outputs);
  EXPECT_EQ(back->powerOnHours, f.powerOnHours);
  EXPECT_EQ(writeFacts(*back), text);

  // No kernel release (a failing uname) stays none.
  f.platform.release.reset();
  auto none = parseFacts(writeFacts(f));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->platform.release);

  // Every fixture's facts, read and written, read back to the same text.
  for (const auto& name : fixtures::names()) {
    auto facts = parseFacts(fixtures::readFile(fixtures::dir(name) / "facts.json"));
    ASSERT_TRUE(facts) << name;
    auto again = parseFacts(writeFacts(*facts));
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(writeFacts(*again), writeFacts(*facts)) << name;
  }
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

TEST(Redaction, ReplacesIdentifyingValuesAndKeepsWhatIsRead) {
  const std::string dmi = smbiosWithSerials();
  std::string gotDMI = dmi;
  blankSMBIOSSerials(gotDMI);
  ASSERT_EQ(gotDMI.size(), dmi.size());
  for (const char* secret : {"SYSSERIAL", "BOARDSERIAL42", "ASSET-7", "MODSERIAL1", "MODASSET"})
    EXPECT_EQ(gotDMI.find(secret), std::string::npos) << secret;
  EXPECT_EQ(gotDMI.substr(8, 16), std::string(16, '\0'));  // the system UUID
  EXPECT_EQ(*result::encodeJSON(*parseSMBIOS(gotDMI)), *result::encodeJSON(*parseSMBIOS(dmi)));

  // The same value gives the same placeholder, across files.
  Placeholders p;
  EXPECT_EQ(p.udevRecord("E:MEMORY_DEVICE_0_SIZE=17179869184\nE:MEMORY_DEVICE_0_PART_NUMBER=M425R2GA3BB0-CWMOD\n"
                         "E:MEMORY_DEVICE_0_SERIAL_NUMBER=MODSERIAL1\nE:MEMORY_DEVICE_1_SIZE=17179869184\n"
                         "E:MEMORY_DEVICE_1_SERIAL_NUMBER=MODSERIAL1\nE:MEMORY_DEVICE_1_ASSET_TAG=MODASSET\n"),
            "E:MEMORY_DEVICE_0_SIZE=17179869184\nE:MEMORY_DEVICE_0_PART_NUMBER=M425R2GA3BB0-CWMOD\n"
            "E:MEMORY_DEVICE_0_SERIAL_NUMBER=redacted-1\nE:MEMORY_DEVICE_1_SIZE=17179869184\n"
            "E:MEMORY_DEVICE_1_SERIAL_NUMBER=redacted-1\nE:MEMORY_DEVICE_1_ASSET_TAG=redacted-2\n");
  EXPECT_EQ(p.udevRecord("S:disk/by-id/ata-Samsung_SSD_870_EVO_1TB_S6PTNX0T123456\nE:ID_ATA=1\n"
                         "E:ID_MODEL_ENC=Samsung\\x20SSD\nE:ID_SERIAL=Samsung_SSD_870_EVO_1TB_S6PTNX0T123456\n"
                         "E:ID_SERIAL_SHORT=S6PTNX0T123456\nE:ID_WWN=0x5002538f\nE:ID_FS_UUID=0a1b\n"
                         "E:ID_FS_LABEL=alice-home\nE:ID_ATA_ROTATION_RATE_RPM=0"),
            "E:ID_ATA=1\nE:ID_MODEL_ENC=Samsung\\x20SSD\nE:ID_SERIAL=redacted-3\nE:ID_SERIAL_SHORT=redacted-4\n"
            "E:ID_WWN=redacted-5\nE:ID_FS_UUID=redacted-6\nE:ID_FS_LABEL=redacted-7\nE:ID_ATA_ROTATION_RATE_RPM=0\n");

  std::string ddr4 = ddr4SPD("KF432C16BB/16", 0x22, 0x41), ddr5 = ddr5SPD("M425R2GA3BB0-CWMOD", 0x23, 0x15);
  for (int i = 0; i < 4; ++i) {
    ddr4[325 + i] = static_cast<char>(0xC0 + i);
    ddr5[517 + i] = static_cast<char>(0xD0 + i);
  }
  std::string got4 = ddr4, got5 = ddr5;
  blankSPDSerial(got4);
  blankSPDSerial(got5);
  EXPECT_EQ(got4.substr(325, 4), std::string(4, '\0'));
  EXPECT_EQ(got5.substr(517, 4), std::string(4, '\0'));
  got4.replace(325, 4, ddr4.substr(325, 4));
  got5.replace(517, 4, ddr5.substr(517, 4));
  EXPECT_EQ(got4, ddr4);
  EXPECT_EQ(got5, ddr5);
}

}  // namespace
}  // namespace pelmora::hw
