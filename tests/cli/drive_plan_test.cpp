/*
 * Checks how a run decides which disks to read directly, which of them count as the system, USB or
 * secondary drive, and which file tests are skipped or refused. The disks come from captured
 * directory trees plus a fake disk system answering stat and free space calls, so the real disks
 * of the machine play no part. The inventory fills the machine record first; planning then reads
 * both, writes to the record and prints its skip lines to a stream. The tests compare the chosen
 * indices and the exact wording.
 */
#include "cli/drive_plan.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "../hw/fake_disk_system.hpp"
#include "result/measured.hpp"

using namespace pelmora;
using namespace pelmora::cli;
using hw::testing::dev;

namespace {
// The desktop fixture: sda (0) holds / and is the boot disk, nvme0n1 (1) holds /home on
// btrfs, sdb (2) is an SSD in a USB enclosure mounted at /media/u/My Disk.
struct Desktop {
  HostFs fs{std::string(PELMORA_FIXTURES) + "/desktop-sata-nvme-usbssd/root"};
  // Tests add free space here after the constructor has run and the plan still sees it, so the
  // storage reads this very object. It has to stay alive and in place as long as the storage is
  // used; a copied Desktop would still read the original's.
  hw::testing::FakeDiskSystem sys;
  result::Machine machine;
  // Optional because the inventory can only be taken in the constructor body, once the stat table
  // below is filled.
  std::optional<hw::Storage> storage;
  Desktop() {
    // Each entry gives the device a path lies on, the device a node stands for, and whether it is
    // a block device. 8:2 is sda2, and 8:17 is sdb1, as sd disks are 16 minors apart. The btrfs
    // and tmpfs folders have major 0, which names no disk, so /home/user can be traced to the NVMe
    // disk only by way of the fixture's files.
    sys.stats = {{"/", {dev(8, 2), 0, false}},
                 {"/homework", {dev(8, 2), 0, false}},
                 {"/home/user", {dev(0, 45), 0, false}},
                 {"/media/u/My Disk", {dev(8, 17), 0, false}},
                 {"/tmp", {dev(0, 30), 0, false}},
                 {"/dev/sda", {dev(0, 5), dev(8, 0), true}},
                 {"/dev/nvme0n1", {dev(0, 5), dev(259, 0), true}},
                 {"/dev/nvme0n1p2", {dev(0, 5), dev(259, 2), true}},
                 {"/dev/sdb", {dev(0, 5), dev(8, 16), true}}};
    hw::DriveCommands none{[] { return false; }, nullptr, nullptr};
    // Fills machine.Disks as well as returning the storage; the disk numbers in a plan are
    // positions in that list.
    storage.emplace(hw::inventoryDisks({fs, sys}, machine.Disks, none));
  }
  // Replaces the caller's report rather than adding to it, and does so for a refused plan too, so
  // one string can serve several plans.
  Result<DrivePlan> plan(PlanOptions o, std::string* report = nullptr) {
    std::ostringstream out;
    auto p = planDrives(*storage, machine, o, out, [] { return std::string(); });
    if (report) *report = out.str();
    return p;
  }
};
}  // namespace

// /homework starts with the same letters as the mount point /home but lies on sda: matching mount
// points by bare text prefix would give disk 1 instead of 0.
TEST(DrivePlan, SystemDiskUsbDriveAndFallback) {
  struct Case {
    const char* name;
    PlanOptions o;
    std::set<int> selected;
    // Kept apart from the selection because a disk can be read without having either role: with
    // the folder on the USB drive, disk 2 is selected and both are empty.
    std::optional<int> system, usb;
  } cases[] = {
      {"system disk", {.folder = "/homework"}, {0}, 0, std::nullopt},
      {"system disk and usb drive", {.folder = "/homework", .usb = "/media/u/My Disk"}, {0, 2}, 0, 2},
      {"system disk on usb: read directly, no index", {.folder = "/media/u/My Disk"}, {2}, std::nullopt, std::nullopt},
      {"folder on no disk: the boot disk is still read", {.folder = "/tmp"}, {0}, std::nullopt, std::nullopt},
      {"no disk tests: no fallback", {.folder = "/homework", .noDisk = true}, {}, std::nullopt, std::nullopt},
      {"usb folder on tmpfs: tested with files only", {.folder = "/homework", .usb = "/tmp"}, {0}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Planning sets machine.USB, so a shared fixture could carry the second case's USB record into
    // the third, which expects none.
    Desktop d;
    auto p = d.plan(c.o);
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_EQ(p->selected, c.selected) << c.name;
    EXPECT_EQ(p->systemIndex, c.system) << c.name;
    EXPECT_EQ(p->usbIndex, c.usb) << c.name;
    // The record follows the request, not the disk found: a -usb folder on tmpfs has a record but
    // no index.
    EXPECT_EQ(d.machine.USB.has_value(), !c.o.usb.empty()) << c.name;
  }
}

// Mistakes in what the user asked for end the whole plan instead of skipping one test. Disk 0 is
// refused as a secondary drive because it is already the system disk here, and "1=" is not taken
// as a plain "1".
TEST(DrivePlan, Refusals) {
  struct Case {
    PlanOptions o;
    std::string err;
  } cases[] = {
      {{.folder = "/homework", .usb = "/home/user"},
       "Cannot test the USB drive: /home/user is on a NVME disk, not a USB drive"},
      {{.folder = "/media/u/My Disk", .usb = "/media/u/My Disk"}, "The same drive was selected twice"},
      {{.folder = "/homework", .usb = "/media/u/Gone"},
       "Cannot test the USB drive: stat /media/u/Gone: no such file or directory"},
      {{.folder = "/homework", .disks = "0"}, "disk \"0\" is not an available secondary drive"},
      {{.folder = "/homework", .disks = "1="}, "disk 1: empty folder after ="},
  };
  for (const auto& c : cases) {
    Desktop d;
    auto p = d.plan(c.o);
    ASSERT_FALSE(p) << c.err;
    EXPECT_EQ(p.error().text(), c.err);
  }
}

// Disk 1 is given a folder that lies elsewhere; disk 2 is given none, so its own mount point is
// tried and fails for want of a free space entry. Both lose only their file tests.
TEST(DrivePlan, SecondaryDrivesWithoutAUsableFolderKeepTheirDirectReads) {
  Desktop d;
  std::string report;
  auto p = d.plan({.folder = "/homework", .disks = "1=/tmp,2"}, &report);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->selected, (std::set<int>{0, 1, 2}));
  EXPECT_TRUE(p->targets.empty());
  EXPECT_EQ(report,
            "  [1] Write test skipped: /tmp is not on this drive. Choose a writable folder on it with -disks 1=FOLDER, "
            "or run as administrator.\n"
            "  [2] Write test skipped: /media/u/My Disk: statfs /media/u/My Disk: no such file or directory. Choose a "
            "writable folder on it with -disks 2=FOLDER, or run as administrator.\n");

  // The administrator is not told to become one.
  Desktop root;
  ASSERT_TRUE(root.plan({.folder = "/homework", .disks = "1=/tmp", .admin = true}, &report));
  EXPECT_EQ(
      report,
      "  [1] Write test skipped: /tmp is not on this drive. Choose a writable folder on it with -disks 1=FOLDER.\n");

  // The folder is just as wrong as before, but a read-only run has no write test to skip, so
  // nothing is reported and disk 1 stays selected.
  Desktop ro;
  auto q = ro.plan({.folder = "/homework", .disks = "1=/tmp", .readOnly = true}, &report);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->selected, (std::set<int>{0, 1}));
  EXPECT_EQ(report, "");
}

TEST(DrivePlan, ChosenFoldersAreMadeAbsoluteAgainstTheCurrentFolder) {
  Desktop d;
  // 256 blocks of 4096 bytes make 1 MiB, so this is 200 MiB free, short of the 256 MiB needed. The
  // entry is found only under the joined path, which proves that the relative folder was resolved
  // before use.
  d.sys.spaces["/media/u/My Disk"] = {1000, 200 * 256, 4096};
  std::string report;
  auto p = d.plan({.folder = "/homework", .disks = "2=u/My Disk", .cwd = "/media"}, &report);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(report,
            "  [2] Write test skipped: /media/u/My Disk has 200 MiB free (needs 256 MiB). Choose a writable folder on "
            "it with -disks 2=FOLDER, or run as administrator.\n");
}

// An empty path stays empty, so an option that was not given does not turn into the current
// folder.
TEST(DrivePlan, AbsoluteFolder) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"usr", "/home/me", "/home/me/usr"},
      {"./data/x", "/home/me", "/home/me/data/x"},
      {".", "/home/me", "/home/me"},
      {"usr", "/", "/usr"},
      {"/srv/bench", "/home/me", "/srv/bench"},
      {"", "/home/me", ""},
      {"usr", "", "usr"},  // no current folder known: left as given
  };
  for (const auto& c : cases) EXPECT_EQ(absoluteFolder(c.path, c.cwd), c.want) << c.path << " in " << c.cwd;
}

// A folder without room for its drive's test file: the system disk's file tests are
// skipped before any test (its direct reads stay), and a -usb drive is refused. Exactly
// the file's size is room enough.
TEST(DrivePlan, FoldersWithoutRoomForTheTestFile) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    PlanOptions o;
    std::string folder;
    std::uint64_t freeMiB;
    // An empty err means the plan must succeed; skip is the bare reason, while report adds the
    // disk number, if there is one, and the advice.
    std::string skip, report, err;
  } cases[] = {
      {"system disk nearly full",
       {.folder = "/homework"},
       "/homework",
       215,
       "/homework has 215 MiB free (needs 512 MiB)",
       "  [0] Write test skipped: /homework has 215 MiB free (needs 512 MiB). Choose a folder with more room with "
       "-disk-dir FOLDER.\n",
       ""},
      {"system folder on no disk",
       {.folder = "/tmp"},
       "/tmp",
       100,
       "/tmp has 100 MiB free (needs 512 MiB)",
       "  Write test skipped: /tmp has 100 MiB free (needs 512 MiB). Choose a folder with more room with -disk-dir "
       "FOLDER.\n",
       ""},
      {"exactly the file's size", {.folder = "/homework"}, "/homework", 512, "", "", ""},
      {"read-only runs write nothing", {.folder = "/homework", .readOnly = true}, "/homework", 1, "", "", ""},
      {"usb drive nearly full",
       {.folder = "/homework", .usb = "/media/u/My Disk"},
       "/media/u/My Disk",
       200,
       "",
       "",
       "Cannot test the USB drive: /media/u/My Disk has 200 MiB free (needs 256 MiB)"},
      {"usb drive with room", {.folder = "/homework", .usb = "/media/u/My Disk"}, "/media/u/My Disk", 256, "", "", ""},
  };
  for (const auto& c : cases) {
    Desktop d;
    // Converts MiB to 4096-byte blocks: 215 MiB becomes 55040. At 512 the free space equals the
    // file size to the byte, so a check that demanded more than the size would fail that case.
    d.sys.spaces[c.folder] = {1 << 20, c.freeMiB * kMiB / 4096, 4096};
    std::string report;
    auto p = d.plan(c.o, &report);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().text(), c.err) << c.name;
      // A refused plan holds no value, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_EQ(p->systemSkip, c.skip) << c.name;
    EXPECT_EQ(report, c.report) << c.name;
    // Also holds for /tmp, where disk 0 comes in as the boot disk and not as the folder's own.
    EXPECT_EQ(p->selected.contains(0), true) << c.name;
  }
}

// A folder on a file system over several disks (md RAID1, a btrfs over two disks, LVM
// over two disks): no one disk stands for it, each of its disks is read directly and
// says what it carries, and the folder's file results are named after the array. A
// stack on one disk (LUKS on one partition) is that disk, as always.
TEST(DrivePlan, FoldersOverSeveralDisks) {
  struct Case {
    const char* fixture;
    std::string folder, raid;
    // Both members of a mirror can share a model, so the length of this list matters as much as
    // the names.
    std::vector<std::string> members;  // the models of the disks read directly, in order
    std::string report;                // only /dev/sdc of these is a device node in the captures
  } cases[] = {
      {"server-md-raid1-btrfs",
       "/root",
       "md raid1 over 2 disks",
       {"ST4000NM0035-1V4", "ST4000NM0035-1V4"},
       "  [0] ST4000NM0035-1V4: not read directly: no device node to read\n"
       "  [1] ST4000NM0035-1V4: not read directly: no device node to read\n"},
      {"server-md-raid1-btrfs", "/data", "btrfs raid1 over 2 disks", {"Samsung SSD 870", "Samsung SSD 870"}, ""},
      {"laptop-luks-zfs-lvm",
       "/srv",
       "LVM over 2 disks",
       {"WD PC SN740 SDDQNQD-512G-1014", "ST2000LM015-2E8174"},
       "  [0] WD PC SN740 SDDQNQD-512G-1014: not read directly: no device node to read\n"
       "  [1] ST2000LM015-2E8174: not read directly: no device node to read\n"},
      {"laptop-luks-zfs-lvm",
       "/home/me",
       "",
       {},
       "  [0] Write test skipped: /home/me has 1 MiB free (needs 512 MiB). Choose a folder with more room with "
       "-disk-dir FOLDER.\n"},
  };
  for (const auto& c : cases) {
    HostFs fs{std::string(PELMORA_FIXTURES) + "/" + c.fixture + "/root"};
    auto sys = hw::testing::fixtureDiskSystem(c.fixture);
    result::Machine machine;
    hw::DriveCommands none{[] { return false; }, nullptr, nullptr};
    hw::Storage storage = hw::inventoryDisks({fs, sys}, machine.Disks, none);
    // Done before planning, since the plan and the result name at the end both work from this
    // machine record.
    machine.Disk = hw::cleanDisk(hw::detectDisk({fs, sys}, c.folder));
    std::ostringstream report;
    auto p = planDrives(storage, machine, {.folder = c.folder}, report, [] { return std::string(); });
    ASSERT_TRUE(p) << c.folder << ": " << p.error().text();
    EXPECT_EQ(p->stack, c.raid) << c.folder;
    EXPECT_EQ(report.str(), c.report) << c.folder;
    // One disk under the folder: it gets the system index, and the checks for arrays do not apply.
    if (c.raid.empty()) {
      EXPECT_TRUE(p->systemIndex.has_value()) << c.folder;
      continue;
    }
    EXPECT_FALSE(p->systemIndex.has_value()) << c.folder;
    std::vector<std::string> read;
    // The set runs in ascending order, which is what lets the models be compared as a list.
    // Members without a device node are still in it, though the report says they are not read.
    for (int i : p->selected) {
      const auto& d = machine.Disks[static_cast<std::size_t>(i)];
      read.push_back(d.Model);
      EXPECT_EQ(d.Raid, c.raid) << c.folder << " " << d.Model;
    }
    EXPECT_EQ(read, c.members) << c.folder;
    EXPECT_EQ(p->stackMembers, std::vector<int>(p->selected.begin(), p->selected.end())) << c.folder;
    result::Result write;
    write.Test = "disk.seqwrite/v1";
    EXPECT_EQ(result::ResultName(machine, write), c.raid + " \u00b7 Sequential write + fsync") << c.folder;
  }
}
