#include "result/catalogue.hpp"

#include <vector>

#include "base/text.hpp"

namespace pelmora::result {

namespace {
const std::vector<TestInfo>& rows() {
  static const std::vector<TestInfo> table = {
      {.ID = "cpu.multi.flate/v1", .Component = "cpu", .Label = "Compression, all threads", .Unit = "MiB/s",
       .Min = 0.5, .Max = 200000, .HigherIsBetter = true, .AllThreads = true, .Headline = true},
      {.ID = "cpu.single.flate/v1", .Component = "cpu", .Label = "Compression, 1 thread", .Unit = "MiB/s",
       .Min = 0.5, .Max = 2000, .HigherIsBetter = true},
      {.ID = "cpu.multi.sha256/v1", .Component = "cpu", .Label = "SHA-256, all threads", .Unit = "MiB/s",
       .Min = 1, .Max = 2000000, .HigherIsBetter = true, .AllThreads = true},
      {.ID = "cpu.single.sha256/v1", .Component = "cpu", .Label = "SHA-256, 1 thread", .Unit = "MiB/s",
       .Min = 1, .Max = 20000, .HigherIsBetter = true},
      {.ID = "mem.copy/v1", .Component = "ram", .Label = "Copy bandwidth", .Unit = "MiB/s",
       .Min = 50, .Max = 500000, .HigherIsBetter = true, .Headline = true},
      {.ID = "mem.latency/v1", .Component = "ram", .Label = "Random access latency", .Unit = "ns",
       .Min = 1, .Max = 2000},
      {.ID = "disk.seqwrite/v1", .Component = "disk", .Label = "Sequential write + fsync", .Unit = "MiB/s",
       .Min = 0.5, .Max = 60000, .HigherIsBetter = true, .Headline = true},
      {.ID = "disk.seqread/v1", .Component = "disk", .Label = "Sequential read", .Unit = "MiB/s",
       .Min = 1, .Max = 60000, .HigherIsBetter = true},
      {.ID = "disk.rand4k/v1", .Component = "disk", .Label = "Random 4K read, QD1", .Unit = "IOPS",
       .Min = 10, .Max = 5000000, .HigherIsBetter = true},
      {.ID = "usb.seqwrite/v1", .Component = "usb", .Label = "Sequential write + fsync", .Unit = "MiB/s",
       .Min = 0.2, .Max = 10000, .HigherIsBetter = true, .Headline = true},
      {.ID = "usb.seqread/v1", .Component = "usb", .Label = "Sequential read", .Unit = "MiB/s",
       .Min = 0.5, .Max = 10000, .HigherIsBetter = true},
      {.ID = "usb.rand4k/v1", .Component = "usb", .Label = "Random 4K read, QD1", .Unit = "IOPS",
       .Min = 5, .Max = 1000000, .HigherIsBetter = true},
      {.ID = "gpu.fp32/v1", .Component = "gpu", .Label = "Compute, FP32", .Unit = "GFLOPS",
       .Min = 0.1, .Max = 1000000, .HigherIsBetter = true, .Headline = true},
      {.ID = "gpu.fp16/v1", .Component = "gpu", .Label = "Compute, FP16", .Unit = "GFLOPS",
       .Min = 0.1, .Max = 1000000, .HigherIsBetter = true},
      {.ID = "gpu.membw/v1", .Component = "gpu", .Label = "Memory bandwidth", .Unit = "GB/s",
       .Min = 0.01, .Max = 20000, .HigherIsBetter = true},
      {.ID = "gpu.upload/v1", .Component = "gpu", .Label = "Upload", .Unit = "GB/s",
       .Min = 0.01, .Max = 20000, .HigherIsBetter = true, .HostTransfer = true},
      {.ID = "disk.raw.seqread/v1", .Component = "disk", .Label = "Direct sequential read", .Unit = "MiB/s",
       .Min = 0.1, .Max = 60000, .HigherIsBetter = true, .Direct = true},
      {.ID = "disk.raw.rand4k/v1", .Component = "disk", .Label = "Direct random 4K read, QD1", .Unit = "IOPS",
       .Min = 0.1, .Max = 5000000, .HigherIsBetter = true, .Direct = true},
      {.ID = "usb.raw.seqread/v1", .Component = "usb", .Label = "Direct sequential read", .Unit = "MiB/s",
       .Min = 0.1, .Max = 10000, .HigherIsBetter = true, .Direct = true},
      {.ID = "usb.raw.rand4k/v1", .Component = "usb", .Label = "Direct random 4K read, QD1", .Unit = "IOPS",
       .Min = 0.1, .Max = 1000000, .HigherIsBetter = true, .Direct = true},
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

pelmora::Result<const TestInfo*> MustLookup(std::string_view id) {
  for (const auto& r : rows())
    if (r.ID == id) return &r;
  return fail(format("test not in the catalogue: %.*s", static_cast<int>(id.size()), id.data()));
}

}  // namespace pelmora::result
