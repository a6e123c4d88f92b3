// What a comparison reads from the store, and the value buckets that keep it cheap: every
// compared result sits in a bucket, and per-scope counts of each bucket are kept up to date
// as runs arrive. A rank or a percentile then costs one read of the bucket counts plus a
// short index range inside one bucket, however many runs are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::server {

// Each octave of values is split into this many equal parts (a bucket is at most 0.4 %
// wide). Bucket numbers grow with the value, so every value of a lower bucket is smaller.
inline constexpr int kBucketsPerOctave = 256;
// The bucket of 0, below every other.
inline constexpr int64_t kZeroBucket = -(int64_t{1} << 40);
// Buckets are also counted in groups of 2^kGroupShift neighbours (a sixteenth of an octave):
// a position is found from a scope's few group counts and the buckets of one group, not
// from every bucket of the scope.
inline constexpr int kGroupShift = 4;
// The group of bucket b (rounded down, negative buckets too).
constexpr int64_t groupOf(int64_t b) { return b >> kGroupShift; }

// The bucket of a finite value >= 0 (exact: no logarithm, only the binary exponent and
// the leading bits of the mantissa).
int64_t bucketOf(double v);
// The smallest value of bucket b; the bucket holds values up to bucketStart(b + 1).
double bucketStart(int64_t b);

// Which results are compared: one test, optionally only one processor or disk model
// (empty: all).
struct Scope {
  std::string test, cpu, disk;
};

struct BucketCount {
  int64_t bucket = 0;
  int64_t n = 0;
};

// One compared result in a list, with what the lists show of its run.
struct Neighbour {
  std::string runId;
  double value = 0;
  std::string cpuModel, memory, receivedAt;
};

// Where a value stands among the compared results: how many are lower and higher.
struct Standing {
  double value = 0;
  int64_t below = 0, above = 0;
};

struct Comparison {
  int64_t n = 0;          // compared results in the scope
  int64_t disturbed = 0;  // results left out because they carry warnings
  int64_t noisy = 0;      // results left out because their samples spread too widely
  // Over the n compared values (meaningful when n > 0): the median (mean of the two middle
  // values for an even n), the 10th and 90th percentiles (nearest rank) and the extremes.
  double median = 0, p10 = 0, p90 = 0, lowest = 0, highest = 0;
  std::vector<BucketCount> buckets;  // non-empty buckets, lowest first
  int bucketShift = 0;               // buckets counts groups of 2^bucketShift buckets
  std::optional<Standing> standing;  // of the marked value, when one was given
  std::vector<Neighbour> nearest;    // compared results closest to the mark, best first
  std::vector<Neighbour> best;       // the best compared results, best first
};

// The 0-based position of the p-th percentile (nearest rank) among n sorted values.
int64_t percentilePosition(int64_t n, int p);

}  // namespace pelmora::server
