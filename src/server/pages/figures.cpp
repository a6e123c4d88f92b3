#include "server/pages/figures.hpp"

#include <cmath>

#include "result/labels.hpp"

namespace pelmora::server::pages {

bool showable(double v) { return std::isfinite(v) && std::fabs(v) <= kLargestShown; }

std::string figure(double v) { return showable(v) ? result::formatValue(v) : "–"; }

std::string grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace pelmora::server::pages
