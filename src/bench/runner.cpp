#include "bench/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/text.hpp"
#include "bench/cpu.hpp"
#include "bench/disk.hpp"
#include "bench/mem.hpp"
#include "result/labels.hpp"
#include "result/link_rate.hpp"
#include "result/measured.hpp"

namespace pelmora::bench {

namespace {

int countAffinity() {
  auto cpus = affinityCpus();
  if (!cpus.empty()) return static_cast<int>(cpus.size());
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

// Counted during static initialisation, before main and before any test changes it.
const int processStartAffinity = countAffinity();

}  // namespace

int affinityCount() { return processStartAffinity; }

pelmora::Result<const result::TestInfo*> Options::progress(std::string_view id) const {
  auto row = result::MustLookup(id);
  if (row && Progress) Progress(**row);
  return row;
}

void Options::warn(const std::string& line) const {
  if (Warn) Warn(line);
}

void Options::sampled(double value) const {
  if (Sampled) Sampled(value);
}

void Options::keepWarnings(result::Result& r, std::vector<std::string> found) const {
  if (Machine && r.Device) {
    auto [row, known] = result::Lookup(r.Test);
    if (known && row.isStorage())
      for (const result::DiskInfo& d : Machine->Disks)
        if (d.ID == *r.Device) {
          if (auto w = result::LinkCeilingWarning(d.Link, r)) found.push_back(std::move(*w));
          break;
        }
  }
  if (found.empty()) return;
  const std::string name = result::ResultName(Machine ? *Machine : result::Machine{}, r);
  for (const std::string& w : found) warn(format("%s: %s", name.c_str(), w.c_str()));
  r.Warnings = std::move(found);
}

int Options::threads() const { return Threads > 0 ? Threads : affinityCount(); }

result::Result SampleSet::result(const result::TestInfo& row) {
  for (double& s : samples) s = round(s);
  result::Result r;
  r.Test = row.ID;
  r.Unit = row.Unit;
  r.Value = result::Median(samples);
  r.Samples = samples;
  r.Threads = threads;
  r.DurationMS = std::max<std::int64_t>(1, elapsed.count() / 1'000'000);
  return r;
}

double round(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return std::strtod(buf, nullptr);
}

double mibPerSec(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  auto ns = elapsed.count();
  double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  if (secs < 1e-9) secs = 1e-9;
  return static_cast<double>(bytes) * 9.5367431640625e-7 / secs;
}

pelmora::Result<result::Result> runOne(const Context& ctx, std::string_view id, const TestFunc& fn,
                                       const Options& opt) {
  auto row = opt.progress(id);
  if (!row) return std::unexpected(row.error());
  auto start = std::chrono::steady_clock::now();
  auto out = fn(ctx, opt);
  if (!out) return std::unexpected(wrap(id, out.error()));
  SampleSet set{std::move(out->values), out->threads,
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)};
  result::Result r = set.result(**row);
  opt.keepWarnings(r, std::move(out->disturbed));
  return r;
}

std::span<const Step> Steps() {
  static constexpr Step steps[] = {
      {"cpu.single.flate/v1", flateBench},
      {"cpu.multi.flate/v1", flateBench},
      {"cpu.single.sha256/v1", shaBench},
      {"cpu.multi.sha256/v1", shaBench},
      {"mem.copy/v1", [](const Context& c, int, const Options& o) { return memCopyBench(c, o); }},
      {"mem.latency/v1", [](const Context& c, int, const Options& o) { return memLatencyBench(c, o); }},
  };
  return steps;
}

int stepTotal(const Options& o) { return static_cast<int>(Steps().size()) + fileTestSteps(o); }

pelmora::Result<std::vector<result::Result>> Run(const Context& ctx, Options opt) {
  const int all = opt.threads();
  std::vector<result::Result> results;
  for (const Step& s : Steps()) {
    auto row = result::MustLookup(s.ID);
    if (!row) return std::unexpected(row.error());
    const int threads = (*row)->AllThreads ? all : 1;
    auto r = runOne(ctx, s.ID, [&](const Context& c, const Options& o) { return s.Fn(c, threads, o); }, opt);
    if (!r) return std::unexpected(r.error());
    results.push_back(std::move(*r));
  }
  // The file-based storage tests of the system disk, the USB drive and the secondary
  // drives; a failing drive only warns, cancellation ends the run with nothing.
  auto storage = fileTests(ctx, opt);
  if (!storage) return std::unexpected(storage.error());
  results.insert(results.end(), std::make_move_iterator(storage->begin()), std::make_move_iterator(storage->end()));
  return results;
}

}  // namespace pelmora::bench
