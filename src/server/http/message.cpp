/*
 * Looks up and decodes the named values of a request. Both lookups rely on a multimap keeping
 * equal names in insertion order, so the first one sent wins.
 */
#include "server/http/message.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace pelmora::server {

// Folds A to Z by hand, so the order does not depend on the locale.
bool NameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return lower(x) < lower(y);
  });
}

Params parseForm(std::string_view text) {
  Params out;
  for (const auto& part : split(text, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Splitting comes before decoding, so an encoded & or = stays part of its value. "a" without =
    // gives an empty value.
    out.emplace(percentDecode(std::string_view(part).substr(0, eq), true),
                eq == std::string::npos ? "" : percentDecode(std::string_view(part).substr(eq + 1), true));
  }
  return out;
}

std::string valueOf(const Params& params, std::string_view name) {
  auto [first, last] = params.equal_range(std::string(name));
  return first == last ? std::string() : first->second;
}

std::string Request::header(std::string_view name) const {
  auto [first, last] = headers.equal_range(std::string(name));
  return first == last ? std::string() : first->second;
}

}  // namespace pelmora::server
