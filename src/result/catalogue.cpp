#include "result/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pelmora::result {

namespace {
TestInfo row(std::string id, std::string comp, std::string label, std::string unit, double min, double max,
             bool higher, bool allThreads, bool headline, bool direct = false, bool host = false) {
  return TestInfo{direct, host, std::move(id), std::move(comp), std::move(label), std::move(unit),
                  higher, allThreads, min,   max,  headline};
}

const std::vector<TestInfo>& rows() {
  static const std::vector<TestInfo> table = {
      row("cpu.multi.flate/v1", "cpu", "Compression, all threads", "MiB/s", 0.5, 200000, true, true, true),
      row("cpu.single.flate/v1", "cpu", "Compression, 1 thread", "MiB/s", 0.5, 2000, true, false, false),
      row("cpu.multi.sha256/v1", "cpu", "SHA-256, all threads", "MiB/s", 1, 2000000, true, true, false),
      row("cpu.single.sha256/v1", "cpu", "SHA-256, 1 thread", "MiB/s", 1, 20000, true, false, false),
      row("mem.copy/v1", "ram", "Copy bandwidth", "MiB/s", 50, 500000, true, false, true),
      row("mem.latency/v1", "ram", "Random access latency", "ns", 1, 2000, false, false, false),
      row("disk.seqwrite/v1", "disk", "Sequential write + fsync", "MiB/s", 0.5, 60000, true, false, true),
      row("disk.seqread/v1", "disk", "Sequential read", "MiB/s", 1, 60000, true, false, false),
      row("disk.rand4k/v1", "disk", "Random 4K read, QD1", "IOPS", 10, 5000000, true, false, false),
      row("usb.seqwrite/v1", "usb", "Sequential write + fsync", "MiB/s", 0.2, 10000, true, false, true),
      row("usb.seqread/v1", "usb", "Sequential read", "MiB/s", 0.5, 10000, true, false, false),
      row("usb.rand4k/v1", "usb", "Random 4K read, QD1", "IOPS", 5, 1000000, true, false, false),
      row("gpu.fp32/v1", "gpu", "Compute, FP32", "GFLOPS", 0.1, 1000000, true, false, true),
      row("gpu.fp16/v1", "gpu", "Compute, FP16", "GFLOPS", 0.1, 1000000, true, false, false),
      row("gpu.membw/v1", "gpu", "Memory bandwidth", "GB/s", 0.01, 20000, true, false, false),
      row("gpu.upload/v1", "gpu", "Upload", "GB/s", 0.01, 20000, true, false, false, false, true),
      row("disk.raw.seqread/v1", "disk", "Direct sequential read", "MiB/s", 0.1, 60000, true, false, false, true),
      row("disk.raw.rand4k/v1", "disk", "Direct random 4K read, QD1", "IOPS", 0.1, 5000000, true, false, false,
          true),
      row("usb.raw.seqread/v1", "usb", "Direct sequential read", "MiB/s", 0.1, 10000, true, false, false, true),
      row("usb.raw.rand4k/v1", "usb", "Direct random 4K read, QD1", "IOPS", 0.1, 1000000, true, false, false,
          true),
  };
  return table;
}
}  // namespace

std::span<const TestInfo> Catalogue() { return rows(); }

std::pair<TestInfo, bool> Lookup(std::string_view id) {
  for (const auto& r : rows())
    if (r.ID == id) return {r, true};
  return {TestInfo{}, false};
}

const TestInfo& MustLookup(std::string_view id) {
  for (const auto& r : rows())
    if (r.ID == id) return r;
  std::fprintf(stderr, "test not in the catalogue: %.*s\n", static_cast<int>(id.size()), id.data());
  std::exit(2);
}

}  // namespace pelmora::result
