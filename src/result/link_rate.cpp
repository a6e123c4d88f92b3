#include "result/link_rate.hpp"

#include "base/text.hpp"
#include "result/labels.hpp"

namespace pelmora::result {

namespace {

// Transfers per second of one PCIe lane by generation; generation 6 changes framing
// (FLIT mode) and is left out rather than guessed.
std::optional<double> pcieLaneRate(int gen) {
  switch (gen) {
    case 1: return 2.5e9;
    case 2: return 5e9;
    case 3: return 8e9;
    case 4: return 16e9;
    case 5: return 32e9;
    default: return std::nullopt;
  }
}

// A figure exceeds the ceiling only beyond this factor: the counters of a cached figure
// are far above the link, and an honest one can touch the ceiling when the link's
// clock runs a little fast.
constexpr double kMargin = 1.05;

constexpr double kMiB = 1048576.0;
constexpr double kSmallRead = 4096.0;  // bytes of one random read

}  // namespace

std::optional<double> LinkPayloadBytes(const std::optional<Link>& link) {
  if (!link) return std::nullopt;
  const Link& l = *link;
  if (l.Gen > 0) {
    auto rate = pcieLaneRate(l.Gen);
    if (!rate || l.Lanes < 1) return std::nullopt;
    const double encoding = l.Gen <= 2 ? 8.0 / 10.0 : 128.0 / 130.0;
    return *rate * l.Lanes * encoding / 8;
  }
  if (l.SATAGbps > 0) return l.SATAGbps * 1e9 * (8.0 / 10.0) / 8;
  if (l.USBMbps > 0) {
    const double bits = static_cast<double>(l.USBMbps) * 1e6;
    if (l.USBMbps <= 480) return bits / 8;
    if (l.USBMbps <= 5000) return bits * (8.0 / 10.0) / 8;
    return bits * (128.0 / 132.0) / 8;
  }
  return std::nullopt;
}

std::string LinkName(const Link& link) {
  if (link.Gen > 0)
    return link.Lanes >= 1 ? format("PCIe %d.0 \u00d7%d", link.Gen, link.Lanes) : format("PCIe %d.0", link.Gen);
  return LinkLabel(link);
}

std::optional<std::string> LinkCeilingWarning(const std::optional<Link>& link, const Result& result) {
  auto ceiling = LinkPayloadBytes(link);
  if (!ceiling) return std::nullopt;
  double bytes = 0;
  if (result.Unit == "MiB/s")
    bytes = result.Value * kMiB;
  else if (result.Unit == "IOPS")
    bytes = result.Value * kSmallRead;
  else
    return std::nullopt;
  if (!(bytes > *ceiling * kMargin)) return std::nullopt;
  return format("faster than its %s link can carry, so this figure measured a cache, not the drive",
                LinkName(*link).c_str());
}

}  // namespace pelmora::result
