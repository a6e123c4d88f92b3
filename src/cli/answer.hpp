// Answers typed on standard input, read the same way by every question of a run.
#pragma once

#include <istream>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/text.hpp"

namespace pelmora::cli {

// One line, trimmed of white space and lower-cased; end of input reads as an empty
// answer. The stream's buffer is shared by all questions, so nothing typed ahead is lost.
inline std::string readAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  return toLower(trim(line));
}

// The answers of one run, read one line at a time. On the program's standard input the
// wait for a line ends when ctx is cancelled (Ctrl+C at a question), which a blocking
// read would not notice; other streams are read as they are.
class AnswerReader {
 public:
  AnswerReader(std::istream& in, Context ctx);

  // The next answer as readAnswer gives it, or none when ctx was cancelled first.
  std::optional<std::string> next();

 private:
  std::istream& in_;
  Context ctx_;
  bool raw_;           // in is standard input: read its descriptor directly
  std::string typed_;  // read from the descriptor, not yet answered
  bool ended_ = false;
};

}  // namespace pelmora::cli
