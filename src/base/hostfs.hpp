// The filesystem root through which every kernel path is read (/proc, /sys, /dev,
// /run/udev, /usr/share). The program uses "/"; tests point it at a fixture folder.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// Hears every question asked of a HostFs, for a capture of exactly what was read. A
// lookup is an exists, isDir or resolve question; a read also hands over its answer.
class HostFsRecorder {
 public:
  virtual ~HostFsRecorder() = default;
  virtual void onRead(std::string_view hostPath, const std::optional<std::string>& answer) = 0;
  virtual void onReadLink(std::string_view hostPath) = 0;
  virtual void onList(std::string_view hostPath) = 0;
  virtual void onLookup(std::string_view hostPath) = 0;
};

class HostFs {
 public:
  explicit HostFs(std::string root = "/");

  // The same tree, with every question also told to recorder (which must outlive it).
  HostFs recording(HostFsRecorder& recorder) const;

  const std::string& root() const { return root_; }
  bool isHost() const { return root_ == "/"; }

  // The real path of a host path: root + p, without resolving links.
  std::string real(std::string_view hostPath) const;

  // The whole file, up to max bytes; none when it cannot be opened or read.
  std::optional<std::string> read(std::string_view hostPath, std::size_t max = 1 << 20) const;

  // The target text of a symbolic link; none when p is not a link.
  std::optional<std::string> readLink(std::string_view hostPath) const;

  // Entry names of a folder, sorted, without "." and ".."; empty when unreadable.
  std::vector<std::string> list(std::string_view hostPath) const;

  bool exists(std::string_view hostPath) const;
  bool isDir(std::string_view hostPath) const;

  // The host path with every symbolic link resolved; absolute link targets are taken
  // inside the root, and ".." never climbs above it. None when a component is missing
  // or links loop.
  std::optional<std::string> resolve(std::string_view hostPath) const;
  // The same walk, calling onLink(link, target) for each symbolic link met: link is its
  // host path with the folders above it already resolved, target its text. Not recorded.
  std::optional<std::string> resolve(std::string_view hostPath,
                                     const std::function<void(const std::string&, const std::string&)>& onLink) const;

 private:
  // The real path to open: on the host the path itself; under a fixture root the
  // path with links resolved inside the root, so no link leads out of it.
  std::optional<std::string> locate(std::string_view hostPath) const;
  // The unrecorded forms of read and readLink.
  std::optional<std::string> readAt(std::string_view hostPath, std::size_t max) const;
  std::optional<std::string> readLinkAt(std::string_view hostPath) const;
  std::string root_;  // without a trailing slash, except for "/"
  HostFsRecorder* recorder_ = nullptr;
};

// Lexical clean of an absolute path: collapses "//", "." and "..", never above "/".
std::string cleanPath(std::string_view p);

}  // namespace pelmora
