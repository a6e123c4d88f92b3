#include "bench/raw_disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "result/measured.hpp"
#include "disk_support.hpp"

namespace pelmora::bench {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;

TEST(PlanRawReads, ThirdsAndCaps) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool usb;
    bool ok;
    std::uint64_t third, count;
  };
  const Case cases[] = {
      {"3 MiB: one MiB from each third", 3 * kMiB, false, true, 1, 1},
      {"just under 3 MiB", 3 * kMiB - 1, false, false, 0, 0},
      {"2 MiB", 2 * kMiB, false, false, 0, 0},
      {"empty", 0, true, false, 0, 0},
      {"partial MiB is dropped", 10 * kMiB + 4095, false, true, 3, 3},
      {"2 TB internal drive", 2'000'000'000'000ull, false, true, 635782, 128},
      {"2 TB USB drive", 2'000'000'000'000ull, true, true, 635782, 64},
      {"300 MiB USB drive", 300 * kMiB, true, true, 100, 64},
      {"300 MiB internal drive", 300 * kMiB, false, true, 100, 100},
  };
  for (const Case& c : cases) {
    auto p = planRawReads(c.bytes, driveClass(c.usb));
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(p.error().text(), "device is too small") << c.name;
      continue;
    }
    EXPECT_EQ(p->third, c.third) << c.name;
    EXPECT_EQ(p->count, c.count) << c.name;
  }
}

Result<Fd> plainOpen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format("open %s: %s", path.c_str(), std::strerror(errno)));
  return Fd(fd);
}

TEST(OpenCheckedDevice, RefusesWhatIsNotTheCheckedDeviceNode) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string file = tmp.path() + "/regular", link = tmp.path() + "/link";
  ASSERT_TRUE(makeFile(file, 4 * kMiB));
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);

  // A device node through a link, opened as it was checked.
  auto ok = openCheckedDevice(link, plainOpen);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();

  struct Case {
    const char* name;
    std::string path;
    OpenFunc open;
    std::string want;
  };
  const Case cases[] = {
      {"regular file", file, plainOpen, "expected a device node"},
      {"folder", tmp.path(), plainOpen, "expected a device node"},
      {"missing path", tmp.path() + "/missing", plainOpen,
       "stat " + tmp.path() + "/missing: no such file or directory"},
      {"open fails", link, [](const std::string&) -> Result<Fd> { return fail("open refused"); }, "open refused"},
      // The link is pointed at another device between the check and the open.
      {"link swapped after the check", link,
       [&](const std::string& p) {
         ::unlink(link.c_str());
         EXPECT_EQ(::symlink("/dev/zero", link.c_str()), 0);
         return plainOpen(p);
       },
       "device changed while opening"},
  };
  for (const Case& c : cases) {
    auto r = openCheckedDevice(c.path, c.open);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(ReadDrives, FailuresWarnAndTheNextDriveStillRuns) {
  TempDir tmp;
  const std::string file = tmp.path() + "/regular";
  ASSERT_TRUE(makeFile(file, 4 * kMiB));
  std::vector<std::string> warnings;
  Options o;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  std::vector<RawDrive> drives = {
      {4, file, 4 * kMiB, false},
      {1, tmp.path() + "/missing", 4 * kMiB, true},
      {2, file, 4 * kMiB, true},
  };
  auto results = ReadDrives(Context::background(), drives, o);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "disk [4]: direct read unavailable: expected a device node",
                "disk [1]: direct read unavailable: stat " + tmp.path() + "/missing: no such file or directory",
                "disk [2]: direct read unavailable: expected a device node",
            }));
}

// With the machine record the warnings name each drive's model beside its index, as the
// results table does.
TEST(ReadDrives, WarningsNameTheModel) {
  TempDir tmp;
  const std::string file = tmp.path() + "/regular";
  ASSERT_TRUE(makeFile(file, 4 * kMiB));
  result::Machine m;
  m.Disks = {result::DiskInfo{.ID = 0, .Model = "Samsung SSD 870 EVO 1TB"}, result::DiskInfo{.ID = 1, .Model = ""}};
  std::vector<std::string> warnings;
  Options o;
  o.Machine = &m;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  ReadDrives(Context::background(),
             {{0, file, 4 * kMiB, false}, {1, file, 4 * kMiB, false}, {7, file, 4 * kMiB, false}}, o);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "disk [0] Samsung SSD 870 EVO 1TB: direct read unavailable: expected a device node",
                          "disk [1] Unidentified disk: direct read unavailable: expected a device node",
                          "disk [7]: direct read unavailable: expected a device node",
                      }));
}

TEST(ReadDrives, NothingAfterCancellation) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  std::vector<std::string> warnings;
  Options o;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto results = ReadDrives(ctx, {{0, "/nonexistent", 4 * kMiB, false}}, o);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(warnings.empty());
}

// The open descriptor of this process that names path, or -1.
int descriptorFor(const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec))
    if (fs::read_symlink(e.path(), ec).string() == path) return std::atoi(e.path().filename().c_str());
  return -1;
}

// The flags line of /proc/self/fdinfo for fd, as a number.
long fdFlags(int fd) {
  std::ifstream f("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (f >> key) {
    if (key == "flags:") {
      std::string v;
      f >> v;
      return std::stol(v, nullptr, 8);
    }
  }
  return -1;
}

// A loop device over a sparse file in a private folder; skipped without root.
class LoopDrive : public ::testing::Test {
 protected:
  void attach(std::uint64_t bytes) {
    ASSERT_TRUE(tmp_.ok());
    ASSERT_TRUE(makeFile(tmp_.path() + "/backing", static_cast<off_t>(bytes)));
    std::string why;
    loop_ = std::make_unique<LoopDevice>(tmp_.path() + "/backing", &why);
    if (!loop_->ok()) GTEST_SKIP() << "direct reads need a loop device: " << why;
  }
  const std::string& dev() const { return loop_->path(); }
  std::string backing() const { return tmp_.path() + "/backing"; }

 private:
  TempDir tmp_;
  std::unique_ptr<LoopDevice> loop_;
};

TEST_F(LoopDrive, ReadsBothTestsReadOnlyAndUncached) {
  attach(24 * kMiB);
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<std::string> ids, warnings;
  long flags = -1;
  Options o;
  o.Progress = [&](const result::TestInfo& row) {
    ids.push_back(row.ID);
    if (flags < 0) flags = fdFlags(descriptorFor(dev()));
  };
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  std::vector<RawDrive> drives = {
      {2, dev(), 24 * kMiB, false},
      {5, dev(), 2 * kMiB, false},  // claimed too small
      {3, dev(), 24 * kMiB, true},
  };
  auto results = ReadDrives(Context::background(), drives, o);
  EXPECT_EQ(warnings, std::vector<std::string>{"disk [5]: direct read unavailable: device is too small"});
  EXPECT_EQ(ids, (std::vector<std::string>{"disk.raw.seqread/v1", "disk.raw.rand4k/v1", "usb.raw.seqread/v1",
                                           "usb.raw.rand4k/v1"}));
  ASSERT_EQ(results.size(), 4u);
  const char* units[] = {"MiB/s", "IOPS", "MiB/s", "IOPS"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].Test, ids[i]);
    EXPECT_EQ(results[i].Unit, units[i]);
    EXPECT_EQ(results[i].Device, i < 2 ? 2 : 3);
    EXPECT_EQ(results[i].Threads, 1);
    ASSERT_TRUE(results[i].Samples.has_value());
    EXPECT_EQ(results[i].Samples->size(), 3u);  // exactly three, also for the random reads
    EXPECT_GT(results[i].Value, 0);
  }
  ASSERT_GE(flags, 0) << "the device was not open during the tests";
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(flags & O_DIRECT, 0);
  EXPECT_EQ(descriptorFor(dev()), -1) << "the device is still open";
}

TEST_F(LoopDrive, ReadFailures) {
  // 640 MiB, all holes: claimed as 768 MiB the sequential passes (0, 256 and 512 MiB,
  // 128 MiB each) stay inside, while random reads past 640 MiB fail.
  attach(640 * kMiB);
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<std::string> warnings;
  Options o;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto results = ReadDrives(Context::background(), {{0, dev(), 768 * kMiB, false}, {1, dev(), 3000 * kMiB, false}}, o);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Test, "disk.raw.seqread/v1");
  EXPECT_EQ(results[0].Device, 0);
  // The sequential result is kept when only the random reads fail, and the warning
  // says which test failed.
  const std::string eof = "read " + dev() + ": unexpected end of file";
  EXPECT_EQ(warnings, (std::vector<std::string>{"disk [0]: direct random read failed: " + eof,
                                                "disk [1]: direct read unavailable: " + eof}));
}

// A loop device over a file is served from the file's cache: claimed to sit behind a
// USB 1.1 link, both its figures are called what they are, under the name the results
// table gives them, and each result keeps the warnings printed for it.
TEST_F(LoopDrive, AFigureBeyondTheLinkMeasuredACache) {
  attach(24 * kMiB);
  if (HasFatalFailure() || IsSkipped()) return;
  result::Machine m;
  m.Disks = {result::DiskInfo{.ID = 0, .Model = "Samsung SSD 870 EVO 1TB"},
             result::DiskInfo{.ID = 1, .Model = "Flash Drive", .Kind = "usb", .Link = result::Link{.USBMbps = 12}}};
  std::vector<std::string> warnings;
  Options o;
  o.Host = HostFs();
  o.Machine = &m;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto results = ReadDrives(Context::background(), {{1, dev(), 24 * kMiB, true}}, o);
  ASSERT_EQ(results.size(), 2u);
  const std::string cache = "faster than its USB 1.1 link can carry, so this figure measured a cache, not the drive";
  std::vector<std::string> printed;
  for (const result::Result& r : results) {
    EXPECT_NE(std::find(r.Warnings.begin(), r.Warnings.end(), cache), r.Warnings.end()) << r.Test;
    for (const std::string& w : r.Warnings) printed.push_back(result::ResultName(m, r) + ": " + w);
  }
  EXPECT_EQ(warnings, printed);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.back(), result::ResultName(m, results[1]) + ": " + cache);
  EXPECT_NE(warnings.back().find(" [1] · Direct random 4K read, QD1: "), std::string::npos) << warnings.back();
}

ssize_t slowPread(int fd, void* p, size_t n, off_t off) {
  ::usleep(10000);
  return ::pread(fd, p, n, off);
}

// A slow drive: each sequential pass stops at the limit, and the result says so.
TEST_F(LoopDrive, ASlowDriveHasItsPassesCut) {
  attach(96 * kMiB);
  if (HasFatalFailure() || IsSkipped()) return;
  DiskCalls slow;
  slow.pread = slowPread;
  // 32 MiB from each third at no more than 100 MiB/s take over 320 ms; the limit is 100 ms.
  DriveClass kind = kInternalDrive;
  kind.passLimit = std::chrono::milliseconds(100);
  std::vector<std::string> warnings;
  Options o;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  auto out = readDrive(Context::background(), 0, dev(), 96 * kMiB, kind, o, {}, slow);
  ASSERT_FALSE(out.error.has_value()) << out.error->text();
  ASSERT_EQ(out.results.size(), 2u);
  const result::Result& seq = out.results[0];
  ASSERT_TRUE(seq.Samples.has_value());
  EXPECT_EQ(seq.Samples->size(), 3u);
  ASSERT_EQ(seq.Warnings.size(), 1u);
  EXPECT_EQ(seq.Warnings[0].rfind("the drive was slow, so each pass stopped after 0.1 s, at ", 0), 0u)
      << seq.Warnings[0];
  EXPECT_NE(seq.Warnings[0].find(" of 32 MiB; "), std::string::npos) << seq.Warnings[0];
  EXPECT_TRUE(out.results[1].Warnings.empty());
  EXPECT_EQ(warnings.size(), 1u);
}

// A drive that goes away during a read (unplugged; here the loop device's size drops
// to 0 as an unplugged disk's does) is reported as removed, not as a short device.
std::string shrinkBacking, shrinkDevice;
int readsBeforeRemoval = 0;
ssize_t removingPread(int fd, void* p, size_t n, off_t off) {
  if (readsBeforeRemoval-- == 0) {
    EXPECT_EQ(::truncate(shrinkBacking.c_str(), 0), 0);
    EXPECT_TRUE(runCommand({"losetup", "--set-capacity", shrinkDevice}));
  }
  return ::pread(fd, p, n, off);
}

TEST_F(LoopDrive, ADriveRemovedDuringTheReads) {
  struct Case {
    const char* name;
    int reads;  // that succeed before the drive goes
    std::size_t results;
    std::string warning;
  };
  const Case cases[] = {
      {"during the sequential read", 2, 0, "disk [0]: direct read unavailable: read DEV: device removed"},
      {"during the random read", 30, 1, "disk [0]: direct random read failed: read DEV: device removed"},
  };
  for (const Case& c : cases) {
    attach(24 * kMiB);
    if (HasFatalFailure() || IsSkipped()) return;
    shrinkBacking = backing();
    shrinkDevice = dev();
    readsBeforeRemoval = c.reads;
    DiskCalls calls;
    calls.pread = removingPread;
    std::vector<std::string> warnings;
    Options o;
    o.Warn = [&](const std::string& w) { warnings.push_back(w); };
    PassMeter meter;
    o.Meter = &meter;
    auto out = readDrive(Context::background(), 0, dev(), 24 * kMiB, kInternalDrive, o, {}, calls);
    EXPECT_FALSE(meter.read()) << c.name << ": a failed pass is still shown as running";
    EXPECT_EQ(out.results.size(), c.results) << c.name;
    ASSERT_TRUE(out.error.has_value()) << c.name;
    std::string want = c.warning;
    want.replace(want.find("DEV"), 3, dev());
    const char* what = c.results == 0 ? "direct read unavailable" : "direct random read failed";
    EXPECT_EQ(format("disk [0]: %s: %s", what, out.error->text().c_str()), want) << c.name;
  }
}

TEST_F(LoopDrive, CancellationKeepsWhatWasCollected) {
  attach(8 * kMiB);
  if (HasFatalFailure() || IsSkipped()) return;
  struct Case {
    const char* at;
    std::size_t results;
  };
  for (const Case& c : {Case{"disk.raw.seqread/v1", 0}, Case{"disk.raw.rand4k/v1", 1}}) {
    Context ctx = Context::background().withCancel();
    std::vector<std::string> warnings;
    Options o;
    o.Progress = [&](const result::TestInfo& row) {
      if (row.ID == c.at) ctx.cancel();
    };
    o.Warn = [&](const std::string& w) { warnings.push_back(w); };
    auto results = ReadDrives(ctx, {{0, dev(), 8 * kMiB, false}, {1, dev(), 8 * kMiB, false}}, o);
    EXPECT_EQ(results.size(), c.results) << c.at;
    EXPECT_TRUE(warnings.empty()) << c.at;
  }
}

}  // namespace
}  // namespace pelmora::bench
