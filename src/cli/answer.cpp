#include "cli/answer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace pelmora::cli {

AnswerReader::AnswerReader(std::istream& in, Context ctx)
    : in_(in), ctx_(std::move(ctx)), raw_(in.rdbuf() == std::cin.rdbuf()) {}

std::optional<std::string> AnswerReader::next() {
  if (!raw_) {
    if (ctx_.done()) return std::nullopt;
    return readAnswer(in_);
  }
  for (;;) {
    if (ctx_.done()) return std::nullopt;
    if (auto nl = typed_.find('\n'); nl != std::string::npos) {
      std::string line = typed_.substr(0, nl);
      typed_.erase(0, nl + 1);
      return toLower(trim(line));
    }
    if (ended_) {
      std::string line = std::move(typed_);
      typed_.clear();
      return toLower(trim(line));
    }
    // Short waits, so that a cancellation is seen promptly.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) ended_ = true;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    typed_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace pelmora::cli
