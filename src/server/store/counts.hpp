// The counts a comparison reads instead of the results: per scope, per bucket and per
// value, kept up to date as runs arrive (Store::addToCounts) and derived from the results
// already stored when a migration adds them.
#pragma once

#include "base/error.hpp"
#include "server/store/db.hpp"

namespace pelmora::server {

// Derives the columns added in version 4 from the rows stored before it: the memory of
// each run from its record, the bucket of each result, and the per-scope counts.
Status fillBucketsAndCounts(Conn& c);
// Derives the per-value counts of version 5 from the results stored before it.
Status fillValueCounts(Conn& c);

}  // namespace pelmora::server
