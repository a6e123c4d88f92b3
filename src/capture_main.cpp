// pelmora-capture: writes what pelmora reads of this machine into a tarball, so that
// the machine can be looked at (and kept as a test fixture) elsewhere.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "bench/disk.hpp"
#include "hw/record.hpp"

namespace {

using namespace pelmora;

constexpr const char* kUsage = "usage: pelmora-capture [--serials] [OUT.tar.gz]\n";

// A gzip-compressed tar archive (ustar, with GNU long-name records for names and link
// targets beyond 100 bytes), written without a tar program so that the capture works on
// systems that have none or a minimal one. Owners are 0 and times the epoch, so that
// the archive holds nothing of this machine but the captured files.
class TarWriter {
 public:
  explicit TarWriter(const std::string& path) : gz_(gzopen(path.c_str(), "wb9")) {}
  ~TarWriter() {
    if (gz_) gzclose(gz_);
  }
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Writes the end of the archive and closes it: true when every byte reached the file,
  // the compressor's last flush included.
  bool close() {
    write(std::string(1024, '\0'));  // the end of the archive: two zero blocks
    if (!gz_) return false;
    const int closed = gzclose(gz_);
    gz_ = nullptr;
    return ok_ && closed == Z_OK;
  }

  // Adds the entry at path under name, and a folder's contents after it, sorted.
  void add(const std::string& path, const std::string& name) {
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
      std::string data;
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        if (std::ferror(f)) ok_ = false;
        std::fclose(f);
      } else {
        ok_ = false;
      }
      entry(name, '0', 0644, data, "");
    }
  }

 private:
  void entry(const std::string& name, char type, unsigned mode, const std::string& data, const std::string& link) {
    if (name.size() > 100) longRecord('L', name);
    if (link.size() > 100) longRecord('K', link);
    write(header(name.substr(0, 100), type, mode, data.size(), link.substr(0, 100), true));
    write(data);
    pad(data.size());
  }

  void longRecord(char type, const std::string& text) {
    std::string body = text + '\0';
    write(header("././@LongLink", type, 0644, body.size(), "", false));
    write(body);
    pad(body.size());
  }

  static std::string header(const std::string& name, char type, unsigned mode, std::size_t size,
                            const std::string& link, bool ustar) {
    std::string h(512, '\0');
    auto put = [&h](std::size_t off, const std::string& v) { h.replace(off, v.size(), v); };
    auto octal = [](std::size_t width, unsigned long long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
      return std::string(buf);
    };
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

  void pad(std::size_t size) {
    if (size % 512) write(std::string(512 - size % 512, '\0'));
  }

  void write(const std::string& bytes) {
    if (!gz_ || bytes.empty()) return;
    if (gzwrite(gz_, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size())) ok_ = false;
  }

  gzFile gz_;
  bool ok_ = true;
};

int capture(bool serials, const std::string& out) {
  Context ctx = Context::background();
  InterruptGuard interrupts(ctx);
  TempDir work("", "pelmora-capture.");
  if (work.path().empty()) {
    std::perror("pelmora-capture: temporary folder");
    return 1;
  }
  std::string dest = work.path() + "/pelmora-capture";
  HostFs host;
  hw::CaptureSource src{host, hw::hostDiskSystem(), hw::hostPlatform(), hw::realDriveCommands()};
  // The folder a run would test the system disk in, chosen (and made) as a run does.
  auto outcome = hw::captureMachine(ctx, src, bench::DefaultDiskDir(), dest, serials);
  if (!outcome) {
    std::fprintf(stderr, "pelmora-capture: %s\n", printable(outcome.error().text()).c_str());
    return 1;
  }
  TarWriter tar(out);
  tar.add(dest, "pelmora-capture");
  const bool written = tar.close();
  if (!written || ctx.done()) {
    std::fprintf(stderr, "pelmora-capture: %s: %s\n", printable(out).c_str(),
                 ctx.done() ? "interrupted" : "could not be written");
    // A partial tarball goes; a device or pipe the user named stays.
    struct stat st;
    if (::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(out.c_str());
    return 1;
  }
  std::printf("Wrote %s\n", out.c_str());
  if (!outcome->unreadable.empty()) {
    std::fputs(
        "Not readable without root (run with sudo to include them; memory modules and drive\n"
        "counters may be missing from the capture):\n",
        stderr);
    for (const auto& p : outcome->unreadable) std::fprintf(stderr, "  %s\n", printable(p).c_str());
  }
  if (!outcome->admin) std::fputs("Drive power-on counters need root; not captured.\n", stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool serials = false;
  FlagSet flags("", FlagSet::Spelling::Strict, FlagSet::Words::Collect);
  flags.boolVar(&serials, "serials", "include drive serial numbers");
  auto parsed = flags.parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed && *parsed == FlagSet::Outcome::Help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parsed || flags.words().size() > 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return capture(serials, flags.words().empty() ? "pelmora-capture.tar.gz" : flags.words()[0]);
}
