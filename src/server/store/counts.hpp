// The counts a comparison reads instead of the results: per scope, per bucket and per
// value, kept up to date as runs arrive (Store::addToCounts) and derived from the results
// already stored when a migration adds them.
#pragma once

#include "base/error.hpp"
#include "server/store/db.hpp"
#include "server/store/store.hpp"

namespace pelmora::server {

// The schema version of the newest count table.
inline constexpr int kCountsVersion = 10;

// Derives the columns added in version 4 from the rows stored before it: the memory of
// each run from its record, the bucket of each result, and the per-scope counts.
Status fillBucketsAndCounts(Conn& c);
// Derives the per-value counts of version 5 from the results stored before it.
Status fillValueCounts(Conn& c);

// Version 6: a run flagged only because samples spread more than tenfold counts again,
// with just those results left out as noisy; the counts are then derived anew.
Status fillNoisy(Conn& c);

// Version 7: the traits of each result from its run's record, and the graphics device
// named in each graphics result's device column; the counts are then derived anew.
Status fillTraitsAndDevices(Conn& c);

// Every difference between the count tables and what the stored results give, one text
// each (empty when they agree).
Result<std::vector<std::string>> compareCounts(Conn& c);
// Replaces the count tables with what the stored results give: those of schema version
// version and before (a migration recounts the tables of its own version).
Status recountAll(Conn& c, int version = kCountsVersion);

// One result as the counts see it.
struct CountedResult {
  std::string test, cpuModel, diskModel;
  double value = 0;
  Counted kind = Counted::Not;
};

// Adds (sign 1) or takes away (sign -1) results in the per-scope, per-bucket and
// per-value counts, in key order (so two writers that touch the same rows take their
// locks in the same order). Rows taken down to zero are removed.
Status applyCounts(Conn& c, std::span<const CountedResult> results, int64_t sign);

}  // namespace pelmora::server
