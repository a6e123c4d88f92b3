// The answers of a run read from standard input: type-ahead is kept from one question
// to the next, and a cancellation (Ctrl+C) ends the wait for a line at once.
#include "cli/answer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

namespace pelmora::cli {
namespace {

// Standard input replaced by a pipe for the life of the object.
class PipedStdin {
 public:
  PipedStdin() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds_[0], STDIN_FILENO);
  }
  ~PipedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void type(const std::string& s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(AnswerReader, KeepsTypeAheadAcrossQuestionsAndReadsTheEndAsEmpty) {
  PipedStdin in;
  in.type("1, 2\n  YES \npartial");
  in.close();
  AnswerReader answers(std::cin, Context::background());
  EXPECT_EQ(answers.next(), "1, 2");
  EXPECT_EQ(answers.next(), "yes");
  EXPECT_EQ(answers.next(), "partial");
  EXPECT_EQ(answers.next(), "");
}

TEST(AnswerReader, CtrlCEndsTheWaitForALine) {
  PipedStdin in;
  in.type("no newline yet");
  Context ctx = Context::background();
  AnswerReader answers(std::cin, ctx);
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  EXPECT_EQ(answers.next(), std::nullopt);
  interrupt.join();
  // Once cancelled, no question is answered any more.
  in.type("\n");
  EXPECT_EQ(answers.next(), std::nullopt);
}

TEST(AnswerReader, OtherStreamsAreReadAsTheyAre) {
  std::istringstream typed("Y\n");
  Context ctx = Context::background();
  AnswerReader answers(typed, ctx);
  EXPECT_EQ(answers.next(), "y");
  EXPECT_EQ(answers.next(), "");
  ctx.cancel();
  EXPECT_EQ(answers.next(), std::nullopt);
}

}  // namespace
}  // namespace pelmora::cli
