// A child that stops reading its input early must not take the caller down with SIGPIPE.
#include <gtest/gtest.h>

#include <string>

#include "base/process.hpp"

using namespace pelmora;

TEST(ProcessInput, ChildClosingItsInputEarlyIsNotFatal) {
  // More than a pipe holds, so the write is still going on when the child closes.
  std::string big(4 << 20, 'x');
  auto r = runProcess(Context::background(), {{"/bin/sh", "-c", "exec 0<&-; sleep 0.2; exit 4"}, big, nullptr});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 4);
}

TEST(ProcessInput, ChildExitingBeforeReadingIsNotFatal) {
  std::string big(4 << 20, 'x');
  auto r = runProcess(Context::background(), {{"/bin/sh", "-c", "exit 5"}, big, nullptr});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 5);
}
