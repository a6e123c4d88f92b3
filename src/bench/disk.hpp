// File-based storage tests: sequential write with a final flush, sequential reads that
// bypass the file cache, and random 4 KiB reads one at a time, all through one temporary
// file per drive. The file's name is removed right after it is created, so nothing of it
// can outlive the process, whatever ends it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "bench/runner.hpp"
#include "result/catalogue.hpp"
#include "result/records.hpp"

namespace pelmora::bench {

inline constexpr std::size_t kBlock = 1 << 20;    // bytes per sequential I/O
inline constexpr std::size_t kSmallBlock = 4096;  // bytes per random read, and the alignment
// The write test hands the file to the drive in ranges of this size as it goes, so that
// a slow drive never has more than two ranges waiting for it.
inline constexpr std::int64_t kFlushRange = 4 << 20;
// How much of a pass must be on the drive before its pace decides whether the rest of
// the pass needs the ranges.
inline constexpr std::int64_t kProbeBytes = 2 * kFlushRange;
// How long one pass of a sequential test may take. A drive that needs longer for the
// whole file or stretch (below about 85 MiB/s on the 512 MiB file, 43 MiB/s on the 256
// MiB one) has its passes cut there: six passes of 6 s and the random reads keep a
// 2 MiB/s drive's file tests under a minute, where the whole file would take half an
// hour.
inline constexpr std::chrono::milliseconds kPassLimit{6000};

// One drive's file tests.
struct DiskTarget {
  std::optional<int> device;  // copied into every result of the target
  std::string prefix;         // "disk" or "usb"
  std::string dir;            // folder for the test file
  std::int64_t size = 0;      // test file size in bytes
  int rounds = 0;             // write passes and read passes
  std::string skipReads;      // when set, only the write test runs; the text is the reason
  std::string inMemory;       // the file system in memory that holds dir, or ""
  // The random read test samples for randBudget in samples of randSample each (at
  // least three samples).
  std::chrono::milliseconds randBudget{4000};
  std::chrono::milliseconds randSample{500};
  // Each write and read pass stops after a whole block or range once this has passed.
  std::chrono::milliseconds passLimit{kPassLimit};
};

// What the kind of a drive decides about its tests: the first part of its test ids and
// warning labels, the test file's size and passes, and how much of each third the
// direct sequential read takes.
struct DriveClass {
  std::string_view prefix;                          // "disk" or "usb"
  std::int64_t size = 0;                            // test file size in bytes
  int rounds = 0;                                   // write passes and read passes
  std::uint64_t readCapMiB = 0;                     // direct sequential read, per third
  std::chrono::milliseconds passLimit{kPassLimit};  // of each sequential pass
};
inline constexpr DriveClass kInternalDrive{"disk", result::kInternalSize, 3, 128, kPassLimit};
inline constexpr DriveClass kUSBDrive{"usb", result::kUSBSize, 2, 64, kPassLimit};
inline const DriveClass& driveClass(bool usb) { return usb ? kUSBDrive : kInternalDrive; }

// A target of the class: an internal drive (512 MiB, 3 passes, "disk" ids) or a USB
// drive (256 MiB, 2 passes, "usb" ids).
DiskTarget makeDiskTarget(const DriveClass& kind, std::string dir, std::string skipReads, std::optional<int> device);

// The targets of the storage phase in order: the system disk, the USB drive, then the
// secondary drives.
std::vector<DiskTarget> diskTargets(const Options& opt);

// The warning every storage figure of a folder in memory carries.
std::string inMemoryWarning(std::string_view filesystem);

// Which drive a folder's file tests are for; the reason texts are worded for each.
enum class DriveRole { systemDisk, usbDrive, secondary };

// Why the file read tests cannot measure a drive whose folder is on this file system
// (they would read a cache, not the drive); "" when they can.
std::string readSkipReason(std::string_view filesystem, DriveRole role);

// How many tests the storage phase announces for these options, without touching any
// folder.
int fileTestSteps(const Options& opt);

// Whether the file tests can use dir: it exists, is a folder, and this user may create
// the test file in it (a file is created and removed again to find out). The errors
// are "stat DIR: ...", "DIR is not a folder" and the creation's own error.
Status CheckTestFolder(const std::string& dir);

// "disk", "usb", or "disk [0]" when the target has a device index.
std::string targetLabel(const DiskTarget& t);
// The label of a storage warning: prefix, then " [N]" and the drive's model as the
// results table names it when there is a device index (and a machine record to name
// it from): "disk [0] Samsung SSD 870 EVO 1TB". component names the drive's kind for
// the model ("disk" or "usb"), the prefix when empty.
std::string driveLabel(const Options& opt, std::string_view prefix, std::optional<int> device,
                       std::string_view component = {});

// The folder for the system-disk test file: <user cache>/pelmora, created 0700 when
// missing; otherwise $TMPDIR or /tmp.
std::string DefaultDiskDir();

// A 1 MiB I/O buffer starting at a 4096-byte boundary, as uncached I/O requires.
class AlignedBuf {
 public:
  AlignedBuf();
  unsigned char* data() const { return data_; }

 private:
  std::unique_ptr<unsigned char[]> raw_;
  unsigned char* data_ = nullptr;
};

// Opens path read-only, bypassing the file cache (O_DIRECT).
Result<Fd> openUncached(const std::string& path);

// Tells the kernel that the file's cached pages are no longer needed; the outcome is
// ignored.
void afterWrite(int fd);

// Results of one target or drive, and the error that stopped the rest of its tests.
struct BenchOutcome {
  std::vector<result::Result> results;
  std::optional<Error> error;
};

// The system calls the file tests make, so that tests can make them fail. The defaults
// are the plain calls; one indirect call per block costs nothing measurable.
struct DiskCalls {
  ssize_t (*pwrite)(int, const void*, size_t, off_t) = ::pwrite;
  ssize_t (*pread)(int, void*, size_t, off_t) = ::pread;
  int (*fsync)(int) = ::fsync;
  int (*close)(int) = ::close;
  int (*syncRange)(int, off64_t, off64_t, unsigned int) = ::sync_file_range;
};

// The warning of a test whose passes were cut at limit: the least that a pass did and
// what a whole pass would have done, in MiB.
std::string slowDriveWarning(std::chrono::milliseconds limit, std::uint64_t leastBytes, std::uint64_t wholeBytes);

// Reads exactly n bytes at off, continuing short reads; returns 0, an error number, or
// -1 at the end of the file or device.
int readBlock(const DiskCalls& calls, int fd, unsigned char* p, std::size_t n, off_t off);
// "read PATH: ..." for an error of readBlock.
Error readError(const std::string& path, int err);

// Runs the write, sequential read and random read tests of one target. Results of
// tests that ran are kept when a later one fails; the error says why the rest did not
// run. The test file is gone when this returns.
BenchOutcome diskBench(const Context& ctx, const Options& opt, const DiskTarget& t, const DiskCalls& calls = {});

using DiskBenchFunc = std::function<BenchOutcome(const Context&, const Options&, const DiskTarget&)>;

// The storage phase: every target in order; a failing target warns "<label>: <error>"
// and keeps the results it has; only cancellation fails the phase.
Result<std::vector<result::Result>> fileTests(const Context& ctx, const Options& opt, const DiskBenchFunc& bench = {});

}  // namespace pelmora::bench
