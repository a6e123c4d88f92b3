// The counts a comparison reads instead of the results: per scope, per bucket and per
// value, kept up to date as runs arrive (Store::addToCounts) and derived from the results
// already stored when a migration adds them.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "server/store/db.hpp"

namespace pelmora::server {

// Derives the columns added in version 4 from the rows stored before it: the memory of
// each run from its record, the bucket of each result, and the per-scope counts.
Status fillBucketsAndCounts(Conn& c);
// Derives the per-value counts of version 5 from the results stored before it.
Status fillValueCounts(Conn& c);
// Fills the traits of version 6 from each run's record, names the graphics device of each
// graphics result in its device column and counts the graphics results' device scopes again.
Status fillTraitsAndDevices(Conn& c);
// Adds the counts of the stored results that match only (a fixed condition on results):
// the scope and bucket counts (scopesAndBuckets) or the value counts, in every scope or
// only in those of a device model.
Status countScopes(Conn& c, std::string_view only, bool deviceScopesOnly, bool scopesAndBuckets);

}  // namespace pelmora::server
