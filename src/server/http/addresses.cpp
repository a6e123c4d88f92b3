#include "server/http/addresses.hpp"

#include <arpa/inet.h>

#include <cstring>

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

}  // namespace pelmora::server
