#include "base/hostfs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

class HostFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    fs::create_directories(root / "sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1");
    fs::create_directories(root / "sys/block");
    fs::create_directories(root / "etc");
    std::ofstream(root / "etc/os-release") << "ID=fixture\n";
    std::ofstream(root / "sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/size") << "1000215216\n";
    // The kernel's own relative link, and an absolute one that must stay inside the root.
    fs::create_directory_symlink("../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", root / "sys/block/nvme0n1");
    fs::create_directory_symlink("/sys/devices/pci0000:00", root / "sys/abs");
    fs::create_directory_symlink("../../../../../../../../../etc", root / "sys/block/escape");
    fs::create_symlink("loop", root / "sys/loop");
    fs::create_symlink("loop", root / "sys/loop2");
    fs::remove(root / "sys/loop");
    fs::create_symlink("loop2", root / "sys/loop");
  }
  pelmora::TempDir tmp{"", "pelmora-hostfs-"};
  fs::path root;
};

TEST_F(HostFsTest, ResolvesLinksInsideTheRoot) {
  HostFs h(root.string());
  EXPECT_EQ(h.resolve("/sys/block/nvme0n1").value_or("?"), "/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1");
  EXPECT_EQ(h.resolve("/sys/abs/0000:00:1d.0").value_or("?"), "/sys/devices/pci0000:00/0000:00:1d.0");
  // ".." stops at the root instead of climbing into the real /etc.
  EXPECT_EQ(h.resolve("/sys/block/escape").value_or("?"), "/etc");
  EXPECT_EQ(h.read("/sys/block/escape/os-release").value_or("?"), "ID=fixture\n");
  EXPECT_FALSE(h.resolve("/sys/loop").has_value());
  EXPECT_FALSE(h.resolve("/sys/missing").has_value());
}

TEST_F(HostFsTest, ReadsListsAndLinks) {
  HostFs h(root.string() + "/");
  EXPECT_EQ(h.read("/sys/block/nvme0n1/size").value_or("?"), "1000215216\n");
  EXPECT_EQ(h.read("/sys/block/nvme0n1/size", 4).value_or("?"), "1000");
  EXPECT_FALSE(h.read("/sys/block/nvme0n1/missing").has_value());
  EXPECT_EQ(h.readLink("/sys/block/nvme0n1").value_or("?"), "../devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1");
  EXPECT_EQ(h.list("/sys/block"), (std::vector<std::string>{"escape", "nvme0n1"}));
  EXPECT_TRUE(h.list("/nothing").empty());
  EXPECT_TRUE(h.isDir("/sys/block/nvme0n1"));
}

TEST(CleanPath, CollapsesDotsAndSlashes) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../.."), "/");
  EXPECT_EQ(cleanPath(""), "/");
}
