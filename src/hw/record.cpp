#include "hw/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "hw/inventory.hpp"
#include "hw/machine.hpp"
#include "hw/memory.hpp"

namespace pelmora::hw {

Result<DiskSystem::Status> RecordingDiskSystem::stat(const std::string& path) const {
  auto r = real_.stat(path);
  if (r) table_.stats[path] = *r;
  return r;
}

Result<DiskSystem::Space> RecordingDiskSystem::statfs(const std::string& path) const {
  auto r = real_.statfs(path);
  if (r) table_.spaces[path] = *r;
  return r;
}

Result<std::string> RecordingDiskSystem::command(const std::vector<std::string>& argv) const {
  auto r = real_.command(argv);
  if (r) table_.outputs[TableDiskSystem::line(argv)] = *r;
  return r;
}

DriveCommands recordingDriveCommands(const DriveCommands& real, CaptureFacts& facts) {
  return DriveCommands{[&real, &facts] { return facts.admin = real.isAdmin(); },
                       [&real, &facts](const std::string& node) {
                         auto page = real.nvmeHealthLog(node);
                         if (auto h = page ? nvmeLogHours(*page) : std::nullopt) facts.powerOnHours[node] = *h;
                         return page;
                       },
                       [&real, &facts](const std::string& node) {
                         auto data = real.ataSmartData(node);
                         if (auto h = data ? smartAttribute9(*data) : std::nullopt) facts.powerOnHours[node] = *h;
                         return data;
                       }};
}

std::string Placeholders::of(const std::string& value) {
  auto [it, fresh] = seen_.emplace(value, static_cast<int>(seen_.size()) + 1);
  return format("redacted-%d", it->second);
}

std::string Placeholders::udevRecord(std::string_view text) {
  std::string out;
  auto lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the last newline
  for (std::string_view line : lines) {
    if (line.starts_with("S:")) continue;
    std::string kept(line);
    auto eq = line.find('=');
    if (line.starts_with("E:") && eq != std::string_view::npos && eq + 1 < line.size()) {
      std::string_view key = line.substr(0, eq);
      for (std::string_view secret : {"SERIAL", "UUID", "WWN", "ASSET_TAG", "LABEL"}) {
        if (key.find(secret) == std::string_view::npos) continue;
        kept = std::string(key) + "=" + of(std::string(line.substr(eq + 1)));
        break;
      }
    }
    out += kept + "\n";
  }
  return out;
}

namespace {

// The host trees whose file contents a capture may carry.
bool systemTree(std::string_view p) {
  for (std::string_view top : {"/sys/", "/proc/", "/run/udev/", "/etc/", "/usr/share/"})
    if (p.starts_with(top)) return true;
  return p == "/usr/lib/os-release";
}

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

// Builds the captured tree: each question asked of the source is asked again, on the
// source without recording, and what it met (links on the way, the folder or file at
// the end) is made under root.
class TreeWriter {
 public:
  TreeWriter(const HostFs& src, std::string root, bool serials)
      : src_(src), root_(std::move(root)), serials_(serials) {}

  Status replay(const FsRecording::Question& q, std::vector<std::string>& unreadable) {
    using Kind = FsRecording::Kind;
    switch (q.kind) {
      case Kind::read: {
        auto at = walk(q.path);
        if (!at) return {};
        if (!q.answer) {
          struct stat st;
          if (::stat(src_.real(*at).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
              ::access(src_.real(*at).c_str(), R_OK) != 0)
            if (std::find(unreadable.begin(), unreadable.end(), q.path) == unreadable.end())
              unreadable.push_back(q.path);
          return {};
        }
        if (!systemTree(*at)) return {};
        return writeFile(*at, redacted(q.path, *at, *q.answer));
      }
      case Kind::readLink: {
        auto dir = walk(parentOf(cleanPath(q.path)));
        if (!dir) return {};
        std::string link = (*dir == "/" ? "" : *dir) + "/" + baseName(cleanPath(q.path));
        if (auto target = src_.readLink(link)) return makeLink(link, *target);
        return {};
      }
      case Kind::list: {
        auto dir = walk(q.path);
        if (!dir || !src_.isDir(*dir)) return {};
        if (auto st = makeDir(*dir); !st) return st;
        for (const auto& e : src_.list(*dir))
          if (auto st = mirror((*dir == "/" ? "" : *dir) + "/" + e); !st) return st;
        return {};
      }
      case Kind::lookup: {
        auto at = walk(q.path);
        if (!at) return {};
        return mirror(*at);
      }
    }
    return {};
  }

 private:
  static std::string baseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }

  // The resolved path of p on the source, with every link met made in the capture.
  std::optional<std::string> walk(const std::string& p) {
    Status made;
    auto at = src_.resolve(p, [&](const std::string& link, const std::string& target) {
      if (made) made = makeLink(link, target);
    });
    if (!made) return std::nullopt;
    return at;
  }

  std::string inRoot(const std::string& hostPath) const { return hostPath == "/" ? root_ : root_ + hostPath; }

  Status makeDir(const std::string& hostPath) {
    if (!mkdirAll(inRoot(hostPath))) return fail(sysError("mkdir", inRoot(hostPath), errno));
    return {};
  }

  Status makeLink(const std::string& hostPath, const std::string& target) {
    if (auto st = makeDir(parentOf(hostPath)); !st) return st;
    struct stat st;
    std::string at = inRoot(hostPath);
    if (::lstat(at.c_str(), &st) == 0) return {};
    if (::symlink(target.c_str(), at.c_str()) != 0) return fail(sysError("symlink", at, errno));
    return {};
  }

  // One entry as it is on the source, without its contents: a link with its target, a
  // folder, or an empty file (kept when a read already wrote it).
  Status mirror(const std::string& hostPath) {
    struct stat st;
    if (::lstat(src_.real(hostPath).c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      if (auto target = src_.readLink(hostPath)) return makeLink(hostPath, *target);
      return {};
    }
    if (S_ISDIR(st.st_mode)) return makeDir(hostPath);
    if (auto made = makeDir(parentOf(hostPath)); !made) return made;
    std::string at = inRoot(hostPath);
    Fd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(sysError("create", at, errno));
    return {};
  }

  Status writeFile(const std::string& hostPath, const std::string& bytes) {
    if (auto st = makeDir(parentOf(hostPath)); !st) return st;
    std::string at = inRoot(hostPath);
    Fd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(sysError("create", at, errno));
    return writeAll(fd.get(), bytes, at);
  }

  // The file as the capture keeps it: identifying values replaced unless serials.
  std::string redacted(const std::string& asked, const std::string& at, std::string bytes) {
    if (serials_) return bytes;
    if (at.starts_with("/run/udev/data/")) return placeholders_.udevRecord(bytes);
    if (at == "/sys/firmware/dmi/tables/DMI") {
      blankSMBIOSSerials(bytes);
      return bytes;
    }
    for (const char* driver : spdDrivers())
      if (asked.starts_with(std::string("/sys/bus/i2c/drivers/") + driver + "/") && asked.ends_with("/eeprom"))
        blankSPDSerial(bytes);
    return bytes;
  }

  const HostFs& src_;
  std::string root_;
  bool serials_;
  Placeholders placeholders_;
};

Status writeText(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fail(sysError("create", path, errno));
  return writeAll(fd.get(), text, path);
}

}  // namespace

Result<CaptureOutcome> captureMachine(const Context& ctx, const CaptureSource& src, const std::string& folder,
                                      const std::string& dir, bool serials) {
  FsRecording asked;
  HostFs fs = src.fs.recording(asked);
  CaptureFacts facts;
  facts.folder = folder;
  RecordingDiskSystem sys(src.sys, facts.disks);
  RecordingPlatform platform(src.platform, facts.platform);
  DriveCommands commands = recordingDriveCommands(src.commands, facts);

  result::Machine machine = Detect(ctx, folder, fs, platform, sys);
  Inventory(ctx, {fs, sys}, machine, commands);
  // The run asks it to tell whether the counters could have been read.
  commands.isAdmin();

  std::string root = dir + "/root";
  if (!mkdirAll(root)) return fail(sysError("mkdir", root, errno));
  TreeWriter tree(src.fs, root, serials);
  CaptureOutcome out;
  out.admin = facts.admin;
  for (const auto& q : asked.questions)
    if (auto st = tree.replay(q, out.unreadable); !st) return fail(st.error());
  if (auto st = writeText(dir + "/facts.json", writeFacts(facts)); !st) return fail(st.error());
  return out;
}

}  // namespace pelmora::hw
