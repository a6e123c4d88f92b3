/*
 * Checks which drives are offered for direct reading and what is said when one is refused. An
 * inventory is built from fixture files and faked stat answers, then each disk index is turned
 * into a list of at most one drive. The reader itself is given only a path it must refuse.
 */
#include "cli/direct_reads.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../hw/fake_disk_system.hpp"

namespace pelmora::cli {
namespace {

using hw::testing::dev;

hw::DriveCommands noAdmin() {
  return {[] { return false; }, [](const std::string&) { return std::optional<hw::Block512>(); },
          [](const std::string&) { return std::optional<hw::Block512>(); }};
}

TEST(RawDriveFor, TheInventoryDiskWithItsNodeCapacityAndKind) {
  HostFs fs(std::string(PELMORA_FIXTURES) + "/desktop-sata-nvme-usbssd/root");
  hw::testing::FakeDiskSystem sys;
  // The second number is the node's own: each sd disk spans 16 minors, so sda is 8:0 and sdb is
  // 8:16.
  sys.stats = {
      {"/dev/sda", {dev(0, 5), dev(8, 0), true}},
      {"/dev/nvme0n1", {dev(0, 5), dev(259, 0), true}},
      {"/dev/sdb", {dev(0, 5), dev(8, 16), true}},
  };
  std::vector<result::DiskInfo> disks;
  hw::Storage st = hw::inventoryDisks({fs, sys}, disks, noAdmin());
  ASSERT_EQ(disks.size(), 3u);

  int usbDrives = 0;
  for (int i = 0; i < 3; ++i) {
    auto d = rawDriveFor(st, i);
    ASSERT_EQ(d.size(), 1u) << i;
    EXPECT_EQ(d[0].Device, i);
    EXPECT_EQ(d[0].Path, st.RawDiskPath(i));
    EXPECT_EQ(d[0].Path.rfind("/dev/", 0), 0u) << d[0].Path;
    EXPECT_EQ(d[0].Bytes, disks[static_cast<std::size_t>(i)].CapacityBytes);
    EXPECT_GT(d[0].Bytes, 0u);
    EXPECT_EQ(d[0].USB, disks[static_cast<std::size_t>(i)].Kind == "usb");
    usbDrives += d[0].USB;
  }
  EXPECT_EQ(usbDrives, 1) << "the SSD in the USB enclosure";

  EXPECT_TRUE(rawDriveFor(st, std::nullopt).empty());
  EXPECT_TRUE(rawDriveFor(st, 7).empty());
  // Index 0 gave a drive in the loop above. The flag is set after the inventory, so this passes
  // only if st reads this very vector, which must therefore outlive it.
  disks[0].Virtual = true;  // a virtual disk is never read directly
  EXPECT_TRUE(rawDriveFor(st, 0).empty());
}

TEST(ReadDirect, WarningsOnTheReportStream) {
  std::ostringstream report;
  // A regular file that can be opened everywhere, so the refusal comes from its type and not from
  // permissions.
  auto results = readDirect(Context::background(), {{4, "/proc/self/status", 4 << 20, false}}, report);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(report.str(), "  warning: disk [4]: direct read unavailable: expected a device node\n");
}

}  // namespace
}  // namespace pelmora::cli
