// pelmora-capture: writes what pelmora reads of this machine into a tarball, so that
// the machine can be looked at (and kept as a test fixture) elsewhere.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/interrupt.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "bench/disk.hpp"
#include "hw/record.hpp"

namespace {

using namespace pelmora;

constexpr const char* kUsage = "usage: pelmora-capture [--serials] [OUT.tar.gz]\n";

// A temporary folder removed with everything in it when the holder ends.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmora-capture.XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int capture(bool serials, const std::string& out) {
  Context ctx = Context::background();
  InterruptGuard interrupts(ctx);
  TempDir work;
  if (work.path().empty()) {
    std::perror("pelmora-capture: temporary folder");
    return 1;
  }
  std::string dest = work.path() + "/pelmora-capture";
  HostFs host;
  hw::CaptureSource src{host, hw::hostDiskSystem(), hw::hostPlatform(), hw::realDriveCommands()};
  auto outcome = hw::captureMachine(ctx, src, bench::PlannedDiskDir(), dest, serials);
  if (!outcome) {
    std::fprintf(stderr, "pelmora-capture: %s\n", printable(outcome.error().text()).c_str());
    return 1;
  }
  std::string archive = std::filesystem::absolute(out).string();
  auto tar = runProcess(ctx, {.argv = {"tar", "-C", work.path(), "--owner=0", "--group=0", "--numeric-owner", "-czf",
                                       archive, "pelmora-capture"},
                              .onStderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }});
  if (!tar || !tar->ok()) {
    std::fprintf(stderr, "pelmora-capture: tar: %s\n", printable(tar ? tar->describe() : tar.error().text()).c_str());
    ::unlink(archive.c_str());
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
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--serials") {
      serials = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.starts_with("-") || !out.empty()) {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      out = a;
    }
  }
  return capture(serials, out.empty() ? "pelmora-capture.tar.gz" : out);
}
