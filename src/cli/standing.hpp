// The lines printed after the run's address that say how this machine stands among runs
// of the same hardware, read from the standings of the service's answer.
#pragma once

#include <string>

#include "result/records.hpp"
#include "result/service_answers.hpp"

namespace pelmora::cli {

// Results compared with fewer runs of the same hardware than this say nothing.
inline constexpr int64_t kStandingMinRuns = 10;

// One line for each result of run below the 10th or above the 90th percentile of at
// least kStandingMinRuns runs of the same processor, drive or graphics device (the first
// such standing of a result), then one line for the rest. Empty when the answer carries
// no standing among the same hardware. The service's texts are made printable.
std::string standingBlock(const result::Response& answer, const result::Run& run);

}  // namespace pelmora::cli
