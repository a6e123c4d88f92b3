#include "bench/raw_disk.hpp"

#include "bench/disk.hpp"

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

}  // namespace

Result<RawPlan> planRawReads(std::uint64_t bytes, bool usb) {
  const std::uint64_t mib = bytes / kMiB;
  if (mib < 3) return fail("device is too small");
  RawPlan p;
  p.third = mib / 3;
  const std::uint64_t cap = usb ? 64 : 128;
  p.count = p.third < cap ? p.third : cap;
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

BenchOutcome readDrive(const Context& ctx, int device, const std::string& path, std::uint64_t bytes, bool usb,
                       const Options& opt, const OpenFunc& open) {
  BenchOutcome out;
  auto dev = open ? open(path) : openRawDisk(path);
  if (!dev) {
    out.error = dev.error();
    return out;
  }
  auto plan = planRawReads(bytes, usb);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  const int fd = dev->get();
  std::optional<std::string> diskStat;
  if (struct stat st{}; opt.Host && ::fstat(fd, &st) == 0)
    diskStat = diskStatFile(*opt.Host, ::major(st.st_rdev), ::minor(st.st_rdev));
  AlignedBuf buffer;
  unsigned char* const buf = buffer.data();
  const char* prefix = usb ? "usb" : "disk";

  // Sequential read: the start of each third.
  auto seqRowFound = opt.progress(format("%s.raw.seqread/v1", prefix));
  if (!seqRowFound) {
    out.error = seqRowFound.error();
    return out;
  }
  const result::TestInfo& seqRow = **seqRowFound;
  std::vector<double> samples;
  samples.reserve(3);
  InterferenceWatch seqWatch(opt.Host, TestKind::storage, 1, diskStat);
  auto start = Clock::now();
  for (std::uint64_t k = 0; k < 3; ++k) {
    auto passStart = Clock::now();
    for (std::uint64_t l = 0; l < plan->count; ++l) {
      if (auto e = ctx.err()) {
        out.error = *e;
        return out;
      }
      int err = readBlock(DiskCalls{}, fd, buf, kBlock, static_cast<off_t>((plan->third * k + l) * kMiB));
      if (err != 0) {
        out.error = readError(path, err);
        return out;
      }
    }
    samples.push_back(mibPerSec(plan->count * kMiB, Clock::now() - passStart));
    opt.sampled(samples.back());
  }
  seqWatch.stop(3 * plan->count * kMiB);
  result::Result seq = SampleSet{std::move(samples), 1, Clock::now() - start}.result(seqRow);
  seq.Device = device;
  opt.keepWarnings(seq, seqWatch.findings());
  out.results.push_back(std::move(seq));

  // Random read: exactly three samples of at least 750 ms and one read each.
  auto randRowFound = opt.progress(format("%s.raw.rand4k/v1", prefix));
  if (!randRowFound) {
    out.error = randRowFound.error();
    return out;
  }
  const result::TestInfo& randRow = **randRowFound;
  ChaCha8 gen = unseededGenerator();
  const std::uint64_t blocks = bytes / kSmallBlock;
  samples.clear();
  samples.reserve(3);
  std::uint64_t reads = 0;  // over all samples, for the interference check
  InterferenceWatch randWatch(opt.Host, TestKind::storage, 1, diskStat);
  start = Clock::now();
  for (int s = 0; s < 3; ++s) {
    const auto t0 = Clock::now();
    std::uint64_t count = 0;
    while (count == 0 || Clock::now() - t0 < std::chrono::milliseconds(750)) {
      if (auto e = ctx.err()) {
        out.error = *e;
        return out;
      }
      const off_t off = static_cast<off_t>(gen.bounded(blocks) * kSmallBlock);
      int err = readBlock(DiskCalls{}, fd, buf, kSmallBlock, off);
      if (err != 0) {
        out.error = readError(path, err);
        return out;
      }
      ++count;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    samples.push_back(static_cast<double>(count) / (secs < 1e-9 ? 1e-9 : secs));
    opt.sampled(samples.back());
    reads += count;
  }
  randWatch.stop(reads * kSmallBlock);
  result::Result rnd = SampleSet{std::move(samples), 1, Clock::now() - start}.result(randRow);
  rnd.Device = device;
  opt.keepWarnings(rnd, randWatch.findings());
  out.results.push_back(std::move(rnd));
  return out;
}

std::vector<result::Result> ReadDrives(const Context& ctx, const std::vector<RawDrive>& drives, const Options& opt) {
  std::vector<result::Result> all;
  for (const RawDrive& d : drives) {
    if (ctx.done()) break;
    BenchOutcome out = readDrive(ctx, d.Device, d.Path, d.Bytes, d.USB, opt);
    for (result::Result& r : out.results) all.push_back(std::move(r));
    if (out.error && !ctx.done())
      opt.warn(format("disk [%d]: direct read unavailable: %s", d.Device, out.error->text().c_str()));
  }
  return all;
}

}  // namespace pelmora::bench
