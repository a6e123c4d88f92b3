#include "hw/pcie.hpp"

#include <charconv>
#include <string>

#include "base/text.hpp"
#include "hw/util.hpp"

namespace pelmora::hw {

int pcieGen(std::string_view speed) {
  // Older kernels write "8 GT/s", newer ones "8.0 GT/s PCIe"; "Unknown" on a link that
  // never trained. The appended " x" keeps an empty text from yielding no field.
  std::string text = std::string(speed) + " x";
  std::string_view first = trimView(text);
  auto end = first.find_first_of(" \t\n\r\v\f");
  if (end != std::string_view::npos) first = first.substr(0, end);
  double gts = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), gts);
  if (ec != std::errc() || p != first.data() + first.size()) return 0;
  if (gts == 2.5) return 1;
  if (gts == 5) return 2;
  if (gts == 8) return 3;
  if (gts == 16) return 4;
  if (gts == 32) return 5;
  if (gts == 64) return 6;
  return 0;
}

namespace {
int lanes(std::string_view text) {
  int n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return n;
}
}  // namespace

std::optional<result::Link> pcieLink(const HostFs& fs, std::string_view dir) {
  std::string d(dir);
  result::Link l;
  l.Gen = pcieGen(readTrim(fs, d + "/current_link_speed"));
  l.Lanes = lanes(readTrim(fs, d + "/current_link_width"));
  l.MaxGen = pcieGen(readTrim(fs, d + "/max_link_speed"));
  l.MaxLanes = lanes(readTrim(fs, d + "/max_link_width"));
  if (l.Gen == 0 && l.Lanes == 0) return std::nullopt;
  return l;
}

}  // namespace pelmora::hw
