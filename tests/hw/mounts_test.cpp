#include "hw/mounts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "fake_disk_system.hpp"
#include "fixture_files.hpp"

using namespace pelmora;
using namespace pelmora::hw;
using hw::testing::dev;
using hw::testing::FakeDiskSystem;

namespace {

// The laptop: / on LUKS over nvme0n1p3, a ZFS dataset on a pool over sda1, and /srv
// on a logical volume spread over sda2 and nvme0n1p4.
FakeDiskSystem laptopSystem() { return hw::testing::fixtureDiskSystem("laptop-luks-zfs-lvm"); }
}  // namespace

TEST(Mounts, UnescapeAndLongestMatchingPoint) {
  EXPECT_EQ(unescapeMount("/media/u/My\\040Disk"), "/media/u/My Disk");
  EXPECT_EQ(unescapeMount("a\\134b"), "a\\b");
  EXPECT_EQ(unescapeMount("a\\400b\\04"), "a\\400b\\04");  // not a byte; too short
  EXPECT_EQ(unescapeMount("plain"), "plain");

  HostFs fs(fixtures::root("desktop-sata-nvme-usbssd"));
  EXPECT_EQ(mountFor(fs, "/home/user"), (std::pair<std::string, std::string>{"btrfs", "/dev/nvme0n1p2"}));
  EXPECT_EQ(mountFor(fs, "/homework"), (std::pair<std::string, std::string>{"ext4", "/dev/sda2"}));
  EXPECT_EQ(mountFor(fs, "/media/u/My Disk"), (std::pair<std::string, std::string>{"exfat", "/dev/sdb1"}));
  EXPECT_EQ(mountFor(fs, "/does/not/exist"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(mountedDiskDirs(fs), (std::vector<std::string>{"/home", "/media/u/My Disk"}));
}

TEST(Mounts, DiskSummaries) {
  HostFs fs(fixtures::root("laptop-luks-zfs-lvm"));
  auto sys = laptopSystem();
  DiskHost h{fs, sys};

  auto root = detectDisk(h, "/home/me");
  EXPECT_EQ(root.Filesystem, "ext4");
  EXPECT_EQ(root.FreePct, 33);
  EXPECT_EQ(root.Encrypted, true);  // LUKS over nvme0n1p3
  EXPECT_EQ(root.Model, "WD PC SN740 SDDQNQD-512G-1014");
  EXPECT_EQ(root.Kind, "nvme");
  EXPECT_EQ(diskPathFor(h, "/home/me"), "/sys/devices/pci0000:00/0000:00:06.0/0000:01:00.0/nvme/nvme0/nvme0n1");

  auto tank = detectDisk(h, "/tank/data");
  EXPECT_EQ(tank.Filesystem, "zfs");
  EXPECT_EQ(tank.Encrypted, true);
  EXPECT_EQ(tank.Model, "ST2000LM015-2E8174");
  EXPECT_EQ(tank.Kind, "hdd");
  EXPECT_FALSE(tank.FreePct);

  // Spread over two disks: no single disk; the summary names what it sits on, and
  // has no kind, as an NVMe drive and a hard drive share none.
  auto srv = detectDisk(h, "/srv");
  EXPECT_EQ(srv.Filesystem, "xfs");
  EXPECT_EQ(srv.Model, "LVM over 2 disks");
  EXPECT_EQ(srv.Kind, "");
  EXPECT_EQ(srv.Encrypted, false);
  EXPECT_EQ(diskPathFor(h, "/srv"), "");

  auto usb = DescribeUSB(h, "/home/me");
  ASSERT_FALSE(usb);
  EXPECT_EQ(usb.error().text(), "/home/me is on a NVME disk, not a USB drive");
}

TEST(Mounts, ZfsWithoutCommandsOrUnencrypted) {
  HostFs fs(fixtures::root("laptop-luks-zfs-lvm"));
  auto sys = laptopSystem();
  sys.outputs.clear();
  DiskHost h{fs, sys};
  auto tank = detectDisk(h, "/tank/data");
  EXPECT_FALSE(tank.Encrypted);
  EXPECT_EQ(tank.Model, "");
  EXPECT_EQ(diskPathFor(h, "/tank/data"), "");
  // Cleared, a "-" answer is no answer; "off" on a single-device pool is false.
  sys.outputs = {{"zfs get -H -o value encryption tank/data", "off\n"},
                 {"zpool list -vHP tank", "tank\t1.81T\n\t/dev/sda1\t1.81T\n"}};
  tank = detectDisk(h, "/tank/data");
  EXPECT_EQ(tank.Encrypted, false);
  EXPECT_EQ(tank.Kind, "hdd");
  sys.outputs["zfs get -H -o value encryption tank/data"] = "-\n";
  EXPECT_FALSE(zfsEncrypted(sys, "tank/data"));
  EXPECT_FALSE(zfsEncrypted(sys, ""));
  EXPECT_EQ(zfsDevice(sys, ""), DevNum{});
}

TEST(Mounts, TmpfsHasOnlyTypeAndFreeSpace) {
  HostFs fs(fixtures::root("desktop-sata-nvme-usbssd"));
  FakeDiskSystem sys;
  sys.stats = {{"/tmp", {dev(0, 30), 0, false}}};
  sys.spaces = {{"/tmp", {1000, 1000, 4096}}};
  DiskHost h{fs, sys};
  auto d = detectDisk(h, "/tmp");
  EXPECT_EQ(d.Filesystem, "tmpfs");
  EXPECT_EQ(d.FreePct, 100);
  EXPECT_FALSE(d.Encrypted);
  EXPECT_EQ(d.Model, "");
  auto usb = DescribeUSB(h, "/tmp");
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->Kind, "usb");
}

TEST(Mounts, SmallParsers) {
  EXPECT_EQ(singleZpoolDevice("pool\t1T\n\t/dev/sda1\t1T\n"), "/dev/sda1");
  EXPECT_EQ(singleZpoolDevice("pool\n  /dev/sda1 x\n  /dev/sdb1 y\n"), "");
  EXPECT_EQ(singleZpoolDevice("pool\n  mirror-0\n"), "");
  EXPECT_EQ(freePct({1000, 333, 4096}), 33);
  EXPECT_FALSE(freePct({0, 0, 4096}));
  EXPECT_FALSE(freePct({10, 11, 4096}));
  EXPECT_EQ(scanDev("8:16\n"), (DevNum{8, 16}));
  EXPECT_FALSE(scanDev("8"));
  EXPECT_FALSE(scanDev(""));
}

// Device numbers are two plain decimal numbers; a sign, a number too large for the field
// or a leading space is not a device number (sscanf read "-1" as 4294967295).
TEST(Mounts, ScanDevRefusesWhatIsNoDeviceNumber) {
  for (const char* text : {"-1:0", "8:-1", "4294967296:0", "8:4294967296", "+8:1", " 8:1", "8: 1", "8:", ":1"})
    EXPECT_FALSE(scanDev(text)) << text;
  EXPECT_EQ(scanDev("4294967295:0 rest"), (DevNum{4294967295u, 0}));
}

TEST(Mounts, VirtioRootIsAVirtualDiskNotAnHdd) {
  HostFs fs(fixtures::root("qemu-virtio-root"));
  auto sys = hw::testing::fixtureDiskSystem("qemu-virtio-root");
  auto d = detectDisk({fs, sys}, "/data");
  EXPECT_EQ(d.Model, "Virtual disk");
  EXPECT_EQ(d.Kind, "");
  EXPECT_EQ(d.Filesystem, "ext4");
  EXPECT_EQ(d.Encrypted, false);
}

TEST(Mounts, UsbFolderRefusals) {
  HostFs fs(fixtures::root("qemu-virtio-root"));
  FakeDiskSystem sys;
  sys.stats = {{"/data", {dev(253, 1), 0, false}}};
  struct Case {
    std::string folder, err;
  } cases[] = {
      {"/data", "/data is on a virtual disk, not a USB drive"},
      {"/data/missing", "stat /data/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto usb = DescribeUSB({fs, sys}, c.folder);
    ASSERT_FALSE(usb) << c.folder;
    EXPECT_EQ(usb.error().text(), c.err);
  }
}

TEST(Mounts, StackedMountsTheLastOneAtAPointIsInEffect) {
  namespace stdfs = std::filesystem;
  pelmora::TempDir rootDir("", "pelmora-stacked-");
  stdfs::path root = rootDir.path();
  stdfs::create_directories(root / "proc/self");
  stdfs::create_directories(root / "srv/data");
  // /srv/data first mounted from sdb1, then covered by a tmpfs.
  std::ofstream(root / "proc/self/mountinfo") << "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                                 "23 22 8:17 / /srv/data rw - ext4 /dev/sdb1 rw\n"
                                                 "24 23 0:50 / /srv/data rw - tmpfs tmpfs rw\n";
  HostFs fs(root.string());
  EXPECT_EQ(mountFor(fs, "/srv/data"), (std::pair<std::string, std::string>{"tmpfs", "tmpfs"}));
  EXPECT_EQ(mountFor(fs, "/srv"), (std::pair<std::string, std::string>{"ext4", "/dev/sda2"}));
}

TEST(Mounts, TheMachinesOwnErrorsAreLowerCase) {
  // The real call, not a table: the C library writes "No such file or directory".
  auto space = hostDiskSystem().statfs("/nonexistent/pelmora-folder");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error().text(), "statfs /nonexistent/pelmora-folder: no such file or directory");
}

// Folders whose file system lives in memory: tmpfs and ramfs mounts, a zram device, and
// loop devices whose image lies on one of them (through any number of loops); a loop
// device over a file on a drive is a drive.
TEST(Mounts, FoldersInMemory) {
  pelmora::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path();
  auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((root / path.substr(1)).parent_path());
    std::ofstream(root / path.substr(1)) << text;
  };
  write("/proc/self/mountinfo",
        "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "30 20 0:40 / /dev/shm rw - tmpfs tmpfs rw\n"
        "31 20 0:41 / /mnt/ram rw - ramfs ramfs rw\n"
        "32 20 252:0 / /mnt/zram rw - ext4 /dev/zram0 rw\n"
        "33 20 7:0 / /mnt/loop rw - ext4 /dev/loop0 rw\n"
        "34 20 7:1 / /mnt/diskloop rw - ext4 /dev/loop1 rw\n"
        "35 20 7:2 / /mnt/deep rw - xfs /dev/loop2p1 rw\n");
  const std::pair<const char*, const char*> blocks[] = {
      {"8:1", "/sys/devices/pci0000:00/0000:00:05.0/virtio2/block/sda/sda1"},
      {"252:0", "/sys/devices/virtual/block/zram0"},
      {"7:0", "/sys/devices/virtual/block/loop0"},
      {"7:1", "/sys/devices/virtual/block/loop1"},
      {"259:3", "/sys/devices/virtual/block/loop2/loop2p1"},
  };
  for (const auto& [num, target] : blocks) {
    fs::create_directories(root / std::string(target).substr(1));
    fs::create_directories(root / "sys/dev/block");
    fs::create_symlink(target, root / "sys/dev/block" / num);
  }
  write("/sys/devices/pci0000:00/0000:00:05.0/virtio2/block/sda/sda1/partition", "1\n");
  write("/sys/devices/virtual/block/loop2/loop2p1/partition", "1\n");
  write("/sys/devices/virtual/block/loop0/loop/backing_file", "/dev/shm/disk.img\n");
  write("/sys/devices/virtual/block/loop1/loop/backing_file", "/home/me/disk.img\n");
  // The image of the partitioned loop lies in the loop-mounted file system above, and
  // was removed since it was attached.
  write("/sys/devices/virtual/block/loop2/loop/backing_file", "/mnt/loop/inner.img (deleted)\n");
  for (const char* f : {"/dev/shm/disk.img", "/home/me/disk.img"}) write(f, "");
  for (const char* d : {"/dev/shm/sub", "/mnt/ram", "/mnt/zram", "/mnt/diskloop", "/mnt/deep", "/home/me"})
    fs::create_directories(root / std::string(d).substr(1));

  FakeDiskSystem sys;
  const std::pair<const char*, uint64_t> devices[] = {
      {"/home/me", dev(8, 1)},           {"/home/me/disk.img", dev(8, 1)}, {"/dev/shm/sub", dev(0, 40)},
      {"/dev/shm/disk.img", dev(0, 40)}, {"/mnt/ram", dev(0, 41)},         {"/mnt/zram", dev(252, 0)},
      {"/mnt/loop", dev(7, 0)},          {"/mnt/diskloop", dev(7, 1)},     {"/mnt/deep", dev(259, 3)},
  };
  for (const auto& [path, d] : devices) sys.stats[path] = {d, 0, false};
  HostFs host(root.string());
  DiskHost h{host, sys};
  const std::pair<const char*, const char*> cases[] = {
      {"/home/me", ""},       {"/dev/shm/sub", "tmpfs"}, {"/mnt/ram", "ramfs"},  {"/mnt/zram", "zram"},
      {"/mnt/loop", "tmpfs"}, {"/mnt/diskloop", ""},     {"/mnt/deep", "tmpfs"}, {"/nowhere", ""},
  };
  for (const auto& [folder, want] : cases) EXPECT_EQ(memoryFilesystem(h, folder), want) << folder;
}
