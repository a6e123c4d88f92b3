// Helpers for the storage tests: private folders, root-only mounts and loop devices,
// all undone when the helper goes away.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstring>
#include <cerrno>
#include <string>
#include <vector>

#include "child.hpp"
#include "test_files.hpp"

namespace pelmora::bench::testing {

namespace fs = std::filesystem;
using pelmora::testing::TempDir;

// Names in dir that start with ".pelmora-".
inline std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".pelmora-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Runs a command without a shell; its standard output, or nothing when it fails.
inline bool runCommand(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "2>/dev/null";
  auto r = pelmora::testing::runShell(cmd);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  if (output) *output = r.out;
  return r.status == 0;
}

inline bool isRoot() { return ::geteuid() == 0; }

// A file of the given size (sparse).
inline bool makeFile(const std::string& path, off_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.close();
  return ::truncate(path.c_str(), size) == 0;
}

// A loop block device over a backing file, detached on destruction.
class LoopDevice {
 public:
  LoopDevice(const std::string& backing, std::string* why) {
    if (!isRoot()) {
      *why = "needs root to attach a loop device";
      return;
    }
    std::string out;
    if (!runCommand({"losetup", "--find", "--show", backing}, &out) || out.rfind("/dev/", 0) != 0) {
      *why = "losetup is unavailable or no loop device could be attached";
      return;
    }
    path_ = out;
  }
  ~LoopDevice() {
    if (!path_.empty()) runCommand({"losetup", "--detach", path_});
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// A file system mounted on a folder, unmounted on destruction.
class Mounted {
 public:
  Mounted() = default;
  ~Mounted() {
    if (!point_.empty()) ::umount2(point_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool mount(const std::string& source, const std::string& point, const std::string& type,
             const std::string& options = "") {
    if (::mount(source.c_str(), point.c_str(), type.c_str(), 0, options.empty() ? nullptr : options.c_str()) != 0)
      return false;
    point_ = point;
    return true;
  }

 private:
  std::string point_;
};

// A fresh ext4 file system of the given size on a loop device, mounted on base/mnt and
// undone on destruction. why() says what was missing when it could not be made.
class LoopExt4 {
 public:
  LoopExt4(const std::string& base, off_t size) : dir_(base + "/mnt") {
    const std::string image = base + "/fs.img";
    if (!isRoot()) {
      why_ = "loop-mounting a file system image needs root";
    } else if (!makeFile(image, size) || ::mkdir(dir_.c_str(), 0700) != 0) {
      why_ = "cannot make the image or its mount point";
    } else if (!runCommand({"mkfs.ext4", "-q", "-F", image})) {
      why_ = "mkfs.ext4 is unavailable";
    } else if (loop_.emplace(image, &why_); !loop_->ok()) {
    } else if (!mnt_.mount(loop_->path(), dir_, "ext4")) {
      why_ = std::string("cannot mount ext4: ") + std::strerror(errno);
    }
  }
  const std::string& dir() const { return dir_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_, why_;
  std::optional<LoopDevice> loop_;
  Mounted mnt_;  // unmounted before the loop device is detached
};

}  // namespace pelmora::bench::testing
