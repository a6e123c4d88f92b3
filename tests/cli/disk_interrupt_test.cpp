// The built program, interrupted or killed while its disk test file is open: the file
// must not survive either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.hpp"

using pelmora::testing::readFile;

extern char** environ;

namespace pelmora::cli {
namespace {

namespace fs = std::filesystem;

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
    char tmpl[] = "/tmp/pelmora-interrupt-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path diskDir = dir / "disk";
    fs::create_directory(diskDir);

    std::vector<std::string> args = {PELMORA_BINARY, "-offline", "-gpu",      "none",
                                     "-disks",       "none",     "-disk-dir", diskDir.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << c.name;

    // The processor and memory tests come first; wait until the write test has its file.
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!seen && std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      seen = holdsTestFile(pid, diskDir);
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    if (pid > 0) {
      ::kill(pid, seen ? c.sig : SIGKILL);
      ::waitpid(pid, &status, 0);
    }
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
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace pelmora::cli
