#include "cli/run.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "base/context.hpp"
#include "base/hostfs.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "bench/disk.hpp"
#include "bench/runner.hpp"
#include "cli/answer.hpp"
#include "cli/build_info.hpp"
#include "cli/direct_reads.hpp"
#include "cli/drive_plan.hpp"
#include "cli/flags.hpp"
#include "cli/graphics.hpp"
#include "cli/options.hpp"
#include "cli/report.hpp"
#include "cli/saved_run.hpp"
#include "cli/selection.hpp"
#include "cli/submit.hpp"
#include "hw/capture.hpp"
#include "result/disks.hpp"
#include "hw/gpu.hpp"
#include "hw/machine.hpp"
#include "hw/inventory.hpp"
#include "hw/memory.hpp"
#include "hw/storage.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

bool validGPUSelection(const std::string& v) {
  if (v == "all" || v == "none") return true;
  if (v.empty() || v.size() > 19) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  if (v.size() > 1 && v[0] == '0') return false;
  // 19 digits may still overflow a signed 64-bit integer.
  return v.size() < 19 || v <= "9223372036854775807";
}

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // A defect of the program's own disk rule file stops every run before any work.
  if (const auto& rules = result::diskRules(); !rules) {
    err << rules.error().text() << "\n";
    return 2;
  }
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

  // A machine capture stands in for "/" only for -list: nothing else may run against it.
  std::unique_ptr<hw::Capture> capture;
  if (const char* root = std::getenv("PELMORA_FSROOT"); root && *root) {
    if (!opt.list) {
      err << "PELMORA_FSROOT is set: only -list can run against a machine capture\n";
      return 2;
    }
    auto opened = hw::Capture::open(root);
    if (!opened) {
      err << "PELMORA_FSROOT: " << opened.error().text() << "\n";
      return 2;
    }
    capture = std::move(*opened);
  }

  std::ostream& report = opt.json ? err : out;
  if (opt.json && !opt.yes) opt.offline = true;

  if (!validGPUSelection(opt.gpu)) {
    err << "-gpu expects all, none, or a graphics index\n";
    return 2;
  }

  // Every folder is made absolute once, here: the mount table, stat and statfs must all
  // see the same folder, and the mount table only holds absolute paths.
  const std::string cwd = currentFolder();
  opt.diskDir = absoluteFolder(opt.diskDir, cwd);
  opt.usb = absoluteFolder(opt.usb, cwd);

  auto readLine = [&in] { return readAnswer(in); };
  Context ctx = Context::background();
  InterruptGuard interrupts(ctx);

  std::string folder = opt.diskDir;
  if (capture) {
    // The folder the captured machine would have used; nothing is looked at or created
    // on this machine.
    if (folder.empty()) folder = capture->facts().folder;
  } else if (folder.empty()) {
    folder = opt.readOnly ? userCacheDir() : bench::DefaultDiskDir();
  }

  report << clientBanner() << "\n\n";
  report.flush();

  // The record lives from here on: the storage inventory shares its disk list.
  result::Run record;
  HostFs host;
  hw::DiskHost disks = capture ? capture->host() : hw::DiskHost{host, hw::hostDiskSystem()};
  const hw::Platform& platform = capture ? capture->facts().platform : hw::hostPlatform();
  const hw::DriveCommands& commands = capture ? capture->commands() : hw::realDriveCommands();
  record.Machine = hw::Detect(ctx, folder, disks.fs, platform, disks.sys);
  result::Machine& machine = record.Machine;
  hw::Storage storage = hw::Inventory(ctx, disks, machine, commands);

  // Whether the counters could have been read: this user, or the captured machine's.
  printMachine(report, machine, commands.isAdmin());
  if (opt.list) return 0;

  PlanOptions po{folder, opt.usb, opt.disks, opt.noDisk, opt.readOnly, args.empty(), cwd};
  auto plan = planDrives(storage, machine, po, report, readLine);
  if (!plan) {
    err << printable(plan.error().text()) << "\n";
    return 2;
  }
  DrivePlan& st = *plan;

  std::vector<bench::RawDrive> rawDrives;
  for (const auto& d : machine.Disks) {
    if (!st.selected.contains(d.ID)) continue;
    for (auto& r : rawDriveFor(storage, d.ID)) rawDrives.push_back(std::move(r));
  }

  report << "\nRunning tests. Close other programs for a fair result.\n";
  report.flush();
  auto startWall = std::chrono::system_clock::now();
  auto startMono = std::chrono::steady_clock::now();

  bench::Options bo;
  bo.Drives = st.targets;
  bo.Device = st.systemIndex;
  bo.USBDevice = st.usbIndex;
  bo.Dir = folder;
  bo.NoDisk = opt.noDisk;
  bo.USBDir = opt.usb;
  if (!opt.noDisk) bo.SkipReads = bench::readSkipReason(machine.Disk.Filesystem, bench::driveRole::systemDisk);
  if (machine.USB) bo.USBSkipReads = bench::readSkipReason(machine.USB->Filesystem, bench::driveRole::usbDrive);
  const int total = stepTotal(bo);
  int step = 0;
  auto warn = [&](const std::string& line) { printWarning(report, line); };
  bo.Progress = [&](const result::TestInfo& row) {
    ++step;
    report << format("  [%d/%d] %s\n", step, total, row.Label.c_str());
    report.flush();
  };
  bo.Warn = warn;
  bo.Host = host;
  bo.Machine = &machine;

  record.Results.emplace();
  auto& results = *record.Results;
  if (!opt.readOnly) {
    auto measured = bench::Run(ctx, bo);
    if (!measured) {
      if (measured.error().is(ErrorKind::Canceled)) {
        report << "\nCancelled.\n";
        return 130;
      }
      report << "\nTests failed: " << printable(measured.error().text()) << "\n";
      return 1;
    }
    results = std::move(*measured);
    auto graphics = measureGraphics(ctx, machine.GPUs, opt.gpu, report);
    results.insert(results.end(), graphics.begin(), graphics.end());
  }

  auto direct = readDirect(ctx, rawDrives, report, host, &machine);
  results.insert(results.end(), direct.begin(), direct.end());

  if (ctx.done()) {
    report << "\nCancelled.\n";
    return 130;
  }
  if (results.empty()) {
    err << "No direct read measurements were available.\n";
    return 1;
  }

  storage.MarkTested(results);

  record.Schema = result::kSchema;
  record.Client = {kClientVersion, "linux", "amd64", kToolchain};
  record.StartedAt = std::chrono::floor<std::chrono::seconds>(startWall);
  record.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startMono).count();
  record.Country = opt.noCountry ? "off" : "";

  report << "\n";
  printResults(report, results, machine);

  if (opt.json) {
    if (auto text = result::encodeJSONIndent(record)) {
      out << *text;
      out.flush();
    }
  }
  if (opt.offline) return 0;
  int status = sendRun(ctx, in, report, {opt.server, opt.key, !opt.yes, opt.noCountry}, record);
  if (status == 1) keepUnsent(report, record, savedRunFolder());  // sending failed
  return status;
}

}  // namespace pelmora::cli
