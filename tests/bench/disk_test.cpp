// The file-based storage tests, against the real file system (ramfs, loop-mounted ext4
// as root) and a fake one for faults. Longer than most: its fixtures serve every case.
#include "bench/disk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "disk_support.hpp"

namespace pelmora::bench {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1 << 20;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DefaultDiskDir, FollowsTheCacheFolderThenTmpdir) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string t = tmp.path();
  ASSERT_TRUE(makeFile(t + "/a-file", 0));
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home, tmpdir;
    std::string want;
    bool created;  // want is a folder this call creates with mode 0700
  };
  const Case cases[] = {
      {"absolute XDG_CACHE_HOME", t + "/xdg", t + "/home", std::nullopt, t + "/xdg/pelmora", true},
      {"HOME when XDG_CACHE_HOME is empty", std::string(""), t + "/home", std::nullopt, t + "/home/.cache/pelmora",
       true},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "/tmp", false},
      {"nothing set but TMPDIR", std::nullopt, std::nullopt, t + "/tmpdir", t + "/tmpdir", false},
      {"relative XDG_CACHE_HOME ignores HOME", std::string("rel/cache"), t + "/home2", std::nullopt, "/tmp", false},
      {"relative XDG_CACHE_HOME with TMPDIR", std::string("rel/cache"), t + "/home2", t + "/tmpdir", t + "/tmpdir",
       false},
      {"cache folder cannot be made", std::nullopt, t + "/a-file", std::string(""), "/tmp", false},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("XDG_CACHE_HOME", c.xdg ? c.xdg->c_str() : nullptr);
    env.set("HOME", c.home ? c.home->c_str() : nullptr);
    env.set("TMPDIR", c.tmpdir ? c.tmpdir->c_str() : nullptr);
    EXPECT_EQ(DefaultDiskDir(), c.want) << c.name;
    if (c.created) {
      struct stat st{};
      ASSERT_EQ(::stat(c.want.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(t + "/home2")) << "a relative XDG_CACHE_HOME must not fall back to HOME";
}

TEST(DiskTargets, OrderKindsAndLabels) {
  Options o;
  o.Dir = "/data/sys";
  o.Device = 0;
  o.SkipReads = "ZFS";
  o.USBDir = "/media/stick";
  o.Drives = {DriveTarget{"/mnt/second", "", false, 2}, DriveTarget{"/mnt/usb2", "why", true, std::nullopt}};
  auto ts = diskTargets(o);
  ASSERT_EQ(ts.size(), 4u);
  struct Want {
    const char* prefix;
    const char* dir;
    std::int64_t size;
    int rounds;
    const char* skip;
    const char* label;
  };
  const Want want[] = {
      {"disk", "/data/sys", 512 * kMiB, 3, "ZFS", "disk [0]"},
      {"usb", "/media/stick", 256 * kMiB, 2, "", "usb"},
      {"disk", "/mnt/second", 512 * kMiB, 3, "", "disk [2]"},
      {"usb", "/mnt/usb2", 256 * kMiB, 2, "why", "usb"},
  };
  for (std::size_t i = 0; i < ts.size(); ++i) {
    EXPECT_EQ(ts[i].prefix, want[i].prefix) << i;
    EXPECT_EQ(ts[i].dir, want[i].dir) << i;
    EXPECT_EQ(ts[i].size, want[i].size) << i;
    EXPECT_EQ(ts[i].rounds, want[i].rounds) << i;
    EXPECT_EQ(ts[i].skipReads, want[i].skip) << i;
    EXPECT_EQ(targetLabel(ts[i]), want[i].label) << i;
  }
  EXPECT_EQ(ts[0].device, 0);
  EXPECT_EQ(ts[1].device, std::nullopt);
  EXPECT_EQ(ts[2].device, 2);
}

TEST(DiskTargets, EmptyDirMeansTheDefaultFolder) {
  TempDir tmp;
  EnvGuard env;
  env.set("XDG_CACHE_HOME", tmp.path().c_str());
  Options o;
  auto ts = diskTargets(o);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].dir, tmp.path() + "/pelmora");
  EXPECT_EQ(ts[0].device, std::nullopt);
}

result::Result fakeResult(const std::string& id) {
  result::Result r;
  r.Test = id;
  return r;
}

TEST(FileTests, WarnsPerTargetKeepsResultsAndSetsDevices) {
  Options o;
  o.NoDisk = true;
  std::vector<std::string> warnings;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  std::vector<std::string> dirs;
  auto fake = [&](const Context&, const Options&, const DiskTarget& t) {
    dirs.push_back(t.dir);
    BenchOutcome out;
    if (t.dir == "/skip") {
      out.results = {fakeResult(t.prefix + ".seqwrite/v1")};
      out.error = Error("read tests skipped: " + t.skipReads);
    } else if (t.dir == "/broken") {
      out.error = Error("createtemp /broken/.pelmora-*.tmp: permission denied");
    } else {
      out.results = {fakeResult(t.prefix + ".seqwrite/v1"), fakeResult(t.prefix + ".seqread/v1"),
                     fakeResult(t.prefix + ".rand4k/v1")};
    }
    return out;
  };

  // Nothing to test: no results and no warnings.
  auto none = fileTests(Context::background(), o, fake);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(dirs.empty());

  o.NoDisk = false;
  o.Dir = "/skip";
  o.SkipReads = "ZFS serves file reads from its own cache (ARC)";
  o.Device = 0;
  o.USBDir = "/broken";
  o.Drives = {DriveTarget{"/fine", "", true, 3}};
  auto r = fileTests(Context::background(), o, fake);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dirs, (std::vector<std::string>{"/skip", "/broken", "/fine"}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"disk [0]: read tests skipped: ZFS serves file reads from its own cache (ARC)",
                                      "usb: createtemp /broken/.pelmora-*.tmp: permission denied"}));
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].Test, "disk.seqwrite/v1");
  EXPECT_EQ((*r)[0].Device, 0);
  for (int i = 1; i < 4; ++i) EXPECT_EQ((*r)[static_cast<std::size_t>(i)].Device, 3);
  EXPECT_EQ((*r)[1].Test, "usb.seqwrite/v1");

  // With the machine record the label names the drive's model beside its index.
  result::Machine m;
  m.Disks = {result::DiskInfo{.ID = 0, .Model = "Samsung SSD 870 EVO 1TB"}};
  o.Machine = &m;
  warnings.clear();
  ASSERT_TRUE(fileTests(Context::background(), o, fake).has_value());
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0],
            "disk [0] Samsung SSD 870 EVO 1TB: read tests skipped: ZFS serves file reads from its own cache (ARC)");
}

TEST(FileTests, CancellationEndsThePhaseWithNothing) {
  Context ctx = Context::background().withCancel();
  Options o;
  o.Dir = "/a";
  o.Drives = {DriveTarget{"/b", "", false, 1}};
  std::vector<std::string> warnings;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  int calls = 0;
  auto fake = [&](const Context& c, const Options&, const DiskTarget& t) {
    ++calls;
    BenchOutcome out;
    out.results = {fakeResult(t.prefix + ".seqwrite/v1")};
    if (t.dir == "/b") {
      c.cancel();
      out.results.clear();
      out.error = canceledError();
    }
    return out;
  };
  auto r = fileTests(ctx, o, fake);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Canceled));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(warnings.empty());
}

// A small internal target, so that the tests stay light on the disk.
DiskTarget smallTarget(const std::string& dir, std::int64_t size = 4 * kMiB, int rounds = 2) {
  DiskTarget t = makeDiskTarget(kInternalDrive, dir, "", 0);
  t.size = size;
  t.rounds = rounds;
  // Short random-read samples: the tests look at what the phases do, not at figures.
  t.randBudget = std::chrono::milliseconds(300);
  t.randSample = std::chrono::milliseconds(50);
  return t;
}

// The descriptor of this process that points at the test file in dir, or -1.
int openTestFile(const std::string& dir, std::string* link = nullptr) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    if (target.rfind(dir + "/.pelmora-", 0) == 0) {
      if (link) *link = target;
      return std::atoi(e.path().filename().c_str());
    }
  }
  return -1;
}

TEST(DiskBench, MeasuresAllThreeOnARealFolderAndLeavesNothing) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  Options o;
  std::vector<std::string> ids;
  std::string linkSeen;
  unsigned modeSeen = 0;
  std::vector<unsigned char> block0(16), block1(kBlock);
  o.Progress = [&](const result::TestInfo& row) {
    ids.push_back(row.ID);
    if (row.ID == "disk.seqwrite/v1") {
      // The file is open but its name is already gone, and only its owner may use it.
      int fd = openTestFile(tmp.path(), &linkSeen);
      ASSERT_GE(fd, 0);
      struct stat st{};
      ASSERT_EQ(::fstat(fd, &st), 0);
      modeSeen = st.st_mode & 0777;
      EXPECT_EQ(st.st_nlink, 0u);
      EXPECT_TRUE(leftovers(tmp.path()).empty());
    }
    if (row.ID == "disk.seqread/v1") {
      // What the last pass wrote: every block starts with its stamp, the rest is the
      // same fill pattern everywhere.
      int fd = openTestFile(tmp.path());
      ASSERT_GE(fd, 0);
      int plain = ::open(format("/proc/self/fd/%d", fd).c_str(), O_RDONLY);
      ASSERT_GE(plain, 0);
      std::vector<unsigned char> b0(kBlock);
      ASSERT_EQ(::pread(plain, b0.data(), kBlock, 0), static_cast<ssize_t>(kBlock));
      ASSERT_EQ(::pread(plain, block1.data(), kBlock, static_cast<off_t>(3 * kBlock)), static_cast<ssize_t>(kBlock));
      ::close(plain);
      std::copy(b0.begin(), b0.begin() + 16, block0.begin());
      EXPECT_TRUE(std::equal(b0.begin() + 8, b0.end(), block1.begin() + 8));
    }
  };
  auto out = diskBench(Context::background(), o, smallTarget(tmp.path()));
  ASSERT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_EQ(ids, (std::vector<std::string>{"disk.seqwrite/v1", "disk.seqread/v1", "disk.rand4k/v1"}));
  ASSERT_EQ(out.results.size(), 3u);
  const char* units[] = {"MiB/s", "MiB/s", "IOPS"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = out.results[i];
    EXPECT_EQ(r.Test, ids[i]);
    EXPECT_EQ(r.Unit, units[i]);
    EXPECT_EQ(r.Threads, 1);
    EXPECT_GT(r.Value, 0);
    EXPECT_GE(r.DurationMS, 1);
    EXPECT_TRUE(r.Warnings.empty()) << r.Test;  // a fast drive's passes do the whole file
    ASSERT_TRUE(r.Samples.has_value());
  }
  EXPECT_EQ(out.results[0].Samples->size(), 2u);  // one per pass
  EXPECT_EQ(out.results[1].Samples->size(), 2u);
  EXPECT_GE(out.results[2].Samples->size(), 3u);
  EXPECT_LE(out.results[2].Samples->size(), 30u);
  EXPECT_EQ(modeSeen, 0600u);
  EXPECT_NE(linkSeen.find("/.pelmora-"), std::string::npos);
  EXPECT_NE(linkSeen.find(".tmp (deleted)"), std::string::npos) << linkSeen;
  // Stamps of the last pass (1): pass << 40 | offset, little-endian.
  std::uint64_t s0 = 0, s3 = 0;
  for (int i = 7; i >= 0; --i) {
    s0 = (s0 << 8) | block0[static_cast<std::size_t>(i)];
    s3 = (s3 << 8) | block1[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(s0, 1ull << 40);
  EXPECT_EQ(s3, (1ull << 40) | (3ull << 20));
  EXPECT_TRUE(leftovers(tmp.path()).empty());
  EXPECT_EQ(openTestFile(tmp.path()), -1) << "the test file is still open";
}

TEST(DiskBench, SkipReadsKeepsTheWriteResult) {
  TempDir tmp;
  DiskTarget t = smallTarget(tmp.path(), 2 * kMiB, 1);
  t.skipReads = "ZFS serves file reads from its own cache (ARC)";
  Options o;
  std::vector<std::string> ids;
  o.Progress = [&](const result::TestInfo& row) { ids.push_back(row.ID); };
  auto out = diskBench(Context::background(), o, t);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), "read tests skipped: ZFS serves file reads from its own cache (ARC)");
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].Test, "disk.seqwrite/v1");
  EXPECT_EQ(ids, std::vector<std::string>{"disk.seqwrite/v1"});
  EXPECT_TRUE(leftovers(tmp.path()).empty());
  EXPECT_EQ(openTestFile(tmp.path()), -1);
}

TEST(DiskBench, FolderThatCannotHoldTheFile) {
  TempDir tmp;
  const std::string missing = tmp.path() + "/missing";
  auto out = diskBench(Context::background(), Options{}, smallTarget(missing));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), "createtemp " + missing + "/.pelmora-*.tmp: no such file or directory");
  EXPECT_TRUE(out.results.empty());
}

TEST(DiskBench, FolderWithoutUncachedReads) {
  if (!isRoot()) GTEST_SKIP() << "mounting ramfs needs root";
  TempDir tmp;
  const std::string dir = tmp.path() + "/ram";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  Mounted ram;
  if (!ram.mount("ramfs", dir, "ramfs")) GTEST_SKIP() << "cannot mount ramfs: " << std::strerror(errno);
  auto out = diskBench(Context::background(), Options{}, smallTarget(dir, 2 * kMiB, 1));
  ASSERT_TRUE(out.error.has_value());
  const std::string prefix = "reads without the OS cache are not supported on " + dir + ": open " + dir + "/.pelmora-";
  EXPECT_EQ(out.error->text().rfind(prefix, 0), 0u) << out.error->text();
  EXPECT_NE(out.error->text().find(".tmp: invalid argument"), std::string::npos) << out.error->text();
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].Test, "disk.seqwrite/v1");
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_EQ(openTestFile(dir), -1);
}

TEST(DiskBench, FullFileSystemFailsTheWrites) {
  TempDir tmp;
  LoopExt4 fs(tmp.path(), 8 * kMiB);
  if (!fs.why().empty()) GTEST_SKIP() << fs.why();
  const std::string& dir = fs.dir();
  struct statvfs before{};
  ASSERT_EQ(::statvfs(dir.c_str(), &before), 0);
  // 16 MiB do not fit on an 8 MiB file system.
  auto out = diskBench(Context::background(), Options{}, smallTarget(dir, 16 * kMiB, 1));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text().rfind("write " + dir + "/.pelmora-", 0), 0u) << out.error->text();
  EXPECT_NE(out.error->text().find(".tmp: no space left on device"), std::string::npos) << out.error->text();
  EXPECT_TRUE(out.results.empty());
  EXPECT_TRUE(leftovers(dir).empty());
  EXPECT_EQ(openTestFile(dir), -1);
  // The space is given back: the file is really gone, not just unnamed.
  struct statvfs after{};
  ASSERT_EQ(::statvfs(dir.c_str(), &after), 0);
  EXPECT_GE(after.f_bfree + 16, before.f_bfree);
}

// A folder where files can be created but not removed (append-only, as chattr +a makes
// it): the test file would stay behind, so it is never filled and the folder's file
// tests are skipped with a warning.
TEST(DiskBench, FolderWhereFilesCannotBeRemoved) {
  TempDir tmp;
  LoopExt4 fs(tmp.path(), 16 * kMiB);
  if (!fs.why().empty()) GTEST_SKIP() << fs.why();
  const std::string dir = fs.dir() + "/append-only";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto setFlags = [&](bool appendOnly) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!d || ::ioctl(d.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = appendOnly ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    return ::ioctl(d.get(), FS_IOC_SETFLAGS, &flags) == 0;
  };
  if (!setFlags(true)) GTEST_SKIP() << "cannot mark the folder append-only: " << std::strerror(errno);

  auto out = diskBench(Context::background(), Options{}, smallTarget(dir, 2 * kMiB, 1));
  auto left = leftovers(dir);
  EXPECT_TRUE(setFlags(false));
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), "cannot remove the test file " + left[0] + ": Operation not permitted");
  EXPECT_TRUE(out.results.empty());
  struct stat st{};
  ASSERT_EQ(::stat(left[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the file that stays behind was filled";
  EXPECT_EQ(openTestFile(dir), -1);
  for (const auto& f : left) ::unlink(f.c_str());
}

// Without /proc (a minimal container or chroot) the uncached reads still run.
TEST(DiskBench, ReadsWithoutProc) {
  if (!isRoot()) GTEST_SKIP() << "hiding /proc in a mount namespace of its own needs root";
  TempDir tmp;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text, int code) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      say(std::string("cannot hide /proc: ") + std::strerror(errno), 2);
    auto out = diskBench(Context::background(), Options{}, smallTarget(tmp.path(), 2 * kMiB, 1));
    if (out.error) say(out.error->text(), 1);
    say(std::to_string(out.results.size()) + " results", 0);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text, "3 results");
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// Failures that real file systems do not produce on demand come from replaced calls.
int failAfter = 0;  // calls that succeed before the replaced call fails
ssize_t flakyPread(int fd, void* p, size_t n, off_t off) {
  if (failAfter-- <= 0) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, p, n, off);
}
ssize_t failSmallPread(int fd, void* p, size_t n, off_t off) {
  if (n == kSmallBlock) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, p, n, off);
}
int failFsync(int) {
  errno = EIO;
  return -1;
}
int failClose(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}
ssize_t shortPwrite(int fd, const void* p, size_t n, off_t off) {
  // Writes at most half a block per call; the test must still get whole blocks.
  return ::pwrite(fd, p, n > kBlock / 2 ? kBlock / 2 : n, off);
}

TEST(DiskBench, FailureRowsKeepWhatRan) {
  struct Case {
    const char* name;
    DiskCalls calls;
    int failAfter;
    std::size_t results;
    std::string errorStart, errorEnd;
  };
  DiskCalls fsyncFails, closeFails, seqFails, seqFailsLater, randFails, shortWrites;
  fsyncFails.fsync = failFsync;
  closeFails.close = failClose;
  seqFails.pread = flakyPread;
  seqFailsLater.pread = flakyPread;
  randFails.pread = failSmallPread;
  shortWrites.pwrite = shortPwrite;
  const Case cases[] = {
      {"flush fails", fsyncFails, 0, 0, "sync ", ".tmp: input/output error"},
      {"close fails", closeFails, 0, 0, "close ", ".tmp: input/output error"},
      {"first sequential read fails", seqFails, 0, 1, "uncached read: read ", ".tmp: input/output error"},
      {"second pass fails", seqFailsLater, 3, 1, "uncached read: read ", ".tmp: input/output error"},
      {"random read fails", randFails, 0, 2, "random read: read ", ".tmp: input/output error"},
      {"short writes still fill the file", shortWrites, 0, 3, "", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    failAfter = c.failAfter;
    auto out = diskBench(Context::background(), Options{}, smallTarget(tmp.path(), 2 * kMiB, 2), c.calls);
    EXPECT_EQ(out.results.size(), c.results) << c.name;
    if (c.errorStart.empty()) {
      EXPECT_FALSE(out.error.has_value()) << c.name << ": " << out.error->text();
    } else {
      ASSERT_TRUE(out.error.has_value()) << c.name;
      const std::string& e = out.error->text();
      EXPECT_EQ(e.rfind(c.errorStart + tmp.path() + "/.pelmora-", 0), 0u) << c.name << ": " << e;
      EXPECT_EQ(e.substr(e.size() - c.errorEnd.size()), c.errorEnd) << c.name << ": " << e;
    }
    const char* ids[] = {"disk.seqwrite/v1", "disk.seqread/v1", "disk.rand4k/v1"};
    for (std::size_t i = 0; i < out.results.size(); ++i) EXPECT_EQ(out.results[i].Test, ids[i]) << c.name;
    EXPECT_TRUE(leftovers(tmp.path()).empty()) << c.name;
    EXPECT_EQ(openTestFile(tmp.path()), -1) << c.name;
  }
}

// A slow drive, made by calls that wait before each block: every write and read pass
// stops at its time limit after whole ranges, each sample is the rate over what was
// done, the later tests read only what was written, and both results say so.
PassMeter* slowMeter = nullptr;
std::uint64_t slowMeterBytes = 0;  // the most the meter showed during a call
void slowStep() {
  ::usleep(10000);
  if (auto r = slowMeter->read()) slowMeterBytes = std::max(slowMeterBytes, r->bytes);
}
ssize_t slowPwrite(int fd, const void* p, size_t n, off_t off) {
  slowStep();
  return ::pwrite(fd, p, n, off);
}
ssize_t slowPread(int fd, void* p, size_t n, off_t off) {
  slowStep();
  return ::pread(fd, p, n, off);
}

TEST(DiskBench, ASlowDriveHasItsPassesCut) {
  TempDir tmp;
  DiskCalls slow;
  slow.pwrite = slowPwrite;
  slow.pread = slowPread;
  // 64 MiB at no more than 100 MiB/s take over 640 ms a pass; the limit is 100 ms.
  DiskTarget t = smallTarget(tmp.path(), 64 * kMiB, 2);
  t.passLimit = std::chrono::milliseconds(100);
  PassMeter meter;
  slowMeter = &meter;
  slowMeterBytes = 0;
  Options o;
  o.Meter = &meter;
  std::vector<std::string> warnings;
  o.Warn = [&](const std::string& w) { warnings.push_back(w); };
  off_t fileSize = -1;
  o.Progress = [&](const result::TestInfo& row) {
    struct stat st{};
    if (row.ID == "disk.seqread/v1" && ::fstat(openTestFile(tmp.path()), &st) == 0) fileSize = st.st_size;
  };
  auto out = diskBench(Context::background(), o, t, slow);
  ASSERT_FALSE(out.error.has_value()) << out.error->text();
  ASSERT_EQ(out.results.size(), 3u);
  // The file ends after whole ranges, short of the whole 64 MiB.
  EXPECT_GT(fileSize, 0);
  EXPECT_LT(fileSize, 64 * kMiB);
  EXPECT_EQ(fileSize % kFlushRange, 0);
  const std::string cut = "the drive was slow, so each pass stopped after 0.1 s, at ";
  for (std::size_t i = 0; i < 2; ++i) {
    const result::Result& r = out.results[i];
    ASSERT_TRUE(r.Samples.has_value()) << r.Test;
    EXPECT_EQ(r.Samples->size(), 2u) << r.Test;
    EXPECT_GT(r.Value, 0) << r.Test;
    ASSERT_EQ(r.Warnings.size(), 1u) << r.Test;
    EXPECT_EQ(r.Warnings[0].rfind(cut, 0), 0u) << r.Warnings[0];
    EXPECT_NE(r.Warnings[0].find(i == 0 ? " of 64 MiB; the figure is the rate over that part" : " MiB; the figure"),
              std::string::npos)
        << r.Warnings[0];
  }
  EXPECT_TRUE(out.results[2].Warnings.empty());
  EXPECT_EQ(warnings.size(), 2u);
  // The pass showed its bytes as it went, and nothing is shown between tests.
  EXPECT_GE(slowMeterBytes, kBlock);
  EXPECT_FALSE(meter.read().has_value());
  EXPECT_TRUE(leftovers(tmp.path()).empty());
  EXPECT_EQ(openTestFile(tmp.path()), -1);
}

// A drive that keeps up is written as it always was: once the first ranges show that
// the whole file fits in the pass's time, the rest of the pass goes to the file cache
// and to the drive with the one flush at its end, without a range handed over on the
// way. (A folder in memory keeps up whatever the machine is doing.)
int rangeCalls = 0;
int countedSyncRange(int fd, off64_t off, off64_t len, unsigned int how) {
  ++rangeCalls;
  return ::sync_file_range(fd, off, len, how);
}

TEST(DiskBench, AFastDriveWritesTheWholeFileWithOneFlush) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir tmp("/dev/shm");
  ASSERT_TRUE(tmp.ok());
  DiskCalls counted;
  counted.syncRange = countedSyncRange;
  rangeCalls = 0;
  // 64 MiB are 16 ranges: handed over one by one they would take 31 calls a pass.
  auto out = diskBench(Context::background(), Options{}, smallTarget(tmp.path(), 64 * kMiB, 2), counted);
  ASSERT_FALSE(out.error.has_value()) << out.error->text();
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_TRUE(out.results[0].Warnings.empty());
  EXPECT_LE(rangeCalls, 2 * 5) << "the ranges were handed over after the drive was seen to keep up";
}

TEST(DiskBench, CancellationAtEveryTestLeavesNothing) {
  for (const char* at : {"disk.seqwrite/v1", "disk.seqread/v1", "disk.rand4k/v1"}) {
    TempDir tmp;
    Context ctx = Context::background().withCancel();
    Options o;
    o.Progress = [&](const result::TestInfo& row) {
      if (row.ID == at) ctx.cancel();
    };
    auto out = diskBench(ctx, o, smallTarget(tmp.path(), 2 * kMiB, 2));
    ASSERT_TRUE(out.error.has_value()) << at;
    EXPECT_TRUE(out.error->is(ErrorKind::Canceled)) << at;
    EXPECT_TRUE(out.results.empty()) << at;
    EXPECT_TRUE(leftovers(tmp.path()).empty()) << at;
    EXPECT_EQ(openTestFile(tmp.path()), -1) << at;
  }
}

TEST(AlignedBuf, StartsOnA4096ByteBoundary) {
  for (int i = 0; i < 4; ++i) {
    AlignedBuf b;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u);
    b.data()[kBlock - 1] = 1;  // the whole megabyte is usable
  }
}

TEST(OpenUncached, NamesThePathInItsError) {
  auto r = openUncached("/nonexistent/pelmora-file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open /nonexistent/pelmora-file: no such file or directory");
}

}  // namespace
}  // namespace pelmora::bench
