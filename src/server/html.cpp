/*
 * Builds pages and SVG charts as strings, with text escaped at the point where it enters the
 * markup. A chart settles its value range first, then maps values to coordinates through a Frame
 * and appends its elements in paint order. Unit strings travel raw and are escaped once, by
 * svgOpen and axisLabel or at the format call; escaping them earlier would show entities in the
 * text.
 */
#include "server/html.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace pelmora::server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length. A stray continuation byte such as 0x80 matches no
  // pattern and gives 0, as does a sequence cut off by the end of s.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  // Drops the length marker, then takes six bits per continuation byte: E2 82 AC gives 0x2, 0x82,
  // 0x20AC. The range checks need the value: C0 AF has the right shape but decodes to 0x2F, an
  // overlong form.
  unsigned cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  // Overlong forms, surrogates and values beyond U+10FFFF are not text.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    std::size_t n = utf8Length(s, i);
    // One replacement per bad byte, then a retry at the next, so a broken sequence does not
    // swallow a valid character behind it.
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          // Tab and line feed are below 0x20 too, so line breaks do not survive escaping.
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += kReplacement;
          else
            out += c;
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string urlEncode(std::string_view s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a UTF-8 é becomes
  // %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 600);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  out += escape(title);
  out +=
      " · pelmora results</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body>"
      "<header><a class=\"home\" href=\"/\">pelmora results</a><nav><a href=\"/account\">Your runs</a></nav>"
      "</header><main>";
  out += body;
  out += "</main></body></html>\n";
  return out;
}

std::string_view styleSheet() {
  return R"(body{font-family:system-ui,sans-serif;margin:0;color:#1d2330;background:#fafbfc;line-height:1.4}
header{display:flex;justify-content:space-between;align-items:center;padding:.6rem 1.2rem;background:#1d2330}
header a{color:#fff;text-decoration:none}header .home{font-weight:600}
main{max-width:62rem;margin:0 auto;padding:1rem 1.2rem 3rem}
h1{font-size:1.5rem}h2{font-size:1.2rem;margin-top:2rem}
table{border-collapse:collapse;margin:.5rem 0 1rem;width:100%}
th,td{text-align:left;padding:.3rem .6rem;border-bottom:1px solid #dde1e7;vertical-align:top}
th{background:#eef1f5;font-weight:600}td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.machine th{width:12rem}.note{background:#fff6d6;border:1px solid #e8d48b;padding:.6rem .8rem}
.charts{display:grid;grid-template-columns:repeat(auto-fill,minmax(20rem,1fr));gap:1rem}
figure{margin:0;background:#fff;border:1px solid #dde1e7;padding:.5rem}figcaption{font-size:.9rem}
svg{width:100%;height:auto}svg text{font-size:11px}
form.filter{display:flex;gap:1rem;flex-wrap:wrap;align-items:end}label{display:flex;flex-direction:column;font-size:.9rem}
select,input,button{font:inherit;padding:.3rem}.muted{color:#5d6675}
)";
}

// Gives the shortest digits that read back as the same double, without an exponent from 1e-6 up to
// 1e15. Zero lies below that range but is let through to the fixed form.
std::string number(double v) {
  if (!std::isfinite(v)) return "–";
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e15)) return shortestG(v);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : shortestG(v);
}

namespace {

// An axis or bin edge: four significant digits are enough to read a chart.
std::string tick(double v) {
  double a = std::fabs(v);
  if (a >= 1e4 && a < 1e15) return format("%.0f", v);
  std::string s = format("%.4g", v);
  // %.4g turns to an exponent for small values and just under 1e4: 0.00001234 gives 1.234e-05,
  // which number() writes as plain digits again.
  return s.find('e') == std::string::npos ? s : number(v);
}

// Plot geometry in viewBox units. x() takes a fraction from 0 to 1, y() a data value, flipped
// because SVG's y grows downwards: by default lo lands at 152 and hi at 12. An empty range would
// divide by zero, so it gives the middle, 82.
struct Frame {
  double width = 480, height = 180, left = 64, right = 12, top = 12, bottom = 28;
  double lo = 0, hi = 1;
  double x(double f) const { return left + f * (width - left - right); }
  double y(double v) const {
    double f = hi > lo ? (v - lo) / (hi - lo) : 0.5;
    return top + (1 - f) * (height - top - bottom);
  }
};

std::string fixed(double v) { return format("%.1f", v); }

// The value range shown: the data with a margin, never a single point.
void fitRange(Frame& f, double lo, double hi) {
  // Equal ends are spread by a tenth of the value (5 becomes 4.5 to 5.5), or by 1 at zero, where a
  // tenth is nothing. Otherwise 8% goes on both ends: 10 to 20 becomes 9.2 to 20.8.
  if (hi <= lo) {
    double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  } else {
    double pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
  }
  f.lo = lo;
  f.hi = hi;
}

// Opens the svg element and draws the plot border; the caller must close the element. label has to
// come in raw because it is escaped here, while cls goes in as it is.
std::string svgOpen(const Frame& f, std::string_view cls, std::string_view label) {
  return format(
             "<svg class=\"%s\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
             "aria-label=\"%s\">",
             std::string(cls).c_str(), f.width, f.height, escape(label).c_str()) +
         format("<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"#ffffff\" stroke=\"#c9ced6\"/>",
                fixed(f.left).c_str(), fixed(f.top).c_str(), fixed(f.width - f.left - f.right).c_str(),
                fixed(f.height - f.top - f.bottom).c_str());
}

std::string axisLabel(double x, double y, std::string_view anchor, std::string_view text) {
  return format("<text x=\"%s\" y=\"%s\" text-anchor=\"%s\" fill=\"#5d6675\">%s</text>", fixed(x).c_str(),
                fixed(y).c_str(), std::string(anchor).c_str(), escape(text).c_str());
}

}  // namespace

std::string samplesChart(const std::vector<double>& samples, double median, std::string_view unit) {
  Frame f;
  if (samples.empty()) return "";
  auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  // The median comes from the caller, so it is counted into the range to keep its line inside the
  // frame.
  fitRange(f, std::min(*lo, median), std::max(*hi, median));
  std::string u(unit);
  std::string out =
      svgOpen(f, "samples", format("%zu samples, median %s %s", samples.size(), number(median).c_str(), u.c_str()));
  out += axisLabel(f.left - 4, f.y(f.hi) + 10, "end", tick(f.hi));
  out += axisLabel(f.left - 4, f.y(f.lo), "end", tick(f.lo));
  out += axisLabel(f.left, f.height - 8, "start", "sample 1");
  out += axisLabel(f.width - f.right, f.height - 8, "end", format("sample %zu", samples.size()));
  // Spreads samples evenly: three stand at 64, 266 and 468. A single one goes to the middle, since
  // its fraction would be 0 / 0.
  auto xAt = [&](std::size_t i) {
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
        fixed(xAt(i)).c_str(), fixed(f.y(samples[i])).c_str(), i + 1, number(samples[i]).c_str(), escape(u).c_str());
  double my = f.y(median);
  out += format(
      "<line class=\"median\" x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#c2410c\" stroke-width=\"1.5\" "
      "stroke-dasharray=\"6 4\"/>",
      fixed(f.left).c_str(), fixed(my).c_str(), fixed(f.width - f.right).c_str(), fixed(my).c_str());
  out +=
      format("<text class=\"median-label\" x=\"%s\" y=\"%s\" text-anchor=\"end\" fill=\"#c2410c\">median %s %s</text>",
             fixed(f.width - f.right - 4).c_str(), fixed(my - 4).c_str(), number(median).c_str(), escape(u).c_str());
  out += "</svg>";
  return out;
}

// Counts the values into 24 equal bins. sorted must be ascending, because its first and last
// elements are taken as the extremes; mark may be null, and then no line is drawn.
std::string distributionChart(const std::vector<double>& sorted, const double* mark, std::string_view unit) {
  Frame f;
  f.height = 220;
  double lo = sorted.empty() ? (mark ? *mark : 0) : sorted.front();
  double hi = sorted.empty() ? (mark ? *mark : 1) : sorted.back();
  if (mark) {
    lo = std::min(lo, *mark);
    hi = std::max(hi, *mark);
  }
  // A real range gets no margin here, unlike in fitRange, so the outer bin edges are the extremes
  // themselves. Spreading equal ends keeps width from being zero in the division below.
  if (hi <= lo) {
    double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= pad;
    hi += pad;
  }
  constexpr int kBins = 24;
  std::vector<int> bins(kBins, 0);
  double width = (hi - lo) / kBins;
  for (double v : sorted) {
    int b = static_cast<int>((v - lo) / width);
    // The largest value divides out to about 24, one past the last bin, so clamping puts it in bin
    // 23.
    bins[static_cast<std::size_t>(std::clamp(b, 0, kBins - 1))]++;
  }
  int top = std::max(1, *std::max_element(bins.begin(), bins.end()));
  // Same geometry as f, but its vertical scale is run counts. top is at least 1, so the scale is
  // not empty when there are no values.
  Frame counts = f;
  counts.lo = 0;
  counts.hi = top;
  std::string u(unit);
  std::string out =
      svgOpen(f, "distribution",
              format("%zu runs from %s to %s %s", sorted.size(), tick(lo).c_str(), tick(hi).c_str(), u.c_str()));
  auto xOf = [&](double v) { return f.x((v - lo) / (hi - lo)); };
  for (int b = 0; b < kBins; ++b) {
    if (bins[static_cast<std::size_t>(b)] == 0) continue;
    double x0 = xOf(lo + b * width), x1 = xOf(lo + (b + 1) * width);
    double y = counts.y(bins[static_cast<std::size_t>(b)]);
    // Bars are one unit narrower than their bins, which leaves a gap between neighbours: 404 / 24
    // is about 16.8, drawn as 15.8. The height reaches down to the zero line at 192.
    out += format(
        "<rect class=\"bin\" x=\"%s\" y=\"%s\" width=\"%s\" height=\"%s\" fill=\"#7da4d8\"><title>%s to %s %s: %d "
        "runs</title></rect>",
        fixed(x0 + 0.5).c_str(), fixed(y).c_str(), fixed(std::max(1.0, x1 - x0 - 1)).c_str(),
        fixed(counts.y(0) - y).c_str(), tick(lo + b * width).c_str(), tick(lo + (b + 1) * width).c_str(),
        escape(u).c_str(), bins[static_cast<std::size_t>(b)]);
  }
  out += axisLabel(f.left - 4, counts.y(top) + 10, "end", format("%d", top));
  out += axisLabel(f.left - 4, counts.y(0), "end", "0");
  out += axisLabel(f.left, f.height - 8, "start", tick(lo) + " " + u);
  out += axisLabel(f.width - f.right, f.height - 8, "end", tick(hi) + " " + u);
  if (mark) {
    double x = xOf(*mark);
    out += format(
        "<line class=\"this-run\" x1=\"%s\" y1=\"%s\" x2=\"%s\" y2=\"%s\" stroke=\"#c2410c\" stroke-width=\"2\"/>",
        fixed(x).c_str(), fixed(f.top).c_str(), fixed(x).c_str(), fixed(counts.y(0)).c_str());
    // Past the middle of the picture the label ends left of the line, so that it has room before
    // the right edge.
    bool right = x > f.width / 2;
    out += format(
        "<text class=\"this-run-label\" x=\"%s\" y=\"%s\" text-anchor=\"%s\" fill=\"#c2410c\">this run: %s %s</text>",
        fixed(right ? x - 4 : x + 4).c_str(), fixed(f.top + 12).c_str(), right ? "end" : "start", number(*mark).c_str(),
        escape(u).c_str());
  }
  out += "</svg>";
  return out;
}

}  // namespace pelmora::server
