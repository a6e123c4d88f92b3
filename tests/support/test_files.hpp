// Files for the tests: the temporary folder the program uses, and a whole file read into
// a string.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/files.hpp"

namespace pelmora::testing {

using pelmora::TempDir;

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pelmora::testing
