// Building blocks of the pages: escaping, the page frame and the SVG charts. Every text
// that comes from a run goes through escape() before it reaches a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comparison.hpp"

namespace pelmora::server {

// Text safe inside an element or a quoted attribute: & < > " ' as entities, control
// characters and invalid UTF-8 as U+FFFD.
std::string escape(std::string_view s);

// Percent-encoding for a query value (everything but unreserved characters).
std::string urlEncode(std::string_view s);

// A whole page: the title (escaped here) and the body markup (already escaped).
std::string page(std::string_view title, std::string_view body);

// The style sheet the pages link to (served from /static/style.css).
std::string_view styleSheet();

// A line chart of one result's samples in measurement order, the median drawn as a
// dashed line and named in the chart's text.
std::string samplesChart(const std::vector<double>& samples, double median, std::string_view unit);

// One bar of a histogram: the values from `from` up to (not including) `to`.
struct Bin {
  double from = 0, to = 0;
  int64_t n = 0;
};

// The bucket counts of a comparison merged into at most maxBins bars of equal width on a
// logarithmic scale, spanning the compared values and the mark (when given).
std::vector<Bin> histogramBins(const std::vector<BucketCount>& buckets, std::optional<double> mark, int maxBins);

// The histogram of compared values with labelled axes, one value (this run) marked when
// given.
std::string distributionChart(const std::vector<Bin>& bins, std::optional<double> mark, std::string_view unit);

// The largest figure a page shows; a value above it (or not finite) is left out.
inline constexpr double kLargestShown = 1e15;
bool showable(double v);

// A measured figure as the pages write it: like the client's report (14338, 54.5, 9.88),
// and "–" for a value that is not showable.
std::string figure(double v);

// A count with thousands separated: 25,300.
std::string grouped(int64_t n);

}  // namespace pelmora::server
