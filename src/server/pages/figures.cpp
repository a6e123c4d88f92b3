/*
 * Turns measured values, counts and stored times into the text and small pieces of markup the
 * pages show. Values pass through figure(), which puts a dash for what showable() refuses;
 * withUnit() and spreadItems() build on it. spreadItems() and timeTag() return finished markup,
 * while the others return plain text that a caller has to escape.
 */
#include "server/pages/figures.hpp"

#include <cmath>

#include "base/text.hpp"
#include "result/labels.hpp"
#include "server/pages/frame.hpp"

namespace pelmora::server::pages {

bool showable(double v) { return std::isfinite(v) && std::fabs(v) <= kLargestShown; }

std::string figure(double v) { return showable(v) ? result::formatValue(v) : "–"; }

std::string withUnit(double v, const std::string& unit) { return figure(v) + " " + unit; }

std::string spreadItems(int64_t n, double median, double p10, double p90, const std::string& unit) {
  return "<dt>Runs compared</dt><dd class=\"n\">" + grouped(n) + "</dd><dt>Median</dt><dd class=\"median\">" +
         escape(withUnit(median, unit)) + "</dd><dt>Middle 80 %</dt><dd class=\"band\">" + escape(figure(p10)) +
         " to " + escape(withUnit(p90, unit)) + " (10th to 90th percentile)</dd>";
}

std::string readableTime(std::string_view s, bool timeOfDay) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto digits = [&](std::size_t at, std::size_t n) -> int {
    // Gives -1 for a field past the end or with a non-digit, so the reads below may run before the
    // length is known.
    if (s.size() < at + n) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2);
  // The length test comes first because the indexing after it needs it; sixteen characters reach
  // through the minutes, and what follows them is ignored.
  bool shaped = s.size() >= 16 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':';
  if (!shaped || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59)
    return std::string(s);
  std::string out = format("%d %s %04d", day, kMonths[month - 1], year);
  if (timeOfDay) out += format(", %02d:%02d UTC", hour, minute);
  return out;
}

std::string timeTag(std::string_view stamp, bool timeOfDay) {
  std::string exact = escape(stamp);
  return "<time datetime=\"" + exact + "\" title=\"" + exact + "\">" + escape(readableTime(stamp, timeOfDay)) +
         "</time>";
}

std::string fasterThan(int64_t beaten, int64_t n) {
  // Multiplying before dividing keeps the whole percent: 144 of 1,200 gives 14400 / 1200 = 12. 5
  // of 1,200 gives 0, hence the wording below for a small share.
  int64_t pct = n > 0 ? beaten * 100 / n : 0;
  std::string share = pct == 0 && beaten > 0 ? "fewer than 1 %" : format("%lld %%", static_cast<long long>(pct));
  return "faster than " + share + " of " + grouped(n) + (n == 1 ? " run" : " runs") + " (" + grouped(beaten) +
         " of them)";
}

}  // namespace pelmora::server::pages
