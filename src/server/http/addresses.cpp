#include "server/http/addresses.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace pelmora::server {

namespace {

// The text without the brackets around it, if it has them ("[::1]" -> "::1").
std::string unbracketed(std::string_view text) {
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// The bytes of an IP address text; an IPv4 address mapped into IPv6 gives its IPv4
// bytes. How many bytes (4 or 16), or 0 when the text is not an address.
int addressBytes(const std::string& a, unsigned char (&b)[16]) {
  if (inet_pton(AF_INET, a.c_str(), b) == 1) return 4;
  if (inet_pton(AF_INET6, a.c_str(), b) != 1) return 0;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, 12) != 0) return 16;
  std::memmove(b, b + 12, 4);
  return 4;
}

std::string addressText(const unsigned char (&b)[16], int len) {
  char out[INET6_ADDRSTRLEN];
  return inet_ntop(len == 4 ? AF_INET : AF_INET6, b, out, sizeof out);
}

void clearHostBits(unsigned char* bytes, int len, int prefix) {
  for (int i = 0; i < len; ++i) {
    int keep = std::min(8, std::max(0, prefix - i * 8));
    bytes[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
}

}  // namespace

std::string canonicalAddress(std::string_view text) {
  unsigned char b[16];
  int len = addressBytes(unbracketed(text), b);
  return len == 0 ? "" : addressText(b, len);
}

std::string networkOf(std::string_view address, int v4Prefix, int v6Prefix) {
  // A bracketed or zone-qualified IPv6 text ([fe80::1%eth0]) names the same host.
  std::string a = unbracketed(address);
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);
  unsigned char b[16];
  int len = addressBytes(a, b);
  if (len == 0) return "";
  int prefix = len == 4 ? v4Prefix : v6Prefix;
  clearHostBits(b, len, prefix);
  return format("%s/%d", addressText(b, len).c_str(), prefix);
}

}  // namespace pelmora::server
