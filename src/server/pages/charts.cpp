/*
 * Draws the pages' charts as SVG text: a run's samples, the histogram of compared results, a key's
 * history, and the small bar for one standing. A chart function sets up a Frame, which turns
 * fractions and values into pixels, appends its shapes to a string and closes the svg element
 * itself. The histogram takes two steps: histogramBins merges bucket counts into bars, then
 * distributionChart draws them. Shapes are painted in the order they are appended, so later ones
 * cover earlier ones. A chart that cannot be drawn comes back as an empty string.
 */
#include "server/pages/charts.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"

namespace pelmora::server::pages {

namespace {

// An axis label: the figure as the pages write it.
std::string tick(double v) { return figure(v); }

// The drawing area in SVG units, with margins for the labels. x() takes a fraction from 0 to 1,
// while y() takes a value between lo and hi. With the defaults the plot is 396 wide and 148 high,
// so x(0.5) is 72 + 198 = 270.
struct Frame {
  double width = 480, height = 190, left = 72, right = 12, top = 12, bottom = 30;
  double lo = 0, hi = 1;
  double x(double f) const { return left + f * (width - left - right); }
  double y(double v) const {
    // SVG counts y downwards, so the fraction is turned over: with the defaults hi lands at 12 and
    // lo at 160. An empty range puts the value halfway up instead of dividing by zero.
    double f = hi > lo ? (v - lo) / (hi - lo) : 0.5;
    return top + (1 - f) * (height - top - bottom);
  }
};

// One decimal is enough for coordinates and keeps the markup short.
std::string fixed(double v) { return format("%.1f", v); }

// The value range shown: the data with a margin, never a single point.
void fitRange(Frame& f, double lo, double hi) {
  // All values equal: open a range around them so that y() has something to divide by. 50 becomes
  // 45 to 55, and 0 becomes -1 to 1.
  if (hi <= lo) {
    double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  } else {
    // An 8 % margin keeps the dots off the frame: 100 to 200 becomes 92 to 208, while 1 to 101
    // becomes 0 to 109 because the lower end stops at zero.
    double pad = (hi - lo) * 0.08;
    // Measured figures are never negative: the axis does not pretend they could be.
    lo = lo >= 0 ? std::max(0.0, lo - pad) : lo - pad;
    hi += pad;
  }
  f.lo = lo;
  f.hi = hi;
}

// Opens the svg element and draws the white plot area; the caller must append the closing tag. The
// label is escaped here, so callers pass it raw. The view is copied into a string because %s needs
// a terminated one.
std::string svgOpen(const Frame& f, std::string_view cls, std::string_view label) {
  return format(
             "<svg class=\"%s\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
             "aria-label=\"%s\">",
             std::string(cls).c_str(), f.width, f.height, escape(label).c_str()) +
         format("<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"#ffffff\" stroke=\"#c9ced6\"/>",
                fixed(f.left).c_str(), fixed(f.top).c_str(), fixed(f.width - f.left - f.right).c_str(),
                fixed(f.height - f.top - f.bottom).c_str());
}

// Escapes the text but not the anchor, which must be one of SVG's own words: start, middle or end.
std::string axisLabel(double x, double y, std::string_view anchor, std::string_view text) {
  return format("<text x=\"%s\" y=\"%s\" text-anchor=\"%s\" fill=\"#5d6675\">%s</text>", fixed(x).c_str(),
                fixed(y).c_str(), std::string(anchor).c_str(), escape(text).c_str());
}

}  // namespace

std::string samplesChart(const std::vector<double>& samples, double median, std::string_view unit) {
  Frame f;
  // One figure that cannot be shown would spoil the scale for the rest, so the whole chart is
  // dropped.
  if (samples.empty() || !showable(median) ||
      !std::all_of(samples.begin(), samples.end(), [](double v) { return showable(v); }))
    return "";
  auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  // The median is passed in, not worked out here, so it is counted into the range to keep its line
  // inside the frame.
  fitRange(f, std::min(*lo, median), std::max(*hi, median));
  std::string u(unit);
  std::string out =
      svgOpen(f, "samples", format("%zu samples, median %s %s", samples.size(), figure(median).c_str(), u.c_str()));
  // The text hangs 14 below the top edge, so the upper label stays level with the plot instead of
  // sticking out above it.
  out += axisLabel(f.left - 4, f.y(f.hi) + 14, "end", tick(f.hi));
  out += axisLabel(f.left - 4, f.y(f.lo), "end", tick(f.lo));
  out += axisLabel(f.left, f.height - 8, "start", "sample 1");
  out += axisLabel(f.width - f.right, f.height - 8, "end", format("sample %zu", samples.size()));
  auto xAt = [&](std::size_t i) {
    // A single sample sits in the middle; the general formula would divide zero by zero.
    return f.x(samples.size() == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(samples.size() - 1));
  };
  std::string points;
  for (std::size_t i = 0; i < samples.size(); ++i)
    points += format("%s%s,%s", i ? " " : "", fixed(xAt(i)).c_str(), fixed(f.y(samples[i])).c_str());
  out += format("<polyline points=\"%s\" fill=\"none\" stroke=\"#3b6fb6\" stroke-width=\"1.5\"/>", points.c_str());
  for (std::size_t i = 0; i < samples.size(); ++i)
    out += format(
        "<circle class=\"sample\" cx=\"%s\" cy=\"%s\" r=\"3\" fill=\"#3b6fb6\"><title>sample %zu: %s "
        "%s</title></circle>",
        fixed(xAt(i)).c_str(), fixed(f.y(samples[i])).c_str(), i + 1, figure(samples[i]).c_str(), escape(u).c_str());
  double my = f.y(median);
  out += format(
      "<line class=\"median\" x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#c2410c\" stroke-width=\"1.5\" "
      "stroke-dasharray=\"6 4\"/>",
      fixed(f.left).c_str(), fixed(my).c_str(), fixed(f.width - f.right).c_str(), fixed(my).c_str());
  out +=
      format("<text class=\"median-label\" x=\"%s\" y=\"%s\" text-anchor=\"end\" fill=\"#c2410c\">median %s %s</text>",
             fixed(f.width - f.right - 4).c_str(), fixed(my - 4).c_str(), figure(median).c_str(), escape(u).c_str());
  out += "</svg>";
  return out;
}

// Expects the buckets sorted upwards, with their numbers already shifted to units when shift is
// not zero. The mark is a plain value and is turned into a unit here. No buckets or a maxBins
// below 1 gives no bars.
std::vector<Bin> histogramBins(const std::vector<BucketCount>& buckets, std::optional<double> mark, int maxBins,
                               int shift) {
  std::vector<Bin> out;
  if (buckets.empty() || maxBins < 1) return out;
  // Counts per unit of 2^shift buckets; a unit's values run from the start of its first
  // bucket to the start of the next unit's.
  const int64_t zeroUnit = kZeroBucket >> shift;
  // With a shift of 2, buckets 40 to 43 all fall in unit 10, and unit 10 starts where bucket 40
  // does.
  auto unitOf = [&](double v) { return bucketOf(v) >> shift; };
  auto startOf = [&](int64_t u) { return bucketStart(u << shift); };
  // 0 has a unit of its own far below the others; it is drawn just below the lowest.
  int64_t lowestOther = 0;
  bool haveOther = false;
  for (const auto& b : buckets)
    if (b.bucket != zeroUnit) {
      // The first unit other than zero replaces the starting 0, which is only a placeholder and
      // must not win the minimum.
      lowestOther = haveOther ? std::min(lowestOther, b.bucket) : b.bucket;
      haveOther = true;
    }
  // The mark counts too, or zero could be drawn above it. With counts from unit 50 up and a mark
  // in unit 40, zero goes to 39, not 49.
  if (mark && showable(*mark) && unitOf(*mark) != zeroUnit)
    lowestOther = haveOther ? std::min(lowestOther, unitOf(*mark)) : unitOf(*mark);
  // Moves zero next to the lowest other unit. At its real distance the gap would take up nearly
  // all the bars.
  auto position = [&](int64_t b) { return b == zeroUnit ? lowestOther - 1 : b; };
  // Reading the range off the first and last entry is what needs the sorted input.
  int64_t lo = position(buckets.front().bucket), hi = position(buckets.back().bucket);
  if (mark && showable(*mark)) {
    lo = std::min(lo, position(unitOf(*mark)));
    hi = std::max(hi, position(unitOf(*mark)));
  }
  // Both divisions round up, so the bars never exceed maxBins and still cover the whole span.
  // Units 10 to 29 with maxBins 8 give a span of 20, a width of 3 and 7 bars, the last one
  // reaching one unit past the data.
  int64_t span = hi - lo + 1;
  int64_t width = (span + maxBins - 1) / maxBins;
  int64_t count = (span + width - 1) / width;
  out.resize(static_cast<std::size_t>(count));
  for (int64_t k = 0; k < count; ++k) {
    int64_t first = lo + k * width;
    // The bar that holds the zero unit starts at 0 itself, since its drawn position is not the
    // unit's real number.
    out[static_cast<std::size_t>(k)].from =
        first == lowestOther - 1 && buckets.front().bucket == zeroUnit ? 0 : startOf(first);
    // This is also where the next bar starts, so the bars leave no gaps between them.
    out[static_cast<std::size_t>(k)].to = startOf(first + width);
  }
  // Counts are added, since several units can share a bar. The index stays in range because lo and
  // hi enclose every position.
  for (const auto& b : buckets) out[static_cast<std::size_t>((position(b.bucket) - lo) / width)].n += b.n;
  return out;
}

std::string distributionChart(const std::vector<Bin>& bins, std::optional<double> mark, std::string_view unit) {
  if (bins.empty() && !mark) return "";
  Frame f;
  f.width = 640;
  f.height = 260;
  // The deeper bottom margin holds two lines of text: the bin edges and the name of the axis.
  f.bottom = 52;
  if (bins.empty()) {
    // Nothing compared yet: the frame, a word, and the mark.
    std::string out = svgOpen(f, "distribution", "no compared results yet");
    out += axisLabel(f.width / 2, f.height / 2, "middle", "no compared runs yet");
    // There is no scale without bars, so a mark that can be shown simply stands in the middle.
    // Reading the mark is allowed because the first check has ruled out having neither bars nor
    // mark.
    double x = showable(*mark) ? f.x(0.5) : f.width - f.right;
    out += format(
        "<line class=\"this-run\" x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#c2410c\" stroke-width=\"2\"/>",
        fixed(x).c_str(), fixed(f.top).c_str(), fixed(x).c_str(), fixed(f.height - f.bottom).c_str());
    std::string label =
        showable(*mark) ? "this run: " + figure(*mark) + " " + std::string(unit) : "this run: off the scale";
    out += format("<text class=\"this-run-label\" x=\"%s\" y=\"%s\" text-anchor=\"end\" fill=\"#c2410c\">%s</text>",
                  fixed(x - 4).c_str(), fixed(f.top + 16).c_str(), escape(label).c_str());
    return out + "</svg>";
  }
  // Starts at 1 so that the count axis has a height even when all bars are empty.
  int64_t top = 1;
  for (const auto& b : bins) top = std::max(top, b.n);
  // Same layout as f, but with a linear axis of counts from 0 to the tallest bar.
  Frame counts = f;
  counts.lo = 0;
  counts.hi = static_cast<double>(top);
  std::string u(unit);
  std::string out = svgOpen(f, "distribution",
                            format("histogram of compared results from %s to %s %s", tick(bins.front().from).c_str(),
                                   tick(bins.back().to).c_str(), u.c_str()));
  // Bars are equally wide on the page because they hold equal numbers of logarithmic units. 40
  // bars share 556 units of width, 13.9 each.
  double barWidth = (f.width - f.left - f.right) / static_cast<double>(bins.size());
  auto xOfBin = [&](std::size_t k) { return f.left + barWidth * static_cast<double>(k); };
  for (std::size_t k = 0; k < bins.size(); ++k) {
    if (bins[k].n == 0) continue;
    double y = counts.y(static_cast<double>(bins[k].n));
    // Half a unit on either side leaves a gap between neighbours; the minimum of 1 keeps very
    // narrow bars visible.
    out += format(
        "<rect class=\"bin\" x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"#7da4d8\"><title>%s to %s %s: %s "
        "runs</title></rect>",
        fixed(xOfBin(k) + 0.5).c_str(), fixed(y).c_str(), fixed(std::max(1.0, barWidth - 1)).c_str(),
        fixed(counts.y(0) - y).c_str(), tick(bins[k].from).c_str(), tick(bins[k].to).c_str(), escape(u).c_str(),
        grouped(bins[k].n).c_str());
  }
  // The count axis, and the value axis with its first, middle and last bin edges.
  out += axisLabel(f.left - 6, counts.y(static_cast<double>(top)) + 10, "end", grouped(top));
  out += axisLabel(f.left - 6, counts.y(0), "end", "0");
  out += format(
      "<text x=\"14\" y=\"%s\" text-anchor=\"middle\" fill=\"#5d6675\" transform=\"rotate(-90 14 %s)\">runs</text>",
      fixed(counts.y(static_cast<double>(top) / 2)).c_str(), fixed(counts.y(static_cast<double>(top) / 2)).c_str());
  double axisY = counts.y(0) + 16;
  std::size_t mid = bins.size() / 2;
  out += axisLabel(f.left, axisY, "start", tick(bins.front().from));
  // With fewer than four bars a middle label would crowd the two at the ends.
  if (bins.size() >= 4) out += axisLabel(xOfBin(mid), axisY, "middle", tick(bins[mid].from));
  out += axisLabel(f.width - f.right, axisY, "end", tick(bins.back().to));
  out += axisLabel((f.left + f.width - f.right) / 2, f.height - 6, "middle", u + " (logarithmic scale)");
  if (mark) {
    // Where the mark falls: its bar, and its share of that bar's width on the same
    // logarithmic scale; a figure too large to show sits at the right edge.
    double x = f.width - f.right;
    if (showable(*mark)) {
      // Finds the first bar whose upper edge lies above the mark; a mark beyond them all stays
      // with the last bar.
      std::size_t k = 0;
      while (k + 1 < bins.size() && *mark >= bins[k].to) ++k;
      double share = 0.5;
      // In a bar from 100 to 200 a mark of 141 gives log(1.41) / log(2), about 0.5, so it stands
      // mid-bar. A bar that starts at 0 has no logarithm for its lower edge, and there the mark
      // keeps the default middle.
      if (bins[k].from > 0 && bins[k].to > bins[k].from && *mark > 0)
        share = std::clamp(std::log(*mark / bins[k].from) / std::log(bins[k].to / bins[k].from), 0.0, 1.0);
      x = xOfBin(k) + share * barWidth;
    }
    out += format(
        "<line class=\"this-run\" x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#c2410c\" stroke-width=\"2\"/>",
        fixed(x).c_str(), fixed(f.top).c_str(), fixed(x).c_str(), fixed(counts.y(0)).c_str());
    // The label goes on the side with more room, so it does not run out of the frame.
    bool right = x > f.width / 2;
    std::string label = showable(*mark) ? "this run: " + figure(*mark) + " " + u : "this run: off the scale";
    out += format("<text class=\"this-run-label\" x=\"%s\" y=\"%s\" text-anchor=\"%s\" fill=\"#c2410c\">%s</text>",
                  fixed(right ? x - 4 : x + 4).c_str(), fixed(f.top + 16).c_str(), right ? "end" : "start",
                  escape(label).c_str());
  }
  out += "</svg>";
  return out;
}

std::string historyChart(const std::vector<HistoryPoint>& points, std::string_view unit) {
  if (points.empty() || !std::all_of(points.begin(), points.end(), [](const auto& p) { return showable(p.value); }))
    return "";
  Frame f;
  auto [lo, hi] =
      std::minmax_element(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
  fitRange(f, lo->value, hi->value);
  std::string u(unit);
  std::string out = svgOpen(f, "history", format("%zu runs over time, %s", points.size(), u.c_str()));
  out += axisLabel(f.left - 4, f.y(f.hi) + 14, "end", tick(f.hi));
  out += axisLabel(f.left - 4, f.y(f.lo), "end", tick(f.lo));
  out += axisLabel(f.left, f.height - 8, "start", readableTime(points.front().when, false));
  if (points.size() > 1)
    out += axisLabel(f.width - f.right, f.height - 8, "end", readableTime(points.back().when, false));
  auto xAt = [&](std::size_t i) {
    // Runs are spaced evenly by their place in the list, not by the time between them; the dates
    // serve only as labels.
    return f.x(points.size() == 1 ? 0.5 : static_cast<double>(i) / static_cast<double>(points.size() - 1));
  };
  // The change lines come first so that the curve and the dots are painted over them.
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].changed.empty()) continue;
    out += format(
        "<line class=\"change\" x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#b45309\" stroke-width=\"1.5\" "
        "stroke-dasharray=\"4 3\"><title>%s</title></line>",
        fixed(xAt(i)).c_str(), fixed(f.top).c_str(), fixed(xAt(i)).c_str(), fixed(f.height - f.bottom).c_str(),
        escape("changed: " + points[i].changed).c_str());
  }
  std::string line;
  for (std::size_t i = 0; i < points.size(); ++i)
    line += format("%s%s,%s", i ? " " : "", fixed(xAt(i)).c_str(), fixed(f.y(points[i].value)).c_str());
  out += format("<polyline points=\"%s\" fill=\"none\" stroke=\"#3b6fb6\" stroke-width=\"1.5\"/>", line.c_str());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    bool changed = !p.changed.empty();
    out +=
        format("<circle class=\"%s\" cx=\"%s\" cy=\"%s\" r=\"%s\" fill=\"%s\" stroke=\"%s\" stroke-width=\"2\">",
               changed ? "run changed" : "run", fixed(xAt(i)).c_str(), fixed(f.y(p.value)).c_str(), changed ? "5" : "3",
               changed ? "#ffffff" : "#3b6fb6", changed ? "#b45309" : "#3b6fb6") +
        "<title>" +
        escape(readableTime(p.when) + ": " + figure(p.value) + " " + u + (changed ? "; changed: " + p.changed : "")) +
        "</title></circle>";
  }
  return out + "</svg>";
}

std::string standingBar(double value, double p10, double median, double p90, std::string_view unit) {
  Frame f;
  f.width = 200;
  f.height = 16;
  f.left = 6;
  f.right = 6;
  if (!showable(value) || !showable(p10) || !showable(p90)) return "";
  // The scale takes in this run's value as well as the band, so the dot stays on the bar however
  // far out it lies.
  double lo = std::min(value, p10), hi = std::max(value, p90);
  // With a value of 120 and a band from 80 to 100 the pad is 2.4 and the scale runs from 77.6 to
  // 122.4. If all three are equal, the pad of at least 1 keeps the division in x() away from zero.
  double pad = hi > lo ? (hi - lo) * 0.06 : std::max(1.0, std::fabs(lo) * 0.1);
  lo -= pad;
  hi += pad;
  auto x = [&](double v) { return f.x((v - lo) / (hi - lo)); };
  // A value exactly on either edge of the band still counts as inside.
  bool outside = value < p10 || value > p90;
  std::string label = "this run " + figure(value) + " " + std::string(unit) + "; 10th to 90th percentile " +
                      figure(p10) + " to " + figure(p90) + "; median " + figure(median);
  return format(
             "<svg class=\"bar\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 16\" role=\"img\" "
             "aria-label=\"%s\">",
             escape(label).c_str()) +
         format("<line x1=\"%s\" y1=\"8\" x2=\"%s\" y2=\"8\" stroke=\"#c9ced6\" stroke-width=\"2\"/>",
                fixed(f.x(0)).c_str(), fixed(f.x(1)).c_str()) +
         format("<rect class=\"bar-band\" x=\"%s\" y=\"3\" width=\"%s\" height=\"10\" fill=\"#cfdcf0\"/>",
                fixed(x(p10)).c_str(), fixed(std::max(1.0, x(p90) - x(p10))).c_str()) +
         format(
             "<line class=\"bar-median\" x1=\"%s\" y1=\"1\" x2=\"%s\" y2=\"15\" stroke=\"#3b4452\" "
             "stroke-width=\"2\"/>",
             fixed(x(median)).c_str(), fixed(x(median)).c_str()) +
         format("<circle class=\"bar-mark\" cx=\"%s\" cy=\"8\" r=\"5\" fill=\"%s\"/>", fixed(x(value)).c_str(),
                outside ? "#b3261e" : "#1f5fbf") +
         "</svg>";
}

}  // namespace pelmora::server::pages
