#include "server/http/addresses.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace pelmora::server {

std::string canonicalAddress(std::string_view text) {
  std::string a(text);
  if (a.size() > 1 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  unsigned char b[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, a.c_str(), b) == 1) return inet_ntop(AF_INET, b, out, sizeof out);
  if (inet_pton(AF_INET6, a.c_str(), b) != 1) return "";
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) == 0) return inet_ntop(AF_INET, b + 12, out, sizeof out);
  return inet_ntop(AF_INET6, b, out, sizeof out);
}

namespace {

void clearHostBits(unsigned char* bytes, int len, int prefix) {
  for (int i = 0; i < len; ++i) {
    int keep = std::min(8, std::max(0, prefix - i * 8));
    bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
}

}  // namespace

std::string networkOf(std::string_view address, int v4Prefix, int v6Prefix) {
  std::string a(address);
  // A bracketed or zone-qualified IPv6 text ([fe80::1%eth0]) names the same host.
  if (a.size() > 1 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);
  unsigned char b[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, a.c_str(), b) == 1) {
    clearHostBits(b, 4, v4Prefix);
    inet_ntop(AF_INET, b, out, sizeof out);
    return format("%s/%d", out, v4Prefix);
  }
  if (inet_pton(AF_INET6, a.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      clearHostBits(b + 12, 4, v4Prefix);
      inet_ntop(AF_INET, b + 12, out, sizeof out);
      return format("%s/%d", out, v4Prefix);
    }
    clearHostBits(b, 16, v6Prefix);
    inet_ntop(AF_INET6, b, out, sizeof out);
    return format("%s/%d", out, v6Prefix);
  }
  return "";
}

}  // namespace pelmora::server
