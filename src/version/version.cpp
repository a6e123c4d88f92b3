#include "version/version.hpp"

#include <charconv>

namespace pelmora::version {

std::optional<std::array<int64_t, 3>> parse(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  auto cut = v.find_first_of("-+");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  std::array<int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = v.substr(0, dot);
    if (part.empty()) return std::nullopt;
    // Decimal digits only: no sign, no spaces; leading zeros are fine.
    auto r = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (r.ec != std::errc{} || r.ptr != part.data() + part.size() || part.front() == '-') return std::nullopt;
    v = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
  }
  return out;
}

int Compare(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  for (int i = 0; i < 3; ++i) {
    if ((*pa)[i] < (*pb)[i]) return -1;
    if ((*pa)[i] > (*pb)[i]) return 1;
  }
  return 0;
}

}  // namespace pelmora::version
