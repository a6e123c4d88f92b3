#include "bench/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/cache_dir.hpp"
#include "base/chacha8.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/measured.hpp"

namespace pelmora::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The fill generator's seed: any fixed value serves, as long as it never changes.
constexpr std::array<std::uint8_t, 32> kFillSeed = [] {
  const char text[] = "pelmora disk fill pattern seed 1";
  static_assert(sizeof text == 33);
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(text[i]);
  return s;
}();

// Writes the whole block at off. Short writes and interrupted calls continue where
// they stopped, so a full block normally costs exactly one call.
int writeBlock(const DiskCalls& calls, int fd, const unsigned char* p, std::size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = calls.pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    off += w;
  }
  return 0;
}

}  // namespace

// Reads the whole block at off; the end of the file before the block is complete is
// an error (-1).
int readBlock(const DiskCalls& calls, int fd, unsigned char* p, std::size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = calls.pread(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return -1;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += r;
  }
  return 0;
}

std::string slowDriveWarning(std::chrono::milliseconds limit, std::uint64_t leastBytes, std::uint64_t wholeBytes) {
  const double secs = std::chrono::duration<double>(limit).count();
  return format(
      "the drive was slow, so each pass stopped after %g s, at %llu of %llu MiB; the figure is the rate "
      "over that part",
      secs, static_cast<unsigned long long>(leastBytes >> 20), static_cast<unsigned long long>(wholeBytes >> 20));
}

Error readError(const std::string& path, int err) {
  if (err < 0) return Error(format("read %s: unexpected end of file", path.c_str()));
  return sysError("read", path, err);
}

namespace {

double seconds(Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  return s < 1e-9 ? 1e-9 : s;
}

// The open test file, already without a name: it goes when its descriptors close.
struct TestFile {
  Fd fd;
  std::string path;  // for messages
};

// Creates the test file and removes its name at once. A name that cannot be removed
// (a folder where files can be created but not deleted) would leave the file behind
// after the run, so it is closed again unfilled and the folder's tests do not run.
Status createTestFile(const std::string& dir, TestFile& f) {
  std::string tmpl = dir + "/.pelmora-XXXXXX.tmp";
  // mkostemps creates the file exclusively and readable and writable by the owner only.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail(sysError("createtemp", dir + "/.pelmora-*.tmp", errno));
  Fd owned(fd);
  if (::unlink(tmpl.c_str()) != 0)
    return fail(Error(format("cannot remove the test file %s: %s", tmpl.c_str(), std::strerror(errno))));
  f.fd = std::move(owned);
  f.path = tmpl;
  return {};
}

// A second descriptor on the nameless test file with the OS cache bypassed: a copy of
// the write descriptor switched to O_DIRECT, which needs neither the name nor /proc.
// A file system without uncached I/O refuses the switch.
Result<Fd> uncachedCopy(int fd, const std::string& shownPath) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(sysError("open", shownPath, errno));
  int flags = ::fcntl(copy.get(), F_GETFL);
  if (flags < 0 || ::fcntl(copy.get(), F_SETFL, flags | O_DIRECT) != 0) return fail(sysError("open", shownPath, errno));
  return copy;
}

}  // namespace

Status CheckTestFolder(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(sysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(dir + " is not a folder");
  TestFile probe;
  return createTestFile(dir, probe);
}

DiskTarget makeDiskTarget(const DriveClass& kind, std::string dir, std::string skipReads, std::optional<int> device) {
  DiskTarget t;
  t.device = device;
  t.prefix = std::string(kind.prefix);
  t.dir = std::move(dir);
  t.size = kind.size;
  t.rounds = kind.rounds;
  t.skipReads = std::move(skipReads);
  return t;
}

namespace {
// The targets with the system disk's folder from systemDir, asked only when the system
// disk is tested.
std::vector<DiskTarget> targetsWith(const Options& opt, const std::function<std::string()>& systemDir) {
  std::vector<DiskTarget> out;
  if (!opt.NoDisk) out.push_back(makeDiskTarget(kInternalDrive, systemDir(), opt.SkipReads, opt.Device));
  if (!opt.USBDir.empty()) out.push_back(makeDiskTarget(kUSBDrive, opt.USBDir, opt.USBSkipReads, opt.USBDevice));
  for (const DriveTarget& d : opt.Drives)
    out.push_back(makeDiskTarget(driveClass(d.USB), d.Dir, d.SkipReads, d.Device));
  return out;
}
}  // namespace

std::vector<DiskTarget> diskTargets(const Options& opt) {
  auto targets = targetsWith(opt, [&] { return opt.Dir.empty() ? DefaultDiskDir() : opt.Dir; });
  if (opt.InMemory)
    for (DiskTarget& t : targets) t.inMemory = opt.InMemory(t.dir);
  return targets;
}

std::string inMemoryWarning(std::string_view filesystem) {
  return format("the test folder is in memory (%.*s), so this figure measures memory, not a drive",
                static_cast<int>(filesystem.size()), filesystem.data());
}

std::string readSkipReason(std::string_view filesystem, DriveRole role) {
  // ZFS answers reads from its ARC whatever the open flags say.
  if (!equalFold(filesystem, "zfs")) return "";
  switch (role) {
    case DriveRole::systemDisk: return "ZFS serves reads from its own cache (ARC), so they would not measure the disk";
    case DriveRole::usbDrive: return "ZFS serves reads from its own cache (ARC), so they would not measure the drive";
    case DriveRole::secondary: break;
  }
  return "ZFS serves file reads from its own cache (ARC)";
}

int fileTestSteps(const Options& opt) {
  int n = 0;
  // Write, read and random read; a target whose reads are skipped announces the write only.
  for (const DiskTarget& t : targetsWith(opt, [] { return std::string(); })) n += t.skipReads.empty() ? 3 : 1;
  return n;
}

std::string targetLabel(const DiskTarget& t) {
  if (t.device) return format("%s [%d]", t.prefix.c_str(), *t.device);
  return t.prefix;
}

std::string driveLabel(const Options& opt, std::string_view prefix, std::optional<int> device,
                       std::string_view component) {
  std::string label(prefix);
  if (!device) return label;
  label += format(" [%d]", *device);
  if (opt.Machine)
    for (const result::DiskInfo& d : opt.Machine->Disks)
      if (d.ID == *device) {
        result::Result named;
        named.Device = device;
        label += " " + result::MeasuredModel(*opt.Machine, component.empty() ? prefix : component, named);
        break;
      }
  return label;
}

std::string DefaultDiskDir() {
  if (std::string cache = userCacheDir(); !cache.empty()) {
    std::string dir = cache + "/pelmora";
    if (mkdirAll(dir)) return dir;
  }
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

AlignedBuf::AlignedBuf() : raw_(new unsigned char[kBlock + kSmallBlock]) {
  auto addr = reinterpret_cast<std::uintptr_t>(raw_.get());
  data_ = raw_.get() + ((kSmallBlock - addr % kSmallBlock) % kSmallBlock);
}

Result<Fd> openUncached(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  return Fd(fd);
}

void afterWrite(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

namespace {

// The three tests of one target over one test file, in order: write, sequential read,
// random read. Each phase returns false when the rest may not run; out.error says why.
class DiskPhases {
 public:
  DiskPhases(const Context& ctx, const Options& opt, const DiskTarget& t, const DiskCalls& calls)
      : ctx_(ctx), opt_(opt), t_(t), calls_(calls), gen_(kFillSeed) {}

  BenchOutcome out;

  bool prepare() {
    if (auto st = createTestFile(t_.dir, file_); !st) return stop(st.error());
    gen_.read(buffer_.data(), kBlock);
    diskStat_ = opt_.Host ? diskStatFileOf(*opt_.Host, t_.dir) : std::nullopt;
    return true;
  }

  bool write() {
    auto rowFound = opt_.progress(t_.prefix + ".seqwrite/v1");
    if (!rowFound) return stop(rowFound.error());
    const result::TestInfo& row = **rowFound;
    const std::string& path = file_.path;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(t_.rounds > 0 ? t_.rounds : 0));
    PassCount passes;
    InterferenceWatch watch(opt_.Host, TestKind::storage, 1, diskStat_);
    auto start = Clock::now();
    for (int p = 0; p < t_.rounds; ++p) {
      if (auto e = ctx_.err()) return stop(*e);
      auto passStart = Clock::now();
      std::int64_t done = 0;
      if (auto failed = writePass(p, passStart, done)) return stop(*failed);
      samples.push_back(mibPerSec(static_cast<std::uint64_t>(done), Clock::now() - passStart));
      passes.add(done, t_.size);
      fileBytes_ = std::max(fileBytes_, done);
      opt_.sampled(samples.back());
    }
    afterWrite(file_.fd.get());
    auto elapsed = Clock::now() - start;
    watch.stop(passes.total);

    // The uncached descriptor is taken from the write descriptor, since the file has no
    // name any more; the write descriptor is closed afterwards.
    std::optional<Result<Fd>> reopened;
    if (t_.skipReads.empty()) reopened = uncachedCopy(file_.fd.get(), path);
    if (calls_.close(file_.fd.release()) != 0) return stop(sysError("close", path, errno));
    out.results.push_back(finished(SampleSet{std::move(samples), 1, elapsed}, row, watch, passes, t_.size));

    if (!t_.skipReads.empty()) return stop(Error("read tests skipped: " + t_.skipReads));
    if (!*reopened)
      return stop(
          wrap(format("reads without the OS cache are not supported on %s", t_.dir.c_str()), reopened->error()));
    uncached_ = std::move(**reopened);
    return true;
  }

  bool sequentialRead() {
    auto rowFound = opt_.progress(t_.prefix + ".seqread/v1");
    if (!rowFound) return stop(rowFound.error());
    const result::TestInfo& row = **rowFound;
    const int fd = uncached_.get();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(t_.rounds > 0 ? t_.rounds : 0));
    PassCount passes;
    InterferenceWatch watch(opt_.Host, TestKind::storage, 1, diskStat_);
    auto start = Clock::now();
    for (int p = 0; p < t_.rounds; ++p) {
      if (auto e = ctx_.err()) {
        out.results.clear();
        return stop(*e);
      }
      auto passStart = Clock::now();
      const auto deadline = passStart + t_.passLimit;
      beginPass(passStart);
      int err = 0;
      std::int64_t done = 0;
      while (done < fileBytes_) {
        err = readBlock(calls_, fd, buffer_.data(), kBlock, static_cast<off_t>(done));
        if (err != 0) break;
        done += static_cast<std::int64_t>(kBlock);
        moved(done);
        if (done < fileBytes_ && Clock::now() >= deadline) break;
      }
      endPass();
      if (err != 0) return stop(wrap("uncached read", readError(file_.path, err)));
      samples.push_back(mibPerSec(static_cast<std::uint64_t>(done), Clock::now() - passStart));
      passes.add(done, fileBytes_);
      opt_.sampled(samples.back());
    }
    watch.stop(passes.total);
    out.results.push_back(
        finished(SampleSet{std::move(samples), 1, Clock::now() - start}, row, watch, passes, fileBytes_));
    return true;
  }

  // One 4 KiB read at a time at uniformly drawn block numbers, for the target's budget
  // in samples of the target's length.
  bool randomRead() {
    auto rowFound = opt_.progress(t_.prefix + ".rand4k/v1");
    if (!rowFound) return stop(rowFound.error());
    const result::TestInfo& row = **rowFound;
    const int fd = uncached_.get();
    auto start = Clock::now();
    // The file as far as the writes got: all of it unless the drive was slow.
    const std::uint64_t blocks = static_cast<std::uint64_t>(fileBytes_) / kSmallBlock;
    int readErr = 0;
    std::uint64_t reads = 0;  // over all samples, for the interference check
    auto one = [&]() -> double {
      const auto t0 = Clock::now();
      std::uint64_t count = 0;
      while (readErr == 0 && Clock::now() - t0 < t_.randSample) {
        const off_t off = static_cast<off_t>(gen_.bounded(blocks) * kSmallBlock);
        readErr = readBlock(calls_, fd, buffer_.data(), kSmallBlock, off);
        if (readErr == 0) ++count;
      }
      reads += count;
      if (readErr != 0) return 1;
      const double v = static_cast<double>(count) / seconds(Clock::now() - t0);
      opt_.sampled(v);
      return v;
    };
    InterferenceWatch watch(opt_.Host, TestKind::storage, 1, diskStat_);
    auto samples = sample(ctx_, t_.randBudget, 3, one);
    watch.stop(reads * kSmallBlock);
    if (!samples) {
      out.results.clear();
      return stop(samples.error());
    }
    if (readErr != 0) return stop(wrap("random read", readError(file_.path, readErr)));
    out.results.push_back(finished(SampleSet{std::move(*samples), 1, Clock::now() - start}, row, watch, {}, 0));
    return true;
  }

 private:
  // What the passes of one test did: their bytes together, the fewest of one pass, and
  // whether a pass stopped before the end.
  struct PassCount {
    std::uint64_t total = 0;
    std::uint64_t least = 0;
    bool cut = false;
    void add(std::int64_t done, std::int64_t whole) {
      const auto d = static_cast<std::uint64_t>(done);
      least = total == 0 || d < least ? d : least;
      total += d;
      cut = cut || done < whole;
    }
  };

  result::Result finished(SampleSet set, const result::TestInfo& row, const InterferenceWatch& watch,
                          const PassCount& passes, std::int64_t whole) const {
    result::Result r = set.result(row);
    r.Device = t_.device;
    std::vector<std::string> found = watch.findings();
    if (passes.cut) found.push_back(slowDriveWarning(t_.passLimit, passes.least, static_cast<std::uint64_t>(whole)));
    if (!t_.inMemory.empty()) found.push_back(inMemoryWarning(t_.inMemory));
    opt_.keepWarnings(r, std::move(found));
    return r;
  }

  void beginPass(Clock::time_point at) const {
    if (opt_.Meter) opt_.Meter->begin(at);
  }
  void moved(std::int64_t bytes) const {
    if (opt_.Meter) opt_.Meter->moved(static_cast<std::uint64_t>(bytes));
  }
  void endPass() const {
    if (opt_.Meter) opt_.Meter->end();
  }

  // Hands [off, off + len) to the drive (how, as sync_file_range). A file system
  // without the call leaves it all to the closing flush.
  std::optional<Error> syncRange(std::int64_t off, std::int64_t len, unsigned int how) const {
    if (calls_.syncRange(file_.fd.get(), off, len, how) == 0) return std::nullopt;
    if (errno == EINVAL || errno == ENOSYS || errno == ESPIPE || errno == EOPNOTSUPP) return std::nullopt;
    return sysError("sync", file_.path, errno);
  }

  // Pass p: the file from its start in 1 MiB blocks, each stamped (pass << 40 | offset,
  // little-endian) so that no two blocks of the file, and no block in two passes, carry
  // the same bytes, then the flush, inside the pass's time. done is the bytes written.
  //
  // The writes alone would land in the file cache at memory speed and leave all the
  // waiting to the flush, which no time limit could cut. So each range of kFlushRange
  // is handed to the drive once written and waited for when the next one is (the drive
  // works while the next range is written and never has more than two waiting), and
  // the pass stops after a whole range once its time is up. As soon as kProbeBytes
  // are on the drive fast enough for the whole file to fit in the pass's time, the rest
  // of the pass is written as a drive that keeps up always was: into the file cache,
  // with the one flush at the end.
  std::optional<Error> writePass(int p, Clock::time_point passStart, std::int64_t& done) {
    const int fd = file_.fd.get();
    unsigned char* const buf = buffer_.data();
    const auto deadline = passStart + t_.passLimit;
    beginPass(passStart);
    std::optional<Error> failed;
    bool keepsUp = false;
    done = 0;
    while (done < t_.size && !failed) {
      std::uint64_t stamp = (static_cast<std::uint64_t>(p) << 40) | static_cast<std::uint64_t>(done);
      for (int i = 0; i < 8; ++i) buf[i] = static_cast<unsigned char>(stamp >> (8 * i));
      if (int err = writeBlock(calls_, fd, buf, kBlock, static_cast<off_t>(done)); err != 0) {
        failed = sysError("write", file_.path, err);
        break;
      }
      done += static_cast<std::int64_t>(kBlock);
      moved(done);
      if (keepsUp || (done % kFlushRange != 0 && done < t_.size)) continue;
      const std::int64_t range = (done - 1) / kFlushRange * kFlushRange;
      failed = syncRange(range, done - range, SYNC_FILE_RANGE_WRITE);
      if (!failed && range > 0)
        failed = syncRange(range - kFlushRange, kFlushRange,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      const auto now = Clock::now();
      // [0, range) is on the drive by now.
      if (range >= kProbeBytes && (now - passStart) * (t_.size / range) <= t_.passLimit) keepsUp = true;
      if (done < t_.size && now >= deadline) break;
    }
    if (!failed && calls_.fsync(fd) != 0) failed = sysError("sync", file_.path, errno);
    endPass();
    return failed;
  }

  bool stop(Error e) {
    out.error = std::move(e);
    return false;
  }

  const Context& ctx_;
  const Options& opt_;
  const DiskTarget& t_;
  const DiskCalls& calls_;
  TestFile file_;
  AlignedBuf buffer_;
  ChaCha8 gen_;
  std::optional<std::string> diskStat_;
  std::int64_t fileBytes_ = 0;  // the file's length: the most that a write pass wrote
  Fd uncached_;
};

}  // namespace

BenchOutcome diskBench(const Context& ctx, const Options& opt, const DiskTarget& t, const DiskCalls& calls) {
  DiskPhases run(ctx, opt, t, calls);
  if (run.prepare() && run.write() && run.sequentialRead()) run.randomRead();
  return std::move(run.out);
}

Result<std::vector<result::Result>> fileTests(const Context& ctx, const Options& opt, const DiskBenchFunc& bench) {
  std::vector<result::Result> all;
  for (const DiskTarget& t : diskTargets(opt)) {
    BenchOutcome out = bench ? bench(ctx, opt, t) : diskBench(ctx, opt, t);
    if (out.error) {
      if (auto e = ctx.err()) return std::unexpected(*e);
      opt.warn(format("%s: %s", driveLabel(opt, t.prefix, t.device).c_str(), out.error->text().c_str()));
    }
    for (result::Result& r : out.results) {
      r.Device = t.device;
      all.push_back(std::move(r));
    }
  }
  return all;
}

}  // namespace pelmora::bench
