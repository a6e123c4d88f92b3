#include "cli/run.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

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
#include "base/flags.hpp"
#include "cli/graphics.hpp"
#include "cli/options.hpp"
#include "cli/progress.hpp"
#include "cli/report.hpp"
#include "cli/saved_run.hpp"
#include "cli/selection.hpp"
#include "cli/submit.hpp"
#include "cli/supervise.hpp"
#include "client/http.hpp"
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

namespace {

// Options that measure or list, which -send replaces; the first one given is named.
constexpr const char* kNotWithSend[] = {"list", "json",      "offline", "disk-dir", "disks",
                                        "usb",  "read-only", "no-disk", "gpu"};

// -send FILE: the consent question unless -yes, then the same submission as at the end
// of a run.
int sendSaved(const Options& opt, const SendLater& later, AnswerReader& answers, const Context& ctx, std::ostream& out,
              std::ostream& err) {
  auto loaded = loadRun(opt.Send);
  if (!loaded) {
    err << "Cannot send " << printable(opt.Send) << ": " << printable(loaded.error().text()) << "\n";
    return 2;
  }
  result::Run& record = *loaded;
  if (opt.NoCountry) record.Country = "off";
  const bool noCountry = record.Country == "off";
  SendSettings settings{opt.Server, opt.Key, !opt.Yes, noCountry};
  settings.onUnsent = [&](bool sendAgain) {
    // The record is still in its file.
    if (sendAgain) out << sendLaterLine(opt.Send, later);
    out.flush();
  };
  return sendRun(ctx, answers, out, settings, record);
}

// The capture named by PELMORA_FSROOT, which stands in for "/" only for -list: nothing
// else may run against it. Sets status when the run must stop.
std::unique_ptr<hw::Capture> openCapture(const Options& opt, std::ostream& err, std::optional<int>& status) {
  const char* root = std::getenv("PELMORA_FSROOT");
  if (!root || !*root) return nullptr;
  if (!opt.List) {
    err << "PELMORA_FSROOT is set: only -list can run against a machine capture\n";
    status = 2;
    return nullptr;
  }
  auto opened = hw::Capture::open(root);
  if (!opened) {
    err << "PELMORA_FSROOT: " << opened.error().text() << "\n";
    status = 2;
    return nullptr;
  }
  return std::move(*opened);
}

// Refuses options that cannot go together and values their rows do not take.
bool refuseOptions(const FlagSet& fs, const Options& opt, std::ostream& err) {
  if (fs.wasSet("send")) {
    for (const char* name : kNotWithSend)
      if (fs.wasSet(name)) {
        err << "-send cannot be combined with -" << name << "\n";
        return true;
      }
  }
  if (auto refused = refusedValue(opt); !refused.empty()) {
    err << refused << "\n";
    return true;
  }
  // Found now rather than after a minute of tests, when the run could not be sent.
  if (!client::isHTTPURL(opt.Server)) {
    err << "invalid value " << quote(opt.Server) << " for flag -server: not an absolute http or https URL with a host\n"
        << fs.usage();
    return true;
  }
  return false;
}

// Why the -gpu selection names no device of the inventory, or "" when it does (or
// names none).
std::string unknownGraphics(const std::vector<result::GPUInfo>& gpus, const std::string& selection) {
  if (selection == "all" || selection == "none" || anyID(gpus, selection)) return "";
  return format("gpu %s is not an available graphics device", quote(selection).c_str());
}

// What the measuring steps share: the run's options, context and machine, and where the
// run reports.
struct Measuring {
  const Options& opt;
  const Context& ctx;
  const HostFs& host;
  const hw::DiskHost& disks;  // the mounts and disks the test folders are on
  result::Machine& machine;
  std::ostream& report;
};

// Every test the plan calls for, in order: the runner's tests, then graphics, then the
// direct reads. Sets status when the run must stop (cancelled, or the tests failed).
std::vector<result::Result> measureAll(const Measuring& m, const DrivePlan& st, const std::string& folder,
                                       const std::vector<bench::RawDrive>& rawDrives, std::optional<int>& status) {
  const Options& opt = m.opt;
  result::Machine& machine = m.machine;
  std::ostream& report = m.report;
  bench::Options bo;
  bo.Drives = st.targets;
  bo.Device = st.systemIndex;
  bo.USBDevice = st.usbIndex;
  bo.Dir = folder;
  bo.NoDisk = opt.NoDisk || !st.systemSkip.empty();
  bo.USBDir = opt.USB;
  if (!opt.NoDisk) bo.SkipReads = bench::readSkipReason(machine.Disk.Filesystem, bench::DriveRole::systemDisk);
  if (machine.USB) bo.USBSkipReads = bench::readSkipReason(machine.USB->Filesystem, bench::DriveRole::usbDrive);
  const int total = stepTotal(bo);
  int step = 0;
  // On a terminal a long test shows what it is doing; anywhere else the lines are
  // written once, as they always were.
  const int terminal = terminalOf(report);
  ProgressLine progress(report, terminal >= 0, terminal, m.ctx);
  bo.Progress = [&](const result::TestInfo& row) {
    ++step;
    progress.start(format("  [%d/%d] %s", step, total, row.Label.c_str()), row.Unit);
  };
  bo.Warn = [&](const std::string& line) {
    std::ostringstream text;
    printWarning(text, line);
    progress.print(text.str());
  };
  bo.Sampled = [&](double v) { progress.sample(v); };
  bo.Meter = &progress.meter();
  bo.Host = m.host;
  bo.Machine = &machine;
  bo.InMemory = [&m](const std::string& dir) { return hw::memoryFilesystem(m.disks, dir); };

  std::vector<result::Result> results;
  if (!opt.ReadOnly) {
    auto measured = bench::Run(m.ctx, bo);
    progress.settle();
    if (!measured) {
      if (measured.error().is(ErrorKind::Canceled)) {
        announceCancelled(report);
        status = 130;
        return {};
      }
      report << "\nTests failed: " << printable(measured.error().text()) << "\n";
      status = 1;
      return {};
    }
    results = std::move(*measured);
    auto graphics = measureGraphics(m.ctx, machine.GPUs, opt.GPU, report);
    results.insert(results.end(), graphics.begin(), graphics.end());
  }

  auto direct = readDirect(m.ctx, rawDrives, progress, m.host, &machine);
  results.insert(results.end(), direct.begin(), direct.end());
  progress.settle();
  return results;
}

// A read-only run that read nothing: each drive that would have been read, and why it
// was not.
int noDirectReads(const Measuring& m, const hw::Storage& storage, const DrivePlan& st, const std::string& folder,
                  std::ostream& err) {
  std::set<int> considered(st.selected.begin(), st.selected.end());
  if (auto sys = storage.Find(folder); sys && !m.opt.NoDisk) considered.insert(*sys);
  for (int i : considered) {
    if (i < 0 || static_cast<std::size_t>(i) >= m.machine.Disks.size()) continue;
    std::string why = notReadReason(storage, i);
    if (why.empty()) continue;
    const auto& d = m.machine.Disks[static_cast<std::size_t>(i)];
    err << format("  [%d] %s: not read directly: %s\n", i,
                  printable(d.Model.empty() ? "not identified" : d.Model).c_str(), why.c_str());
  }
  err << "No direct read measurements were available.\n";
  return 1;
}

// -list -json: the machine record on standard output, as the run record holds it.
int printMachineJSON(const result::Machine& machine, std::ostream& out, std::ostream& err) {
  auto text = result::encodeJSONIndent(machine);
  if (!text) {
    err << printable(text.error().text()) << "\n";
    return 1;
  }
  out << *text;
  out.flush();
  return 0;
}

// The end of a measured run: the record completed, the results printed (and the record
// as JSON with -json), then sent unless the run is offline.
int finishRun(const Measuring& m, const SendLater& later, AnswerReader& answers, result::Run& record,
              std::chrono::system_clock::time_point startWall, std::chrono::steady_clock::time_point startMono,
              std::ostream& out) {
  const Options& opt = m.opt;
  std::ostream& report = m.report;
  record.Schema = result::kSchema;
  record.Client = {kClientVersion, "linux", "amd64", kToolchain};
  record.StartedAt = std::chrono::floor<std::chrono::seconds>(startWall);
  record.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startMono).count();
  record.Country = opt.NoCountry ? "off" : "";

  report << "\n";
  printResults(report, *record.Results, record.Machine);

  if (opt.JSON) {
    if (auto text = result::encodeJSONIndent(record)) {
      out << *text;
      out.flush();
    }
  }
  if (opt.Offline) return 0;
  SendSettings settings{opt.Server, opt.Key, !opt.Yes, opt.NoCountry};
  settings.onUnsent = [&](bool sendAgain) { keepUnsent(report, record, savedRunFolder(), later, sendAgain); };
  return sendRun(m.ctx, answers, report, settings, record);
}

// The folder of the write tests: -disk-dir, else the one the captured machine would have
// used (nothing is looked at or created on this machine), else this machine's default.
std::string testFolder(const Options& opt, const hw::Capture* capture) {
  if (!opt.DiskDir.empty()) return opt.DiskDir;
  if (capture) return capture->facts().folder;
  return opt.ReadOnly ? userCacheDir() : bench::DefaultDiskDir();
}

// A -disk-dir that cannot be used is refused before any test, not after the processor
// tests as a warning: true, with the line written to err, when it is.
bool refuseTestFolder(const Options& opt, const hw::DiskHost& disks, std::ostream& err) {
  if (opt.DiskDir.empty() || opt.NoDisk || opt.ReadOnly) return false;
  if (auto usable = bench::CheckTestFolder(opt.DiskDir); !usable) {
    err << "Cannot use the test folder: " << printable(usable.error().text()) << "\n";
    return true;
  }
  auto shortfall = hw::roomShortfall(disks.sys, opt.DiskDir, static_cast<std::uint64_t>(result::kInternalSize));
  if (shortfall && !shortfall->empty()) {
    err << "Cannot use the test folder: " << printable(*shortfall) << "\n";
    return true;
  }
  return false;
}

}  // namespace

int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  // A defect of the program's own disk rule file stops every run before any work.
  if (const auto& rules = result::diskRules(); !rules) {
    err << rules.error().text() << "\n";
    return 2;
  }
  Options opt;
  FlagSet fs = defineFlags(opt);
  if (fs.parse(args, err) != FlagSet::Outcome::Ok) return 2;
  applyEnvironment(fs, opt);

  if (opt.Version) {
    out << kClientVersion << "\n";
    out.flush();
    err << "Support: " << kSupport << "\n";
    return 0;
  }

  std::optional<int> status;
  std::unique_ptr<hw::Capture> capture = openCapture(opt, err, status);
  if (status) return *status;

  if (refuseOptions(fs, opt, err)) return 2;

  std::ostream& report = opt.JSON ? err : out;
  if (opt.JSON && !opt.Yes) opt.Offline = true;

  // Every folder is made absolute once, here: the mount table, stat and statfs must all
  // see the same folder, and the mount table only holds absolute paths.
  const std::string cwd = currentFolder();
  opt.DiskDir = absoluteFolder(opt.DiskDir, cwd);
  opt.USB = absoluteFolder(opt.USB, cwd);

  Context ctx = Context::background();
  InterruptGuard interrupts(ctx);
  AnswerReader answers(in, ctx);
  // A cancelled question reads as an empty answer here; the run checks for the
  // cancellation right after the questions.
  auto readLine = [&answers] { return answers.next().value_or(""); };

  // What a later "pelmora -send" must repeat of this command line.
  const SendLater later{fs.wasSet("server") ? opt.Server : "", opt.NoCountry};
  if (fs.wasSet("send")) return sendSaved(opt, later, answers, ctx, out, err);

  const std::string folder = testFolder(opt, capture.get());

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
  if (opt.List) return opt.JSON ? printMachineJSON(machine, out, err) : 0;

  if (auto unknown = unknownGraphics(machine.GPUs, opt.GPU); !unknown.empty()) {
    err << unknown << "\n";
    return 2;
  }

  if (refuseTestFolder(opt, disks, err)) return 2;

  PlanOptions po{folder, opt.USB, opt.Disks, opt.NoDisk, opt.ReadOnly, args.empty(), cwd, ::geteuid() == 0};
  auto plan = planDrives(storage, machine, po, report, readLine);
  if (ctx.done()) {
    announceCancelled(report);
    return 130;
  }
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

  const Measuring m{opt, ctx, host, disks, machine, report};
  record.Results = measureAll(m, st, folder, rawDrives, status);
  if (status) return *status;
  auto& results = *record.Results;

  if (ctx.done()) {
    announceCancelled(report);
    return 130;
  }
  if (results.empty()) return noDirectReads(m, storage, st, folder, err);

  storage.MarkTested(results);

  return finishRun(m, later, answers, record, startWall, startMono, out);
}

}  // namespace pelmora::cli
