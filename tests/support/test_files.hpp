// Files for the tests: a temporary folder removed with everything in it, and a whole
// file read into a string.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace pelmora::testing {

// A fresh folder under base (the system's temporary folder when empty), removed with
// everything in it when the object goes. ok() tells whether it could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "") {
    std::string tmpl =
        (base.empty() ? std::filesystem::temp_directory_path().string() : base) + "/pelmora-test-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pelmora::testing
