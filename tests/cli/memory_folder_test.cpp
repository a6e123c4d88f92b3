// The built program with its test folder in memory: every storage figure of that folder
// says that it measured memory, in the record and on the terminal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "../bench/disk_support.hpp"
#include "test_files.hpp"

namespace pelmora::cli {
namespace {

using bench::testing::LoopExt4;
using bench::testing::Mounted;
using pelmora::testing::readFile;
using pelmora::testing::TempDir;

std::string warning(const std::string& fs) {
  return "the test folder is in memory (" + fs + "), so this figure measures memory, not a drive";
}

// Runs "pelmora -json -offline -gpu none -disks none -disk-dir DIR" and checks that each
// storage result carries the warning for fs, and that the report printed it under its
// name. Returns how many storage results there were.
int expectFlagged(const std::string& dir, const std::string& fs, const TempDir& tmp) {
  const std::string out = tmp / "out.json", err = tmp / "err.txt";
  const std::string cmd = "'" + std::string(PELMORA_BINARY) + "' -json -offline -gpu none -disks none -disk-dir '" +
                          dir + "' </dev/null >'" + out + "' 2>'" + err + "'";
  int st = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readFile(err);
  auto run = nlohmann::json::parse(readFile(out), nullptr, false);
  if (run.is_discarded() || !run.contains("results")) {
    ADD_FAILURE() << "no run record: " << readFile(err);
    return 0;
  }
  const std::string report = readFile(err);
  int storage = 0;
  for (const auto& r : run["results"]) {
    const std::string test = r["test"];
    if (!test.starts_with("disk.")) {
      EXPECT_FALSE(r.contains("warnings") && r["warnings"].dump().find("in memory") != std::string::npos) << test;
      continue;
    }
    ++storage;
    auto kept = r.value("warnings", std::vector<std::string>{});
    EXPECT_NE(std::find(kept.begin(), kept.end(), warning(fs)), kept.end()) << test << ": " << r["warnings"].dump();
  }
  // Each under its result's name ("System disk · Sequential read").
  int shown = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("  warning: ") && line.ends_with(": " + warning(fs))) ++shown;
  EXPECT_EQ(shown, storage) << report;
  return storage;
}

TEST(MemoryFolder, EveryStorageFigureOfAFolderInMemoryIsFlagged) {
  if (!bench::testing::isRoot()) GTEST_SKIP() << "mounting tmpfs and ramfs needs root";
  struct Case {
    const char* type;
    int storage;  // results of the folder: ramfs refuses the uncached reads
  } cases[] = {{"tmpfs", 3}, {"ramfs", 1}};
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string dir = tmp / "mem";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Mounted mem;
    ASSERT_TRUE(mem.mount(c.type, dir, c.type)) << c.type;
    EXPECT_EQ(expectFlagged(dir, c.type, tmp), c.storage) << c.type;
  }
}

TEST(MemoryFolder, ALoopDeviceWhoseImageLiesInMemoryIsFlagged) {
  if (!bench::testing::isRoot()) GTEST_SKIP() << "mounting tmpfs and a loop device needs root";
  TempDir tmp;
  const std::string shm = tmp / "shm";
  ASSERT_EQ(::mkdir(shm.c_str(), 0700), 0);
  Mounted mem;
  ASSERT_TRUE(mem.mount("tmpfs", shm, "tmpfs"));
  LoopExt4 disk(shm, off_t{640} << 20);
  if (!disk.why().empty()) GTEST_SKIP() << disk.why();
  EXPECT_EQ(expectFlagged(disk.dir(), "tmpfs", tmp), 3);
}

}  // namespace
}  // namespace pelmora::cli
