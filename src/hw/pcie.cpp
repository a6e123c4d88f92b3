#include "hw/pcie.hpp"

#include <charconv>
#include <string>

#include "base/text.hpp"
#include "hw/kernel_text.hpp"

namespace pelmora::hw {

int pcieGen(std::string_view speed) {
  // Older kernels write "8 GT/s", newer ones "8.0 GT/s PCIe"; "Unknown" on a link that
  // never trained.
  double gts = leadingNumber(speed);
  if (gts == 2.5) return 1;
  if (gts == 5) return 2;
  if (gts == 8) return 3;
  if (gts == 16) return 4;
  if (gts == 32) return 5;
  if (gts == 64) return 6;
  return 0;
}

std::optional<result::Link> pcieLink(const HostFs& fs, std::string_view dir) {
  std::string d(dir);
  result::Link l;
  l.Gen = pcieGen(readTrim(fs, d + "/current_link_speed"));
  l.Lanes = intOrZero(readTrim(fs, d + "/current_link_width"));
  l.MaxGen = pcieGen(readTrim(fs, d + "/max_link_speed"));
  l.MaxLanes = intOrZero(readTrim(fs, d + "/max_link_width"));
  if (l.Gen == 0 && l.Lanes == 0) return std::nullopt;
  return l;
}

}  // namespace pelmora::hw
