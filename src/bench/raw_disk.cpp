#include "bench/raw_disk.hpp"

#include "bench/disk.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/chacha8.hpp"
#include "base/text.hpp"

namespace pelmora::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

// A generator seeded from the kernel's random source, different on every run.
ChaCha8 unseededGenerator() {
  std::array<std::uint8_t, 32> seed{};
  std::size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without getrandom the clock still makes every run differ.
      auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
      for (int i = 0; i < 8; ++i) seed[static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(t >> (8 * i));
      break;
    }
  }
  return ChaCha8(seed);
}

// Whether the device open on fd went away (unplugged, or its medium pulled): the
// kernel then gives it no size, or its node names another device or none.
bool deviceGone(int fd, const std::string& path) {
  std::uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || size == 0) return true;
  struct stat open{}, now{};
  if (::fstat(fd, &open) != 0) return true;
  return ::stat(path.c_str(), &now) != 0 || now.st_rdev != open.st_rdev;
}

// The error of a failed direct read: "read PATH: device removed" when the device went
// away meanwhile, the read's own error otherwise.
Error rawReadError(int fd, const std::string& path, int err) {
  if (deviceGone(fd, path)) return Error(format("read %s: device removed", path.c_str()));
  return readError(path, err);
}

}  // namespace

Result<RawPlan> planRawReads(std::uint64_t bytes, const DriveClass& kind) {
  const std::uint64_t mib = bytes / kMiB;
  if (mib < 3) return fail("device is too small");
  RawPlan p;
  p.third = mib / 3;
  p.count = p.third < kind.readCapMiB ? p.third : kind.readCapMiB;
  return p;
}

Result<Fd> openCheckedDevice(const std::string& path, const OpenFunc& open) {
  struct stat before{};
  if (::stat(path.c_str(), &before) != 0) return fail(format("stat %s: %s", path.c_str(), errnoText(errno).c_str()));
  if (!S_ISBLK(before.st_mode) && !S_ISCHR(before.st_mode)) return fail("expected a device node");
  auto fd = open(path);
  if (!fd) return fd;
  struct stat after{};
  if (::fstat(fd->get(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return fail("device changed while opening");  // fd closes on return
  return fd;
}

Result<Fd> openRawDisk(const std::string& path) { return openCheckedDevice(path, openUncached); }

namespace {

// One drive's open device and what both of its tests share.
struct RawSession {
  const Context& ctx;
  const Options& opt;
  int device;
  const std::string& path;
  std::uint64_t bytes;
  const DriveClass& kind;
  const DiskCalls& calls;
  int fd = -1;
  std::optional<std::string> diskStat;  // the disk's counters, for the interference check
  AlignedBuf buffer;

  // Announces the test "<prefix>.raw.<name>/v1" and returns its row.
  Result<const result::TestInfo*> announce(const char* name) const {
    return opt.progress(format("%.*s.raw.%s/v1", static_cast<int>(kind.prefix.size()), kind.prefix.data(), name));
  }

  // The result of one test, named after the drive, with what its checks found.
  result::Result finish(std::vector<double> samples, Clock::time_point start, const result::TestInfo& row,
                        const InterferenceWatch& watch, std::vector<std::string> more = {}) const {
    result::Result r = SampleSet{std::move(samples), 1, Clock::now() - start}.result(row);
    r.Device = device;
    std::vector<std::string> found = watch.findings();
    found.insert(found.end(), more.begin(), more.end());
    opt.keepWarnings(r, std::move(found));
    return r;
  }
};

// Sequential read: `count` MiB from the start of each third, each pass stopping after
// a whole block once the drive class's pass limit has passed.
Result<result::Result> rawSequential(RawSession& s, const RawPlan& plan) {
  auto rowFound = s.announce("seqread");
  if (!rowFound) return std::unexpected(rowFound.error());
  unsigned char* const buf = s.buffer.data();
  std::vector<double> samples;
  samples.reserve(3);
  std::uint64_t total = 0, least = 0;  // MiB read in all passes, and in the shortest
  InterferenceWatch watch(s.opt.Host, TestKind::storage, 1, s.diskStat);
  auto start = Clock::now();
  for (std::uint64_t k = 0; k < 3; ++k) {
    auto passStart = Clock::now();
    const auto deadline = passStart + s.kind.passLimit;
    if (s.opt.Meter) s.opt.Meter->begin(passStart);
    std::uint64_t l = 0;
    std::optional<Error> failed;
    while (l < plan.count) {
      if (auto e = s.ctx.err()) {
        failed = *e;
        break;
      }
      int err = readBlock(s.calls, s.fd, buf, kBlock, static_cast<off_t>((plan.third * k + l) * kMiB));
      if (err != 0) {
        failed = rawReadError(s.fd, s.path, err);
        break;
      }
      ++l;
      if (s.opt.Meter) s.opt.Meter->moved(l * kMiB);
      if (l < plan.count && Clock::now() >= deadline) break;
    }
    // A pass that failed or was cancelled ends on the meter too.
    if (s.opt.Meter) s.opt.Meter->end();
    if (failed) return std::unexpected(*failed);
    samples.push_back(mibPerSec(l * kMiB, Clock::now() - passStart));
    least = k == 0 || l < least ? l : least;
    total += l;
    s.opt.sampled(samples.back());
  }
  watch.stop(total * kMiB);
  std::vector<std::string> slow;
  if (least < plan.count) slow.push_back(slowDriveWarning(s.kind.passLimit, least * kMiB, plan.count * kMiB));
  return s.finish(std::move(samples), start, **rowFound, watch, std::move(slow));
}

// Random read: exactly three samples of at least 750 ms and one read each.
Result<result::Result> rawRandom(RawSession& s) {
  auto rowFound = s.announce("rand4k");
  if (!rowFound) return std::unexpected(rowFound.error());
  unsigned char* const buf = s.buffer.data();
  ChaCha8 gen = unseededGenerator();
  const std::uint64_t blocks = s.bytes / kSmallBlock;
  std::vector<double> samples;
  samples.reserve(3);
  std::uint64_t reads = 0;  // over all samples, for the interference check
  InterferenceWatch watch(s.opt.Host, TestKind::storage, 1, s.diskStat);
  auto start = Clock::now();
  for (int n = 0; n < 3; ++n) {
    const auto t0 = Clock::now();
    std::uint64_t count = 0;
    while (count == 0 || Clock::now() - t0 < std::chrono::milliseconds(750)) {
      if (auto e = s.ctx.err()) return std::unexpected(*e);
      const off_t off = static_cast<off_t>(gen.bounded(blocks) * kSmallBlock);
      int err = readBlock(s.calls, s.fd, buf, kSmallBlock, off);
      if (err != 0) return std::unexpected(rawReadError(s.fd, s.path, err));
      ++count;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    samples.push_back(static_cast<double>(count) / (secs < 1e-9 ? 1e-9 : secs));
    s.opt.sampled(samples.back());
    reads += count;
  }
  watch.stop(reads * kSmallBlock);
  return s.finish(std::move(samples), start, **rowFound, watch);
}

}  // namespace

BenchOutcome readDrive(const Context& ctx, int device, const std::string& path, std::uint64_t bytes,
                       const DriveClass& kind, const Options& opt, const OpenFunc& open, const DiskCalls& calls) {
  BenchOutcome out;
  auto dev = open ? open(path) : openRawDisk(path);
  if (!dev) {
    out.error = dev.error();
    return out;
  }
  auto plan = planRawReads(bytes, kind);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  RawSession s{ctx, opt, device, path, bytes, kind, calls};
  s.fd = dev->get();
  if (struct stat st{}; opt.Host && ::fstat(s.fd, &st) == 0)
    s.diskStat = diskStatFile(*opt.Host, ::major(st.st_rdev), ::minor(st.st_rdev));

  auto seq = rawSequential(s, *plan);
  if (!seq) {
    out.error = seq.error();
    return out;
  }
  out.results.push_back(std::move(*seq));
  auto rnd = rawRandom(s);
  if (!rnd) {
    out.error = rnd.error();
    return out;
  }
  out.results.push_back(std::move(*rnd));
  return out;
}

std::vector<result::Result> ReadDrives(const Context& ctx, const std::vector<RawDrive>& drives, const Options& opt) {
  std::vector<result::Result> all;
  for (const RawDrive& d : drives) {
    if (ctx.done()) break;
    BenchOutcome out = readDrive(ctx, d.Device, d.Path, d.Bytes, driveClass(d.USB), opt);
    for (result::Result& r : out.results) all.push_back(std::move(r));
    if (out.error && !ctx.done()) {
      // The label says "disk" for internal and USB drives alike.
      const std::string label = driveLabel(opt, "disk", d.Device, driveClass(d.USB).prefix);
      const char* what = out.results.empty() ? "direct read unavailable" : "direct random read failed";
      opt.warn(format("%s: %s: %s", label.c_str(), what, out.error->text().c_str()));
    }
  }
  return all;
}

}  // namespace pelmora::bench
