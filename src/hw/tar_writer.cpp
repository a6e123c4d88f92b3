#include "hw/tar_writer.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "base/files.hpp"

namespace pelmora::hw {

namespace {

std::string octal(std::size_t width, unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
  return std::string(buf);
}

// One 512-byte header; ustar false gives the GNU form of the long-name records.
std::string header(const std::string& name, char type, unsigned mode, std::size_t size, const std::string& link,
                   bool ustar) {
  std::string h(512, '\0');
  auto put = [&h](std::size_t off, const std::string& v) { h.replace(off, v.size(), v); };
  put(0, name);
  put(100, octal(8, mode));
  put(108, octal(8, 0));
  put(116, octal(8, 0));
  put(124, octal(12, size));
  put(136, octal(12, 0));
  h[156] = type;
  put(157, link);
  if (ustar) {
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    put(265, "root");
    put(297, "root");
  } else {
    put(257, "ustar  ");  // the GNU form, as GNU tar writes its long-name records
  }
  put(148, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, octal(7, sum));
  h[155] = ' ';
  return h;
}

}  // namespace

TarWriter::TarWriter(const std::string& path) : gz_(gzopen(path.c_str(), "wb9")) {}

TarWriter::~TarWriter() {
  if (gz_) gzclose(gz_);
}

bool TarWriter::close() {
  write(std::string(1024, '\0'));  // the end of the archive: two zero blocks
  if (!gz_) return false;
  const int closed = gzclose(gz_);
  gz_ = nullptr;
  return ok_ && closed == Z_OK;
}

void TarWriter::add(const std::string& path, const std::string& name) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    ok_ = false;
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      ok_ = false;
      return;
    }
    target.resize(static_cast<std::size_t>(n));
    entry(name, '2', 0777, "", target);
  } else if (S_ISDIR(st.st_mode)) {
    entry(name + "/", '5', 0755, "", "");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (auto* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) add(path + "/" + n, name + "/" + n);
  } else if (S_ISREG(st.st_mode)) {
    // The whole file, however large: the limit is one short of the most a size can hold.
    auto data = readHead(path, std::numeric_limits<std::size_t>::max() - 1);
    if (!data) ok_ = false;
    entry(name, '0', 0644, data ? *data : std::string(), "");
  }
}

void TarWriter::entry(const std::string& name, char type, unsigned mode, const std::string& data,
                      const std::string& link) {
  if (name.size() > 100) longRecord('L', name);
  if (link.size() > 100) longRecord('K', link);
  write(header(name.substr(0, 100), type, mode, data.size(), link.substr(0, 100), true));
  write(data);
  pad(data.size());
}

void TarWriter::longRecord(char type, const std::string& text) {
  std::string body = text + '\0';
  write(header("././@LongLink", type, 0644, body.size(), "", false));
  write(body);
  pad(body.size());
}

void TarWriter::pad(std::size_t size) {
  if (size % 512) write(std::string(512 - size % 512, '\0'));
}

void TarWriter::write(const std::string& bytes) {
  if (!gz_ || bytes.empty()) return;
  if (gzwrite(gz_, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size())) ok_ = false;
}

}  // namespace pelmora::hw
