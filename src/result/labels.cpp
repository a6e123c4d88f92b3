#include "result/labels.hpp"

#include <algorithm>

namespace pelmora::result {

double Median(const std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::vector<double> s = samples;
  std::sort(s.begin(), s.end());
  std::size_t m = s.size() / 2;
  if (s.size() % 2 == 1) return s[m];
  return (s[m - 1] + s[m]) * 0.5;
}

}  // namespace pelmora::result
