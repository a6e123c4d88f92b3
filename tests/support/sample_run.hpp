// One small, complete run record for the tests that save, load or send a run: the
// schema, a client, a processor, one result, the start time and the duration. A test
// changes only the fields it looks at.
#pragma once

#include <chrono>

#include "result/records.hpp"
#include "version.hpp"

namespace pelmora::testing {

inline result::Run sampleRun() {
  using namespace std::chrono;
  result::Run r;
  r.Schema = result::kSchema;
  r.Client = {pelmora::testing::kVersion, "linux", "amd64", "GNU 12.2.0"};
  r.Machine.CPU.Model = "AMD Ryzen 7 5800X 8-Core Processor";
  r.Machine.CPU.Cores = 8;
  r.Machine.CPU.Threads = 16;
  r.Results.emplace();
  result::Result sha;
  sha.Test = "cpu.single.sha256/v1";
  sha.Value = 1875.5;
  sha.Unit = "MiB/s";
  r.Results->push_back(sha);
  r.StartedAt = sys_days{March / 1 / 2025} + hours(14) + minutes(5) + seconds(9);
  r.DurationMS = 61234;
  r.Country = "off";  // never looked up: no test depends on where it runs
  return r;
}

}  // namespace pelmora::testing
