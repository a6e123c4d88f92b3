#include "base/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
