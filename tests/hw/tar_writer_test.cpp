// The capture's archive, read back by GNU tar.
#include "hw/tar_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_files.hpp"

using namespace pelmora;
namespace fs = std::filesystem;

namespace {
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

// Names and link targets beyond the 100 bytes of a tar header, empty and multi-block
// files and nested folders come back as they were.
TEST(TarWriter, TarReadsBackLongNamesLinksAndContents) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  const std::string longFolder(120, 'd'), longName(150, 'n'), longTarget = "../" + std::string(130, 't');
  const std::string big(512 * 3 + 7, 'x');
  writeFile(tree / "short.txt", "hello\n");
  writeFile(tree / "empty", "");
  writeFile(tree / longFolder / longName, big);
  fs::create_symlink(longTarget, tree / "long-link");
  fs::create_symlink("short.txt", tree / std::string(101, 'l'));

  const std::string tarball = dir / "out.tar.gz";
  hw::TarWriter tar(tarball);
  tar.add(tree, "capture");
  ASSERT_TRUE(tar.close());

  const fs::path back = dir / "back";
  fs::create_directories(back);
  const std::string cmd = "tar -C '" + back.string() + "' -xzf '" + tarball + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const fs::path got = back / "capture";
  EXPECT_EQ(pelmora::testing::readFile(got / "short.txt"), "hello\n");
  EXPECT_TRUE(fs::is_regular_file(got / "empty"));
  EXPECT_EQ(fs::file_size(got / "empty"), 0u);
  EXPECT_EQ(pelmora::testing::readFile(got / longFolder / longName), big);
  EXPECT_EQ(fs::read_symlink(got / "long-link").string(), longTarget);
  EXPECT_EQ(fs::read_symlink(got / std::string(101, 'l')).string(), "short.txt");
}

// A write the device refuses, or an entry that cannot be read, makes close() report the
// archive as incomplete.
TEST(TarWriter, AFailedWriteOrReadIsReported) {
  TempDir dir;
  writeFile(fs::path(dir / "tree") / "file", std::string(1 << 20, 'z'));
  struct Case {
    std::string target, entry;
  } cases[] = {
      {"/dev/full", dir / "tree"},
      {dir / "missing.tar.gz", dir / "no-such-entry"},
      {dir / "no-such-folder/out.tar.gz", dir / "tree"},
  };
  for (const auto& c : cases) {
    hw::TarWriter tar(c.target);
    tar.add(c.entry, "capture");
    EXPECT_FALSE(tar.close()) << c.target << " " << c.entry;
  }
}
