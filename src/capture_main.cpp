// pelmora-capture: writes what pelmora reads of this machine into a tarball, so that
// the machine can be looked at (and kept as a test fixture) elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "bench/disk.hpp"
#include "hw/record.hpp"
#include "hw/tar_writer.hpp"

namespace {

using namespace pelmora;

constexpr const char* kUsage = "usage: pelmora-capture [--serials] [OUT.tar.gz]\n";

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
  hw::TarWriter tar(out);
  tar.add(dest, "pelmora-capture");
  const bool written = tar.close();
  if (!written || ctx.done()) {
    std::fprintf(stderr, "pelmora-capture: %s: %s\n", printable(out).c_str(),
                 ctx.done() ? "interrupted" : "could not be written");
    // A partial tarball goes; a device or pipe the user named stays, and so does a file
    // that could not be opened, which holds nothing of ours.
    struct stat st;
    if (tar.opened() && ::lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(out.c_str());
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
