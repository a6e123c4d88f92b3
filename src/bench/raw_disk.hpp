// Direct device reads: whole block devices read without file system or cache, only
// ever opened read-only. A sequential read samples the start of each third of the
// device; random 4 KiB reads cover the whole device at queue depth 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "bench/disk.hpp"
#include "bench/runner.hpp"
#include "result/records.hpp"

namespace pelmora::bench {

// One drive to read directly.
struct RawDrive {
  int Device = 0;           // inventory index, copied into every result
  std::string Path;         // block device node
  std::uint64_t Bytes = 0;  // capacity
  bool USB = false;         // "usb" ids and the smaller sequential read
};

// Reads every drive in order; failures only warn "disk [N]: direct read unavailable:
// <error>". Stops early, without a warning, when the context is cancelled.
std::vector<result::Result> ReadDrives(const Context& ctx, const std::vector<RawDrive>& drives, const Options& opt);

// Where the sequential passes read: pass k reads `count` MiB from MiB third*k.
struct RawPlan {
  std::uint64_t third = 0;
  std::uint64_t count = 0;
};
// Fails with "device is too small" below 3 MiB.
Result<RawPlan> planRawReads(std::uint64_t bytes, const DriveClass& kind);

using OpenFunc = std::function<Result<Fd>(const std::string&)>;

// Checks that path names a device node, opens it with open, and refuses the result
// ("device changed while opening") when what was opened is not what was checked.
Result<Fd> openCheckedDevice(const std::string& path, const OpenFunc& open);

// openCheckedDevice with openUncached.
Result<Fd> openRawDisk(const std::string& path);

// The two direct-read tests of one drive. The device is opened with open (openRawDisk
// unless a test hands another) and read through calls.
BenchOutcome readDrive(const Context& ctx, int device, const std::string& path, std::uint64_t bytes,
                       const DriveClass& kind, const Options& opt, const OpenFunc& open = {},
                       const DiskCalls& calls = {});

}  // namespace pelmora::bench
