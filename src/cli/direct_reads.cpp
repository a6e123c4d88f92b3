#include "cli/direct_reads.hpp"

#include <sstream>

#include "cli/report.hpp"

namespace pelmora::cli {

std::vector<bench::RawDrive> rawDriveFor(const hw::Storage& storage, std::optional<int> index) {
  if (!index) return {};
  std::string path = storage.RawDiskPath(*index);
  if (path.empty() || static_cast<std::size_t>(*index) >= storage.Disks.size()) return {};
  const result::DiskInfo& d = storage.Disks[static_cast<std::size_t>(*index)];
  return {bench::RawDrive{*index, path, d.CapacityBytes, d.Kind == "usb"}};
}

std::vector<result::Result> readDirect(const Context& ctx, const std::vector<bench::RawDrive>& drives,
                                       std::ostream& report, const std::optional<HostFs>& host,
                                       const result::Machine* machine) {
  ProgressLine progress(report, false, -1, ctx);
  return readDirect(ctx, drives, progress, host, machine);
}

std::vector<result::Result> readDirect(const Context& ctx, const std::vector<bench::RawDrive>& drives,
                                       ProgressLine& progress, const std::optional<HostFs>& host,
                                       const result::Machine* machine) {
  bench::Options o;
  o.Host = host;
  o.Machine = machine;
  o.Progress = [&](const result::TestInfo& row) { progress.start("  [Storage] " + row.Label, row.Unit); };
  o.Warn = [&](const std::string& line) {
    std::ostringstream text;
    printWarning(text, line);
    progress.print(text.str());
  };
  o.Sampled = [&](double v) { progress.sample(v); };
  o.Meter = &progress.meter();
  auto results = bench::ReadDrives(ctx, drives, o);
  progress.settle();
  return results;
}

}  // namespace pelmora::cli
