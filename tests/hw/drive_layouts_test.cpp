// Kernel layouts of drives that the captured fixtures do not show: an ATA drive without a
// udev record, an NVMe namespace under the kernel's multipath head, and an emulated NVMe
// drive described the same way by the inventory and by the test folder's summary.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_disk_system.hpp"
#include "hw/mounts.hpp"
#include "hw/storage.hpp"
#include "support.hpp"

using namespace pelmora;
using namespace pelmora::hw;
using hw::testing::dev;
using hw::testing::FakeDiskSystem;
using hw::testing::TempTree;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSata = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";

// The ATA Information VPD page (0x89) as libata builds it: IDENTIFY DEVICE data from
// byte 60, the model in words 27-46 with the two bytes of each word swapped.
std::string informationPage(std::string model, std::size_t size = 572) {
  std::string p(size, '\0');
  p[1] = '\x89';
  model.resize(40, ' ');
  for (std::size_t i = 0; i < 40 && 114 + i + 1 < size; i += 2) {
    p[114 + i] = model[i + 1];
    p[114 + i + 1] = model[i];
  }
  return p;
}

void link(const TempTree& t, const std::string& target, const std::string& at) {
  fs::path p = fs::path(t.root()) / fs::path(at).relative_path();
  fs::create_directories(p.parent_path());
  fs::create_directory_symlink(target, p);
}

}  // namespace

TEST(DriveLayouts, ATAModelFromTheInformationPageWhenNoUdevRecordHasIt) {
  std::string sd = kSata;
  struct Case {
    const char* name;
    std::string kernel, page, udev, want;
  } cases[] = {
      {"page continues the kernel's model", "Samsung SSD 870 ", informationPage("Samsung SSD 870 EVO 500GB"), "",
       "Samsung SSD 870 EVO 500GB"},
      {"twenty characters", "WDC WD40EFRX-68N", informationPage("WDC WD40EFRX-68N32N0"), "", "WDC WD40EFRX-68N32N0"},
      {"page of another drive", "Samsung SSD 870 ", informationPage("ST1000DM010-2EP102"), "", "Samsung SSD 870"},
      {"page cut short", "Samsung SSD 870 ", informationPage("Samsung SSD 870 EVO 500GB", 140), "", "Samsung SSD 870"},
      {"no page", "Samsung SSD 870 ", "", "", "Samsung SSD 870"},
      {"udev record first", "Samsung SSD 870 ", informationPage("Samsung SSD 870 EVO 500GB"),
       "Samsung\\x20SSD\\x20870\\x20EVO\\x201TB", "Samsung SSD 870 EVO 1TB"},
  };
  for (const auto& c : cases) {
    TempTree t({{sd + "/size", "2097152\n"},
                {sd + "/dev", "8:0\n"},
                {sd + "/queue/rotational", "0\n"},
                {sd + "/device/vendor", "ATA     \n"},
                {sd + "/device/model", c.kernel + "\n"}});
    if (!c.page.empty()) t.write(sd + "/device/vpd_pg89", c.page);
    if (!c.udev.empty()) t.write("/run/udev/data/b8:0", "E:ID_ATA=1\nE:ID_MODEL_ENC=" + c.udev + "\n");
    link(t, sd, "/sys/dev/block/8:0");
    HostFs h(t.root());
    EXPECT_EQ(linuxDisk(h, sd).Model, c.want) << c.name;
    // The test folder's summary names the drive as the inventory does.
    t.write("/proc/self/mountinfo", "20 1 8:0 / /data rw - ext4 /dev/sda rw\n");
    FakeDiskSystem sys;
    sys.stats["/data"] = {dev(8, 0), 0, false};
    sys.stats["/dev/sda"] = {dev(0, 5), dev(8, 0), true};
    EXPECT_EQ(detectDisk({h, sys}, "/data").Model, c.want) << c.name;
  }
}

// With native NVMe multipath (a controller that reports it may share its namespaces,
// as drives inside an NVMe subsystem do) the kernel puts the namespace under the
// subsystem: /sys/block/nvme0n1 -> /sys/devices/virtual/nvme-subsystem/nvme-subsys0/
// nvme0n1, whose device is the subsystem, with no PCI parent. The controllers are
// links inside the subsystem, and their numbers need not match the namespace's name.
class MultipathNVMe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pci = "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
    std::string ctrl = pci + "/nvme/nvme1";
    t.write(pci + "/current_link_speed", "8.0 GT/s PCIe\n");
    t.write(pci + "/current_link_width", "4\n");
    t.write(pci + "/max_link_speed", "16.0 GT/s PCIe\n");
    t.write(pci + "/max_link_width", "4\n");
    t.write(ctrl + "/model", "Samsung SSD 990 PRO 2TB                 \n");
    t.write(ctrl + "/firmware_rev", "4B2QJXD7\n");
    t.write(ctrl + "/transport", "pcie\n");
    link(t, "../../../0000:01:00.0", ctrl + "/device");
    std::string subsys = "/sys/devices/virtual/nvme-subsystem/nvme-subsys0";
    t.write(subsys + "/model", "Samsung SSD 990 PRO 2TB                 \n");
    t.write(subsys + "/firmware_rev", "4B2QJXD7\n");
    link(t, "../../../pci0000:00/0000:00:01.0/0000:01:00.0/nvme/nvme1", subsys + "/nvme1");
    t.write(key + "/size", "3907029168\n");
    t.write(key + "/dev", "259:0\n");
    t.write(key + "/queue/rotational", "0\n");
    link(t, "../../nvme-subsys0", key + "/device");
    link(t, "../devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1", "/sys/block/nvme0n1");
    link(t, "../../devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1", "/sys/dev/block/259:0");
    // The per-controller path of the namespace, hidden from users.
    t.write(ctrl + "/nvme1c1n1/size", "3907029168\n");
    link(t, "../devices/pci0000:00/0000:00:01.0/0000:01:00.0/nvme/nvme1/nvme1c1n1", "/sys/block/nvme1c1n1");
    t.write("/proc/self/mountinfo", "");
    sys.stats["/dev/nvme0n1"] = {dev(0, 5), dev(259, 0), true};
  }
  TempTree t;
  FakeDiskSystem sys;
  std::string key = "/sys/devices/virtual/nvme-subsystem/nvme-subsys0/nvme0n1";
};

TEST_F(MultipathNVMe, LinkAndIdentityComeFromTheSubsystemsController) {
  HostFs h(t.root());
  auto d = linuxDisk(h, key);
  EXPECT_EQ(d.Model, "Samsung SSD 990 PRO 2TB");
  EXPECT_EQ(d.Firmware, "4B2QJXD7");
  EXPECT_EQ(d.Bus, "pcie");
  EXPECT_EQ(d.Kind, "nvme");
  ASSERT_TRUE(d.Link);
  EXPECT_EQ(d.Link->Gen, 3);
  EXPECT_EQ(d.Link->Lanes, 4);
  EXPECT_EQ(d.Link->MaxGen, 4);
}

TEST_F(MultipathNVMe, TheHealthLogIsAskedOfTheSubsystemsController) {
  HostFs h(t.root());
  Block512 page{};
  page[128] = 42;
  std::vector<std::string> asked;
  DriveCommands cmds{[] { return true; },
                     [&](const std::string& n) {
                       asked.push_back(n);
                       return std::optional<Block512>(page);
                     },
                     [](const std::string&) { return std::optional<Block512>(); }};
  std::vector<result::DiskInfo> disks;
  inventoryDisks({h, sys}, disks, cmds);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(asked, std::vector<std::string>{"/dev/nvme1"});
  EXPECT_EQ(disks[0].PowerOnHours, 42);
}

// QEMU's NVMe model names itself "QEMU NVMe Ctrl": the inventory calls it virtual, with
// no kind, and the summary of a test folder on it must say the same.
TEST(DriveLayouts, OneAnswerForAnEmulatedNvmeDrive) {
  std::string pci = "/sys/devices/pci0000:00/0000:00:01.0/0000:01:00.0";
  std::string key = pci + "/nvme/nvme0/nvme0n1";
  TempTree t({{key + "/size", "2097152\n"},
              {key + "/dev", "259:0\n"},
              {key + "/queue/rotational", "0\n"},
              {pci + "/nvme/nvme0/model", "QEMU NVMe Ctrl                          \n"},
              {pci + "/nvme/nvme0/transport", "pcie\n"},
              {"/proc/self/mountinfo", "20 1 259:0 / /data rw - ext4 /dev/nvme0n1 rw\n"}});
  link(t, "..", key + "/device");
  link(t, "../../../0000:01:00.0", pci + "/nvme/nvme0/device");
  link(t, key, "/sys/dev/block/259:0");
  HostFs h(t.root());
  FakeDiskSystem sys;
  sys.stats["/data"] = {dev(259, 0), 0, false};
  sys.stats["/dev/nvme0n1"] = {dev(0, 5), dev(259, 0), true};
  auto inv = linuxDisk(h, key);
  auto summary = detectDisk({h, sys}, "/data");
  EXPECT_TRUE(inv.Virtual);
  EXPECT_EQ(inv.Kind, "");
  EXPECT_EQ(summary.Kind, inv.Kind);
  EXPECT_EQ(summary.Model, inv.Model);
}
