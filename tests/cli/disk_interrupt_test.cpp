// The built program, interrupted or killed while its disk test file is open: the file
// must not survive either way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;
using pelmora::testing::TempDir;

namespace pelmora::cli {
namespace {

namespace fs = std::filesystem;

// A folder that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".pelmora-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Whether process pid, or a process it started (the program measures in a child of
// the process the user started), has a descriptor open on a test file in dir whose name
// is already gone. The program removes the name right after creating the file; a kill
// in the instant between the two calls is beyond any program's reach, so the signal is
// sent only once the descriptor shows the file nameless.
bool holdsTestFile(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  const std::string prefix = (dir / ".pelmora-").string();
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (target.rfind(prefix, 0) == 0 && target.ends_with(" (deleted)")) return true;
  }
  std::istringstream children(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child; children >> child;)
    if (holdsTestFile(child, dir)) return true;
  return false;
}

TEST(DiskInterrupt, NoTestFileSurvivesAnInterruptOrAKill) {
  struct Case {
    const char* name;
    int sig;
  };
  for (const Case& c : {Case{"Ctrl+C", SIGINT}, Case{"kill", SIGKILL}}) {
    TempDir tmp("", "pelmora-interrupt-test-");
    const fs::path dir = tmp.path();
    const fs::path diskDir = dir / "disk";
    fs::create_directory(diskDir);

    testing::Child child({PELMORA_BINARY, "-offline", "-gpu", "none", "-disks", "none", "-disk-dir", diskDir.string()},
                         dir / "out", dir / "err");
    ASSERT_TRUE(child.started()) << c.name;

    // The processor and memory tests come first; wait until the write test has its file.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!seen && std::chrono::steady_clock::now() < until && child.running()) {
      seen = holdsTestFile(child.pid(), diskDir);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int status = child.wait(child.running() ? (seen ? c.sig : SIGKILL) : 0);
    EXPECT_TRUE(seen) << c.name << ": the run never opened a test file; its output:\n"
                      << readFile(dir / "out") << readFile(dir / "err");
    if (seen && c.sig == SIGINT) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.name << " status " << status;
      EXPECT_NE(readFile(dir / "out").find("\nCancelled.\n"), std::string::npos) << readFile(dir / "out");
    }
    if (seen && c.sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
    }
    EXPECT_TRUE(leftovers(diskDir).empty()) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::cli
