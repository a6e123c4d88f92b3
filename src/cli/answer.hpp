// Answers typed on standard input, read the same way by every question of a run.
#pragma once

#include <istream>
#include <string>

#include "base/text.hpp"

namespace pelmora::cli {

// One line, trimmed of white space and lower-cased; end of input reads as an empty
// answer. The stream's buffer is shared by all questions, so nothing typed ahead is lost.
inline std::string readAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  return toLower(trim(line));
}

}  // namespace pelmora::cli
