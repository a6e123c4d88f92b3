#include "hw/kernel_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace pelmora::hw {

std::string readTrim(const HostFs& fs, std::string_view path) {
  auto text = fs.read(path);
  if (!text) return "";
  std::string_view v = *text;
  while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  return trim(v);
}

namespace {

// Length of the white-space character at s[i], 0 when there is none. Besides ASCII
// space (control characters are already spaces here) this covers the Unicode space
// characters encoded in UTF-8: NEL, NO-BREAK SPACE, OGHAM SPACE MARK, EN QUAD to HAIR
// SPACE, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE, MEDIUM MATHEMATICAL SPACE
// and IDEOGRAPHIC SPACE. Firmware strings copied from word processors carry NBSP.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ') return 1;
  std::size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2) return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
  if (c == 0xE2 && c1 == 0x80) {
    bool space = (c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF;
    return space ? 3 : 0;
  }
  if (c == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
  return 0;
}

}  // namespace

std::string clean(std::string_view text) {
  std::string plain(text);
  for (char& ch : plain) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 32 || u == 127) ch = ' ';
  }
  std::string out;
  out.reserve(plain.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < plain.size();) {
    if (std::size_t n = spaceAt(plain, i)) {
      pendingSpace = !out.empty();
      i += n;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += plain[i++];
  }
  if (out.size() > 120) out.resize(120);
  return out;
}

bool placeholder(std::string_view lowered) {
  static constexpr std::array<std::string_view, 9> kValues = {
      "",
      "none",
      "o.e.m.",
      "unknown",
      "default string",
      "not applicable",
      "system manufacturer",
      "system product name",
      "to be filled by o.e.m.",
  };
  for (auto v : kValues)
    if (lowered == v) return true;
  return false;
}

std::optional<long long> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

double leadingNumber(std::string_view text) {
  text = trimView(text);
  auto end = text.find_first_of(" \t\n\r\v\f");
  std::string_view first = text.substr(0, end);
  double v = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  if (first.empty() || ec != std::errc() || p != first.data() + first.size()) return 0;
  // "inf" and "nan" parse, but a link speed that is not finite would make the whole
  // run record unencodable.
  return std::isfinite(v) ? v : 0;
}

int intOrZero(std::string_view s) {
  auto v = parseInt(s);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

}  // namespace pelmora::hw
