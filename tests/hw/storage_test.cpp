#include "hw/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_disk_system.hpp"
#include "fixture_files.hpp"
#include "result/json.hpp"

using namespace pelmora;
using namespace pelmora::hw;
using hw::testing::dev;
using hw::testing::FakeDiskSystem;

namespace {

DriveCommands noAdmin() {
  return {[] { return false; }, [](const std::string&) { return std::optional<Block512>(); },
          [](const std::string&) { return std::optional<Block512>(); }};
}

// The desktop: root on a SATA SSD, /home on btrfs on an NVMe drive, an SSD in a USB
// enclosure, and a tmpfs.
FakeDiskSystem desktopSystem() { return hw::testing::fixtureDiskSystem("desktop-sata-nvme-usbssd"); }
}  // namespace

TEST(Storage, DesktopRawPathsAndFolderLookups) {
  HostFs fs(fixtures::root("desktop-sata-nvme-usbssd"));
  auto sys = desktopSystem();
  std::vector<result::DiskInfo> disks;
  Storage st = inventoryDisks({fs, sys}, disks, noAdmin());

  EXPECT_EQ(st.RawDiskPath(0), "/dev/sda");
  EXPECT_EQ(st.RawDiskPath(2), "/dev/sdb");
  EXPECT_EQ(st.RawDiskPath(-1), "");
  EXPECT_EQ(st.RawDiskPath(3), "");
  EXPECT_EQ(st.Find("/home/user"), 1);  // btrfs: found through the /dev source
  EXPECT_EQ(st.Find("/homework"), 0);
  EXPECT_EQ(st.Find("/media/u/My Disk"), 2);
  EXPECT_FALSE(st.Find("/tmp"));
  EXPECT_FALSE(st.Find(""));
  // The SATA disk's kernel model is cut at 16 bytes; its udev record has the whole one,
  // and the system-disk summary agrees with the inventory.
  EXPECT_EQ(detectDisk({fs, sys}, "/homework").Model, "Samsung SSD 870 EVO 1TB");
}

TEST(Storage, FullATAModelOnlyWhenItContinuesTheKernelOne) {
  struct Case {
    const char* kernel;
    const char* udev;
    const char* want;
  } cases[] = {
      {"INTEL SSDSC2KG01", "INTEL SSDSC2KG019T8", "INTEL SSDSC2KG019T8"},
      {"TOSHIBA MG07ACA1", "TOSHIBA MG07ACA12TE", "TOSHIBA MG07ACA12TE"},
      {"ST1000DM010-2EP1", "WDC WD10EZEX-08WN4A0", "ST1000DM010-2EP1"},  // a record of another disk
      {"Samsung SSD 870", "", "Samsung SSD 870"},                        // no udev record
      {"", "INTEL SSDSC2KG019T8", ""},
      {"CT1000MX500SSD1", "CT1000MX500SSD1", "CT1000MX500SSD1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fullATAModel(c.kernel, c.udev), c.want) << c.kernel << " / " << c.udev;
}

TEST(Storage, RawPathNeedsABlockNodeNamingTheSameDisk) {
  HostFs fs(fixtures::root("desktop-sata-nvme-usbssd"));
  auto sys = desktopSystem();
  sys.stats["/dev/sdb"] = {dev(0, 5), dev(8, 0), true};  // the node now names sda
  sys.stats["/dev/nvme0n1"].isBlock = false;
  std::vector<result::DiskInfo> disks;
  Storage st = inventoryDisks({fs, sys}, disks, noAdmin());
  EXPECT_EQ(st.RawDiskPath(0), "/dev/sda");
  EXPECT_EQ(st.RawDiskPath(1), "");
  EXPECT_EQ(st.RawDiskPath(2), "");
}

TEST(Storage, PowerOnHoursReachTheInventoryForAdministrators) {
  HostFs fs(fixtures::root("desktop-sata-nvme-usbssd"));
  auto sys = desktopSystem();
  Block512 page{};
  page[128] = 0x39;
  page[129] = 0x30;  // 12345
  std::vector<std::string> asked;
  DriveCommands cmds{[] { return true; },
                     [&](const std::string& n) {
                       asked.push_back(n);
                       return std::optional<Block512>(page);
                     },
                     [&](const std::string& p) {
                       asked.push_back(p);
                       return std::optional<Block512>();
                     }};
  std::vector<result::DiskInfo> disks;
  inventoryDisks({fs, sys}, disks, cmds);
  EXPECT_EQ(disks[1].PowerOnHours, 12345);
  EXPECT_FALSE(disks[0].PowerOnHours);
  // Asked while listing, in /sys/block name order, before sorting.
  EXPECT_EQ(asked, (std::vector<std::string>{"/dev/nvme0", "/dev/sda", "/dev/sdb"}));
}

TEST(Storage, VendorJoiningAndUsbForms) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string rawVendor, model, product;
    bool removable;
    std::string wantModel, wantForm;
  } cases[] = {
      {"padded vendor", "SAMSUNG \n", "MZ7LN256HAJQ", "", false, "SAMSUNG MZ7LN256HAJQ", ""},
      {"ATA vendor", "ATA     \n", "ST1000DM010-2EP102", "", false, "ST1000DM010-2EP102", ""},
      // A maker's name that fills the 8-character vendor field is still a word of its own.
      {"full-width maker's name", "Kingston\n", "DataTraveler 3.0", "DataTraveler 3.0", true,
       "Kingston DataTraveler 3.0", "Flash drive"},
      {"Verbatim stick", "Verbatim\n", "STORE N GO", "STORE N GO", true, "Verbatim STORE N GO", "Flash drive"},
      {"Transcend stick", "JetFlash\n", "Transcend 16GB", "Mass Storage Device", true, "JetFlash Transcend 16GB",
       "Flash drive"},
      {"Transcend enclosure", "StoreJet\n", "Transcend", "USB to ATA/ATAPI Bridge", false, "StoreJet Transcend", ""},
      {"vendor filled with trailing spaces", "SanDisk \n", "Cruzer Blade", "Cruzer Blade", true, "SanDisk Cruzer Blade",
       "Flash drive"},
      // A bridge that cuts an ATA model after 8 characters: the model goes on in the
      // next field, so the two are one word again.
      {"cut WD model", "WDC WD40\n", "EFRX-68N32N0", "External USB 3.0", false, "WDC WD40EFRX-68N32N0", ""},
      {"cut Seagate model", "ST4000NM\n", "0025", "", false, "ST4000NM0025", ""},
      {"cut HGST model", "HGST HUS\n", "726040ALE614", "", false, "HGST HUS726040ALE614", ""},
      {"cut Maxtor model", "Maxtor 6\n", "Y080L0", "", false, "Maxtor 6Y080L0", ""},
      {"model repeats vendor", "WD      \n", "WD My Passport", "My Passport 25E2", false, "WD My Passport",
       "USB drive"},
      {"card reader product", "Generic-\n", "SD/MMC", "USB3.0 Card Reader", true, "Generic-SD/MMC", "Card reader"},
  };
  for (const auto& c : cases) {
    pelmora::TempDir rootDir("", "pelmora-usb-");
    fs::path root = rootDir.path();
    fs::path usb = root / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    fs::path disk = usb / "1-2:1.0/host2/target2:0:0/2:0:0:0/block/sdc";
    fs::create_directories(disk / "queue");
    std::ofstream(usb / "idVendor") << "0951\n";
    std::ofstream(usb / "idProduct") << "1666\n";
    std::ofstream(usb / "product") << c.product << "\n";
    std::ofstream(usb / "speed") << "480\n";
    std::ofstream(disk.parent_path().parent_path() / "vendor") << c.rawVendor;
    std::ofstream(disk.parent_path().parent_path() / "model") << c.model << "\n";
    fs::create_directory_symlink("../../../2:0:0:0", disk / "device");
    std::ofstream(disk / "removable") << (c.removable ? "1\n" : "0\n");
    std::ofstream(disk / "size") << "60555264\n";
    HostFs h(root.string());
    // A path join: g++ 12 warns (-Wrestrict, a false alarm) on "/" + a temporary string.
    std::string key = (fs::path("/") / fs::relative(disk, root)).string();
    auto d = linuxDisk(h, key);
    EXPECT_EQ(d.Model, c.wantModel) << c.name;
    if (!c.wantForm.empty()) {
      EXPECT_EQ(d.Form, c.wantForm) << c.name;
      EXPECT_EQ(d.Bridge, "0951:1666") << c.name;
      ASSERT_TRUE(d.Link) << c.name;
      EXPECT_EQ(d.Link->USBMbps, 480) << c.name;
    }
  }
}

TEST(Storage, SmallRules) {
  for (const char* skip : {"loop0", "zram0", "dm-0", "md127", "sr0", "nvme0c0n1", "nbd3", "ram1", "zd0", "fd0",
                           "mmcblk0boot0", "mmcblk0boot1", "mmcblk0rpmb", "mmcblk12boot1"})
    EXPECT_TRUE(skipBlock(skip)) << skip;
  for (const char* keep : {"nvme0n1", "sda", "mmcblk0", "mmcblk1", "vda", "nvme10n2"})
    EXPECT_FALSE(skipBlock(keep)) << keep;

  EXPECT_EQ(udevUnescape("A\\x20B\\x2"), "A B\\x2");
  EXPECT_EQ(udevUnescape("\\xzz\\x41"), "\\xzzA");

  struct Kind {
    std::string dir, rot, want;
  } kinds[] = {{"/sys/devices/pci0000:00/0000:00:14.0/usb2/x/block/sdb", "0", "usb"},
               {"/sys/devices/x/nvme/nvme0/nvme0n1", "1", "nvme"},
               {"/sys/devices/x/mmc0/mmc0:0001/block/mmcblk0", "0", ""},
               {"/sys/devices/x/block/sda", "0", "ssd"},
               {"/sys/devices/x/block/sda", "1", "hdd"},
               {"/sys/devices/x/block/sda", "", ""}};
  for (const auto& k : kinds) EXPECT_EQ(linuxKind(k.dir, k.rot), k.want) << k.dir << " " << k.rot;

  std::vector<InventoryDisk> list = {{{.Model = "a", .External = true}, "a"},
                                     {{.Model = "b"}, "b"},
                                     {{.Model = "c", .Boot = true}, "c"},
                                     {{.Model = "d"}, "d"}};
  sortDisks(list);
  std::string order;
  for (auto& d : list) order += d.info.Model;
  EXPECT_EQ(order, "cbda");
}

TEST(Storage, CapsTheListAtThirtyTwoDisks) {
  namespace fs = std::filesystem;
  pelmora::TempDir rootDir("", "pelmora-many-");
  fs::path root = rootDir.path();
  for (int i = 0; i < 40; ++i) {
    std::string name =
        "vd" + std::string(1, static_cast<char>('a' + i / 26)) + std::string(1, static_cast<char>('a' + i % 26));
    fs::path dir = root / "sys/devices/pci0000:00/virtio" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "size") << 2097152 << "\n";
    fs::create_directories(root / "sys/block");
    fs::create_directory_symlink("../devices/pci0000:00/virtio/" + name, root / "sys/block" / name);
  }
  HostFs h(root.string());
  FakeDiskSystem sys;
  std::vector<result::DiskInfo> disks;
  Storage st = inventoryDisks({h, sys}, disks, noAdmin());
  ASSERT_EQ(disks.size(), 32u);
  EXPECT_EQ(disks[31].ID, 31);
  EXPECT_TRUE(disks[0].Virtual);
  EXPECT_EQ(disks[0].Kind, "");
  EXPECT_EQ(disks[0].Model, "Virtual disk");
  EXPECT_EQ(st.RawDiskPath(0), "");
}

TEST(Storage, FolderChecks) {
  HostFs fs(fixtures::root("desktop-sata-nvme-usbssd"));
  auto sys = desktopSystem();
  std::vector<result::DiskInfo> disks;
  Storage st = inventoryDisks({fs, sys}, disks, noAdmin());

  EXPECT_EQ(st.CheckFolder(1, "/tmp").error().text(), "/tmp is not on this drive");
  EXPECT_EQ(st.CheckFolder(0, "/home/user").error().text(), "/home/user is not on this drive");
  EXPECT_EQ(st.CheckFolder(1, "/home/user").error().text(), "/home/user has 1 MiB free (needs 512 MiB)");
  sys.spaces["/media/u/My Disk"] = {1000, 200 * 256, 4096};
  EXPECT_EQ(st.CheckFolder(2, "/media/u/My Disk").error().text(), "/media/u/My Disk has 200 MiB free (needs 256 MiB)");
  // Exactly 512 MiB passes the space check; the probe then fails in a folder that only
  // exists inside the fixture.
  EXPECT_EQ(st.CheckFolder(0, "/homework").error().text(), "/homework is not writable (no such file or directory)");
  EXPECT_EQ(st.MountedFor(0).reason, "no mounted volume");  // only / and /boot/efi
  EXPECT_EQ(st.MountedFor(1).reason, "/home: statfs /home: no such file or directory");
  EXPECT_EQ(st.MountedFor(7).reason, "not a physical drive");
}

TEST(Storage, ProbeFileInAWritableFolderIsRemoved) {
  namespace fs = std::filesystem;
  // A real folder, mounted (in the fixture's mount table) from the desktop's sdb1.
  pelmora::TempDir realDir("", "pelmora-probe-");
  fs::path real = realDir.path();
  fs::create_directories(real);
  pelmora::TempDir rootDir("", "pelmora-probe-root-");
  fs::path root = rootDir.path();
  fs::copy(fixtures::root("desktop-sata-nvme-usbssd"), root,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(root / real.relative_path());
  std::ofstream(root / "proc/self/mountinfo", std::ios::app)
      << "30 22 8:17 / " << real.string() << " rw shared:9 - ext4 /dev/sdb1 rw\n";

  HostFs h(root.string());
  auto sys = desktopSystem();
  sys.stats[real.string()] = {dev(8, 17), 0, false};
  sys.spaces[real.string()] = {1 << 20, 1 << 20, 4096};
  std::vector<result::DiskInfo> disks;
  Storage st = inventoryDisks({h, sys}, disks, noAdmin());
  ASSERT_EQ(st.Find(real.string()), 2);
  EXPECT_TRUE(st.CheckFolder(2, real.string()));
  auto chosen = st.FolderDrive(2, real.string());
  EXPECT_EQ(chosen.reason, "");
  EXPECT_EQ(chosen.folder, real.string());
  EXPECT_EQ(chosen.disk.Filesystem, "ext4");
  EXPECT_EQ(chosen.disk.Kind, "usb");
  EXPECT_TRUE(fs::is_empty(real)) << "the probe file was left behind";
}
