// Whole machines: every folder under tests/fixtures is one captured machine (root/ and
// facts.json, as pelmora-capture writes them) with what detection must make
// of it (expected/machine.json, the machine record; expected/inventory.json, the storage
// inventory beyond the record). Adding a machine is adding a folder; set
// PELMORA_UPDATE_FIXTURES=1 to rewrite the expected files after a deliberate change.
#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "hw/capture.hpp"
#include "hw/inventory.hpp"
#include "hw/machine.hpp"
#include "hw/storage.hpp"
#include "result/json.hpp"

namespace pelmora::hw {
namespace {

class Machines : public ::testing::TestWithParam<std::string> {};

TEST_P(Machines, GiveTheExpectedRecordAndInventory) {
  auto capture = Capture::open(fixtures::dir(GetParam()).string());
  ASSERT_TRUE(capture) << capture.error().text();
  const Capture& c = **capture;
  Context ctx = Context::background();

  result::Machine m = Detect(ctx, c.facts().folder, c.fs(), c.facts().platform, c.facts().disks);
  Storage storage = Inventory(ctx, c.host(), m, c.commands());

  auto record = result::encodeJSONIndent(m);
  ASSERT_TRUE(record);
  fixtures::expectFile(GetParam(), "machine.json", *record);
  fixtures::expectFile(GetParam(), "inventory.json", storageJSON(storage, c.facts().folder));
  // Detection against a capture runs no command that is not in its table.
  for (const auto& cmd : c.facts().disks.commands) EXPECT_TRUE(c.facts().disks.outputs.contains(cmd)) << cmd;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Machines, ::testing::ValuesIn(fixtures::names()), fixtures::testName);

TEST(Fixtures, EveryFolderHasTheOneShape) {
  namespace fs = std::filesystem;
  auto names = fixtures::names();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    fs::path d = fixtures::dir(name);
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(d)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"expected", "facts.json", "root"})) << name;
    EXPECT_TRUE(fs::is_directory(d / "root")) << name;
    for (const char* f : {"machine.json", "inventory.json", "list.txt"})
      EXPECT_TRUE(fs::is_regular_file(d / "expected" / f)) << name << " lacks expected/" << f;
    EXPECT_TRUE(Capture::open(d.string())) << name;
  }
}

TEST(Capture, RefusesAFolderThatIsNotOne) {
  auto missing = Capture::open(fixtures::dir("no-such-machine").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            fixtures::dir("no-such-machine").string() + " is not a machine capture (no root folder)");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "facts.json is not a JSON object"},
      {"{\"platform\": {\"threads\": 0}}", "\"threads\" is not a count of at least 1"},
      {"{\"stat\": {\"/\": {\"dev\": \"8\"}}}", "stat \"/\": \"dev\" is not a major:minor text"},
      {"{\"statfs\": {\"/\": {\"blocks\": 1}}}", "statfs \"/\": needs blocks, available and block_size as numbers"},
      {"{\"commands\": {\"zpool list\": 3}}", "commands \"zpool list\": not a text"},
      {"{\"power_on_hours\": {\"/dev/sda\": -1}}", "power_on_hours \"/dev/sda\": not a count"},
  };
  for (const auto& c : cases) {
    auto f = parseFacts(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().text(), c.error);
  }
}

TEST(Capture, CountersAnswerAsTheDrivesWould) {
  auto facts = parseFacts(R"({"platform": {"admin": true},
      "power_on_hours": {"/dev/nvme0": 12345, "/dev/sda": 200000, "/dev/sdb": 200001}})");
  ASSERT_TRUE(facts);
  DriveCommands cmds = tableDriveCommands(*facts);
  result::DiskInfo nvme{.Kind = "nvme", .Bus = "pcie"}, sata{.Kind = "ssd", .Bus = "sata"};
  EXPECT_EQ(diskPowerOnHours("/dev/nvme0n1", nvme, cmds), 12345);
  EXPECT_EQ(diskPowerOnHours("/dev/sda", sata, cmds), 200000);
  EXPECT_FALSE(diskPowerOnHours("/dev/sdb", sata, cmds));  // implausible, as from a drive
  EXPECT_FALSE(diskPowerOnHours("/dev/sdc", sata, cmds));  // not in the capture
  facts->admin = false;
  EXPECT_FALSE(diskPowerOnHours("/dev/sda", sata, tableDriveCommands(*facts)));
}

}  // namespace
}  // namespace pelmora::hw

namespace pelmora::hw {
namespace {

// pelmora-capture's copy of this machine gives the same record and inventory as the
// machine itself. Free space is left out: other programs write while the test runs.
TEST(Capture, ThisMachineReadsAsItself) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::path captured = fixtures::captureThisMachine(dir.path());
  ASSERT_FALSE(captured.empty()) << "pelmora-capture failed";
  auto capture = Capture::open(captured.string());
  ASSERT_TRUE(capture) << capture.error().text();
  const Capture& c = **capture;
  const std::string& folder = c.facts().folder;
  Context ctx = Context::background();

  HostFs host;
  result::Machine onMachine = Detect(ctx, folder, host, hostPlatform(), hostDiskSystem());
  Storage machineStorage = Inventory(ctx, {host, hostDiskSystem()}, onMachine);
  result::Machine fromCapture = Detect(ctx, folder, c.fs(), c.facts().platform, c.facts().disks);
  Storage captureStorage = Inventory(ctx, c.host(), fromCapture, c.commands());

  onMachine.Disk.FreePct.reset();
  fromCapture.Disk.FreePct.reset();
  EXPECT_EQ(*result::encodeJSONIndent(fromCapture), *result::encodeJSONIndent(onMachine));
  EXPECT_EQ(storageJSON(captureStorage, folder), storageJSON(machineStorage, folder));
}

}  // namespace
}  // namespace pelmora::hw
