#include "base/hostfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.hpp"

namespace pelmora {

namespace {
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

std::string cleanPath(std::string_view p) {
  std::vector<std::string> parts;
  for (auto& c : components(p)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out;
  for (auto& c : parts) out.append("/").append(c);
  return out.empty() ? "/" : out;
}

HostFs::HostFs(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty()) root_.push_back('/');
}

HostFs HostFs::recording(HostFsRecorder& recorder) const {
  HostFs out = *this;
  out.recorder_ = &recorder;
  return out;
}

std::string HostFs::real(std::string_view hostPath) const {
  std::string p = cleanPath(hostPath);
  if (root_ == "/") return p;
  if (p == "/") return root_;
  std::string out = root_;
  return out.append(p);
}

std::optional<std::string> HostFs::locate(std::string_view hostPath) const {
  if (isHost()) return cleanPath(hostPath);
  auto r = resolve(hostPath, nullptr);
  if (!r) return std::nullopt;
  return real(*r);
}

std::optional<std::string> HostFs::read(std::string_view hostPath, std::size_t max) const {
  auto answer = readAt(hostPath, max);
  if (recorder_) recorder_->onRead(hostPath, answer);
  return answer;
}

std::optional<std::string> HostFs::readAt(std::string_view hostPath, std::size_t max) const {
  auto path = locate(hostPath);
  if (!path) return std::nullopt;
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string buf;
  buf.resize(std::min<std::size_t>(max, 1 << 16));
  std::size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      if (buf.size() >= max) break;
      buf.resize(std::min(max, buf.size() * 2));
    }
    ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buf.resize(used);
  return buf;
}

std::optional<std::string> HostFs::readLink(std::string_view hostPath) const {
  if (recorder_) recorder_->onReadLink(hostPath);
  return readLinkAt(hostPath);
}

std::optional<std::string> HostFs::readLinkAt(std::string_view hostPath) const {
  std::string p = cleanPath(hostPath);
  auto slash = p.rfind('/');
  auto dir = locate(p.substr(0, slash == 0 ? 1 : slash));
  if (!dir) return std::nullopt;
  std::string path = *dir == "/" ? std::string() : *dir;
  path.append(p, slash);
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> HostFs::list(std::string_view hostPath) const {
  if (recorder_) recorder_->onList(hostPath);
  std::vector<std::string> out;
  auto path = locate(hostPath);
  if (!path) return out;
  DIR* d = ::opendir(path->c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool HostFs::exists(std::string_view hostPath) const {
  if (recorder_) recorder_->onLookup(hostPath);
  struct stat st;
  auto path = locate(hostPath);
  return path && ::stat(path->c_str(), &st) == 0;
}

bool HostFs::isDir(std::string_view hostPath) const {
  if (recorder_) recorder_->onLookup(hostPath);
  struct stat st;
  auto path = locate(hostPath);
  return path && ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> HostFs::resolve(std::string_view hostPath) const {
  if (recorder_) recorder_->onLookup(hostPath);
  return resolve(hostPath, nullptr);
}

std::optional<std::string> HostFs::resolve(
    std::string_view hostPath, const std::function<void(const std::string&, const std::string&)>& onLink) const {
  auto todo = components(hostPath);
  std::reverse(todo.begin(), todo.end());  // a stack: next component at the back
  std::string done;                        // resolved so far, "" meaning "/"
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      auto slash = done.rfind('/');
      done = slash == std::string::npos ? "" : done.substr(0, slash);
      continue;
    }
    std::string next = done;
    next.append("/").append(c);
    struct stat st;
    if (::lstat(real(next).c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > 40) return std::nullopt;
    auto target = readLinkAt(next);
    if (!target) return std::nullopt;
    if (onLink) onLink(next, *target);
    auto parts = components(*target);
    if (!target->empty() && target->front() == '/') done.clear();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return done.empty() ? "/" : done;
}

}  // namespace pelmora
