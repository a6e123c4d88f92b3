#include "result/labels.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace pelmora::result {

std::string formatValue(double v) {
  // printf rounds the exact binary value to nearest, ties to even.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v >= 100) return format("%.0f", v);
  if (v >= 10) return format("%.1f", v);
  return format("%.2f", v);
}

double Median(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::vector<double> s = samples;
  std::sort(s.begin(), s.end());
  std::size_t m = s.size() / 2;
  if (s.size() % 2 == 1) return s[m];
  return (s[m - 1] + s[m]) * 0.5;
}

std::string DiskSizeLabel(uint64_t bytes) {
  double g = static_cast<double>(bytes) / 1e9;
  if (g >= 1000) {
    double t = g / 1000;
    // Whole terabytes print without a tenth: a 1000204886016-byte disk is "1 TB".
    if (t >= 10 || t - std::trunc(t) < 0.05) return format("%.0f TB", t);
    return format("%.1f TB", t);
  }
  if (g >= 1) return format("%.0f GB", g);
  return format("%.0f MB", static_cast<double>(bytes) / 1e6);
}

std::string GraphicsMemoryLabel(uint64_t bytes) {
  constexpr uint64_t GiB = 1ULL << 30;
  if (bytes < GiB) return format("%llu MB", static_cast<unsigned long long>(bytes >> 20));
  std::string s = format("%.1f", static_cast<double>(bytes) / static_cast<double>(GiB));
  if (endsWith(s, ".0")) s.resize(s.size() - 2);
  return s + " GB";
}

std::string LinkLabel(const std::optional<Link>& link) {
  if (!link) return "";
  const Link& l = *link;
  if (l.Gen > 0) {
    std::string s = format("PCIe %d.0", l.Gen);
    if (l.Lanes >= 1) s += format(" \u00d7%d", l.Lanes);
    if (l.Gen >= l.MaxGen && l.Lanes >= l.MaxLanes) return s;
    return s + format(" (can do %d.0 \u00d7%d)", std::max(l.MaxGen, l.Gen), std::max(l.MaxLanes, l.Lanes));
  }
  if (l.SATAGbps > 0) return "SATA " + shortestG(l.SATAGbps) + " Gb/s";
  if (l.USBMbps > 0) {
    if (l.USBMbps < 13) return "USB 1.1";
    if (l.USBMbps <= 480) return "USB 2.0";
    return "USB " + shortestG(static_cast<double>(l.USBMbps) / 1000) + " Gbps";
  }
  return "";
}

}  // namespace pelmora::result
