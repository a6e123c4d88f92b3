// The SVG charts of the pages: a run's samples and the distribution of compared values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/comparison.hpp"

namespace pelmora::server::pages {

// A line chart of one result's samples in measurement order, the median drawn as a
// dashed line and named in the chart's text.
std::string samplesChart(const std::vector<double>& samples, double median, std::string_view unit);

// One bar of a histogram: the values from `from` up to (not including) `to`.
struct Bin {
  double from = 0, to = 0;
  int64_t n = 0;
};

// The bucket counts of a comparison merged into at most maxBins bars of equal width on a
// logarithmic scale, spanning the compared values and the mark (when given). With shift,
// each count is of a group of 2^shift neighbouring buckets, and every bar whole groups.
std::vector<Bin> histogramBins(const std::vector<BucketCount>& buckets, std::optional<double> mark, int maxBins,
                               int shift = 0);

// The histogram of compared values with labelled axes, one value (this run) marked when
// given.
std::string distributionChart(const std::vector<Bin>& bins, std::optional<double> mark, std::string_view unit);

// One point of a history chart: a run's figure, when it arrived, and what changed in the
// machine since the run before (empty: nothing).
struct HistoryPoint {
  double value = 0;
  std::string when;     // RFC 3339
  std::string changed;  // "processor, kernel 6.1 → 6.12"
};

// A line chart of one test's figures over a key's runs, oldest first; a run whose machine
// changed is marked with a dashed line and a hollow dot named by the change.
std::string historyChart(const std::vector<HistoryPoint>& points, std::string_view unit);

// A small bar for one standing: the band from the 10th to the 90th percentile, the
// median as a tick, and this run's value as a dot (filled red outside the band).
std::string standingBar(double value, double p10, double median, double p90, std::string_view unit);

}  // namespace pelmora::server::pages
