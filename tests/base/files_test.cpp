#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/fd.hpp"

using namespace pelmora;

TEST(Files, WriteAllWritesEverythingOrNamesTheFailure) {
  // More than a pipe takes at once is still written whole by a reader draining it.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  std::string big(200000, 'x');
  big.back() = 'y';
  std::string got;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeEnd.reset();
    char buf[65536];
    ssize_t n;
    std::size_t total = 0;
    char last = 0;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) {
      total += static_cast<std::size_t>(n);
      last = buf[n - 1];
    }
    ::_exit(total == 200000 && last == 'y' ? 0 : 1);
  }
  readEnd.reset();
  EXPECT_TRUE(writeAll(writeEnd.get(), big, "pipe"));
  writeEnd.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto st = writeAll(full.get(), "abc", "/dev/full");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write /dev/full: no space left on device");
}

// The folder is private, named with its prefix under the given base, and goes with
// everything in it; a base that cannot hold it gives no folder rather than a throw.
TEST(Files, TempDirIsPrivateAndLeavesNothing) {
  std::string kept;
  {
    pelmora::TempDir outer;
    ASSERT_TRUE(outer.ok());
    pelmora::TempDir inner(outer.path(), "capture.");
    ASSERT_TRUE(inner.ok());
    kept = inner.path();
    EXPECT_EQ(kept.rfind(outer.path() + "/capture.", 0), 0u) << kept;
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::mkdir((inner / "deep").c_str(), 0700);
    std::ofstream(inner / "deep/file") << "x";
  }
  EXPECT_NE(::access(kept.c_str(), F_OK), 0);
  pelmora::TempDir none("/nonexistent/folder");
  EXPECT_FALSE(none.ok());
  EXPECT_TRUE(none.path().empty());
}

// A file within the limit reads whole; a longer one stops one byte past the limit, so
// that the caller can tell it is too long; a missing file or a folder names the failure.
TEST(Files, ReadHeadStopsOneBytePastTheLimit) {
  pelmora::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "text";
  std::string body(70000, 'a');
  body[65536] = 'b';
  std::ofstream(path) << body;
  struct Case {
    std::size_t limit, want;
  } cases[] = {{100000, 70000}, {70000, 70000}, {69999, 70000}, {65536, 65537}, {10, 11}, {0, 1}};
  for (const Case& c : cases) {
    auto got = readHead(path, c.limit);
    ASSERT_TRUE(got) << c.limit;
    EXPECT_EQ(*got, body.substr(0, c.want)) << c.limit;
  }
  auto missing = readHead(dir / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "none") + ": no such file or directory");
  auto folder = readHead(dir.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir.path() + ": is a directory");
}
