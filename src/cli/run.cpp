#include "cli/run.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/context.hpp"
#include "base/hostfs.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "bench/disk.hpp"
#include "bench/runner.hpp"
#include "cli/build_info.hpp"
#include "cli/direct_reads.hpp"
#include "cli/flags.hpp"
#include "cli/graphics.hpp"
#include "cli/submit.hpp"
#include "client/options.hpp"
#include "hw/gpu.hpp"
#include "hw/machine.hpp"
#include "hw/memory.hpp"
#include "hw/storage.hpp"
#include "result/json.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

namespace {

struct Options {
  bool offline = false, yes = false, json = false, noDisk = false, readOnly = false, version = false;
  bool noCountry = false, list = false;
  std::string usb, disks, gpu, diskDir, server, key;
};

FlagSet defineFlags(Options& o) {
  FlagSet fs(format("Corvelle client %s\n\nUsage: pelmora [options]\n\n", kClientVersion));
  using client::Usage;
  fs.stringVar(&o.server, "server", kServerURL, Usage("server"));
  fs.boolVar(&o.yes, "yes", Usage("yes"));
  fs.boolVar(&o.offline, "offline", Usage("offline"));
  fs.boolVar(&o.json, "json", Usage("json"));
  fs.stringVar(&o.diskDir, "disk-dir", "", Usage("disk-dir"));
  fs.boolVar(&o.readOnly, "read-only", Usage("read-only"));
  fs.boolVar(&o.noDisk, "no-disk", Usage("no-disk"));
  fs.stringVar(&o.usb, "usb", "", Usage("usb"));
  fs.boolVar(&o.version, "version", Usage("version"));
  fs.stringVar(&o.disks, "disks", "", Usage("disks"));
  fs.stringVar(&o.gpu, "gpu", "all", Usage("gpu"));
  fs.boolVar(&o.noCountry, "no-country", Usage("no-country"));
  // The token's default comes from the environment after parsing, so that it never
  // shows in the usage text.
  fs.stringVar(&o.key, "key", "", Usage("key"));
  fs.boolVar(&o.list, "list", Usage("list"));
  return fs;
}

}  // namespace

int stepTotal(const bench::Options& o, bool fileTests) {
  int total = 6;  // four processor tests and two memory tests
  if (!fileTests) return total;
  // Each file-tested drive adds write, read and random read; a skip reason drops the reads.
  total += 3 * (static_cast<int>(o.Drives.size()) + (o.NoDisk ? 0 : 1));
  if (!o.USBDir.empty()) total += 3;
  for (const auto& d : o.Drives)
    if (!d.SkipReads.empty()) total -= 2;
  if (!o.SkipReads.empty()) total -= 2;
  if (!o.USBSkipReads.empty()) total -= 2;
  return total;
}

bool validGPUSelection(const std::string& v) {
  if (v == "all" || v == "none") return true;
  if (v.empty() || v.size() > 19) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  if (v.size() > 1 && v[0] == '0') return false;
  // 19 digits may still overflow a signed 64-bit integer.
  return v.size() < 19 || v <= "9223372036854775807";
}

std::string userCacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    return x[0] == '/' ? std::string(x) : std::string();
  }
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.cache";
  return "";
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  Options opt;
  FlagSet fs = defineFlags(opt);
  if (fs.parse(args, err) != FlagSet::Outcome::Ok) return 2;
  if (!fs.wasSet("key"))
    if (const char* k = std::getenv("PELMORA_KEY")) opt.key = k;

  if (opt.version) {
    out << kClientVersion << "\n";
    out.flush();
    err << "Support: " << kSupport << "\n";
    return 0;
  }

  std::ostream& report = opt.json ? err : out;
  if (opt.json && !opt.yes) opt.offline = true;

  if (!validGPUSelection(opt.gpu)) {
    err << "-gpu expects all, none, or a graphics index\n";
    return 2;
  }

  Context ctx = Context::background();
  InterruptGuard interrupts(ctx);

  std::string folder = opt.diskDir;
  if (folder.empty() && opt.readOnly) folder = userCacheDir();
  if (folder.empty() && !opt.readOnly) folder = bench::DefaultDiskDir();

  report << "Corvelle client " << kClientVersion << "\n\n";

  // The machine record. The memory record and the board are read here until the
  // inventory takes them over.
  HostFs host;
  result::Machine machine = hw::Detect(ctx, folder, host, hw::hostPlatform());
  machine.Memory = hw::finishMemory(hw::detectMemory(ctx, host));
  machine.Board = hw::cleanBoard(hw::detectBoard(host));
  machine.GPUs = hw::inventoryGPUs(host);

  report << "\nRunning tests. Close other programs for a fair result.\n";
  report.flush();
  auto startWall = std::chrono::system_clock::now();
  auto startMono = std::chrono::steady_clock::now();

  result::NullableList<result::Result> results;
  results.emplace();
  if (!opt.readOnly) {
    auto graphics = measureGraphics(ctx, machine.GPUs, opt.gpu, report);
    results->insert(results->end(), graphics.begin(), graphics.end());
  }

  if (!opt.readOnly) {
    bench::Options bo;
    bo.NoDisk = opt.noDisk;
    bo.Dir = folder;
    bo.USBDir = opt.usb;
    if (!opt.noDisk && equalFold(machine.Disk.Filesystem, "zfs"))
      bo.SkipReads = "ZFS serves reads from its own cache (ARC), so they would not measure the disk";
    if (machine.USB && equalFold(machine.USB->Filesystem, "zfs"))
      bo.USBSkipReads = "ZFS serves reads from its own cache (ARC), so they would not measure the drive";
    const int total = stepTotal(bo, bench::kFileTests);
    int step = 0;
    bo.Progress = [&](const result::TestInfo& row) {
      ++step;
      report << format("  [%d/%d] %s\n", step, total, row.Label.c_str());
      report.flush();
    };
    bo.Warn = [&](const std::string& line) {
      report << "  warning: " << line << "\n";
      report.flush();
    };
    auto measured = bench::Run(ctx, bo);
    if (!measured) {
      if (measured.error().is(ErrorKind::Canceled)) {
        report << "\nCancelled.\n";
        return 130;
      }
      report << "\nTests failed: " << measured.error().text() << "\n";
      return 1;
    }
    results->insert(results->end(), measured->begin(), measured->end());
  }

  {
    // Direct reads: for now only the system disk, when the inventory knows its device.
    std::vector<result::DiskInfo> disks;
    hw::Storage storage = hw::Inventory(hw::DiskHost{host, hw::hostDiskSystem()}, disks);
    std::vector<bench::RawDrive> raw;
    if (!opt.noDisk) raw = rawDriveFor(storage, storage.Find(folder));
    auto direct = readDirect(ctx, raw, report);
    results->insert(results->end(), direct.begin(), direct.end());
  }

  if (ctx.done()) {
    report << "\nCancelled.\n";
    return 130;
  }
  if (results->empty() && opt.readOnly) {
    err << "No direct read measurements were available.\n";
    return 1;
  }

  result::Run record;
  record.Schema = result::kSchema;
  record.Client = {kClientVersion, "linux", "amd64", kToolchain};
  record.Machine = std::move(machine);
  record.Results = std::move(results);
  record.StartedAt = std::chrono::floor<std::chrono::seconds>(startWall);
  record.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startMono).count();
  record.Country = opt.noCountry ? "off" : "";

  report << "\n";
  report.flush();

  if (opt.json) {
    if (auto text = result::encodeJSONIndent(record)) {
      out << *text;
      out.flush();
    }
  }
  if (opt.offline) return 0;
  return sendRun(ctx, in, report, {opt.server, opt.key, !opt.yes, opt.noCountry}, record);
}

}  // namespace pelmora::cli
