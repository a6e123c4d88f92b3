// Small file-system helpers shared by the storage tests and the run's own files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelmora {

// Creates every missing folder of path with mode 0700. True when path is a folder
// afterwards (also when it already was one).
bool mkdirAll(const std::string& path);

// The error of a failed system call on a path: "<op> <path>: <errnoText(err)>".
Error sysError(const char* op, const std::string& path, int err);

// Writes all of data to fd, going on after short writes and interruptions; a failure is
// "write <path>: ...".
Status writeAll(int fd, std::string_view data, const std::string& path);

// The start of the file at path, up to limit + 1 bytes, so that a caller can tell a file
// larger than limit; a failure is "open <path>: ..." or "read <path>: ..." (a folder
// reads as "is a directory").
Result<std::string> readHead(const std::string& path, std::size_t limit);

// A fresh folder, mode 0700, named prefix plus six random characters under base ($TMPDIR,
// else /tmp, when base is empty), removed with everything in it when the object goes.
// ok() tells whether it could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "", std::string_view prefix = "pelmora-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

}  // namespace pelmora
