// Where each result of a run stands among the runs of the same hardware (the processor
// for processor and memory tests, the drive for storage tests, the graphics device for
// graphics tests) and among all runs, and for a low figure what this machine does
// differently from the same hardware's runs that did better.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "result/catalogue.hpp"
#include "result/records.hpp"
#include "result/service_answers.hpp"
#include "server/store/store.hpp"
#include "server/store/traits.hpp"

namespace pelmora::server {

// Reasons are looked for only among at least this many runs of the same hardware.
inline constexpr int64_t kReasonMinRuns = 10;

// The same-hardware scope of result r of run (its name and model), or none when the
// machine does not name that hardware.
struct HardwareScope {
  std::string_view name;  // result::kScopeProcessor, kScopeDrive or kScopeGraphics
  std::string model;
};
std::optional<HardwareScope> hardwareScopeOf(const result::Machine& machine, const result::Result& r,
                                             const result::TestInfo& row);

// Whether value is a low figure of the scope: below its 10th percentile, or above the
// 90th where lower is better, among at least kReasonMinRuns runs.
bool lowFigure(const result::ResultStanding& s, double value, bool higherIsBetter);

// The differences between mine (the traits of this result) and the traits of the runs of
// the same hardware that did better (better: each distinct traits text with its count),
// as plain sentences ("this machine's memory runs in one channel; 41 of the 47 faster runs
// of this processor use two"), then the result's own warnings. Empty when none is found.
std::vector<std::string> reasonsFor(const Traits& mine, const std::vector<TraitCount>& better, std::string_view scope,
                                    const result::Result& r);

// The rows the store keeps for the results of run, in their order.
std::vector<ResultRow> resultRowsOf(const result::Run& run);

// The standings of every result of run among the same hardware and, with all, among all
// runs as well; with reasons under each low figure.
Result<std::vector<result::ResultStanding>> standingsOf(Store& store, const result::Run& run, bool all);

}  // namespace pelmora::server
