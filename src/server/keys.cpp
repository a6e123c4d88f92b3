#include "server/keys.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.hpp"

namespace pelmora::server {

namespace {

Status fillRandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(format("getrandom: %s", std::strerror(errno)));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

Result<std::string> randomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (auto st = fillRandom(buf.data(), n); !st) return fail(st.error());
  return hex(buf.data(), n);
}

Result<std::string> newRunId() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  while (id.size() < 16) {
    unsigned char buf[32];
    if (auto st = fillRandom(buf, sizeof buf); !st) return fail(st.error());
    // 252 = 7 * 36: bytes above it are dropped so every character is equally likely.
    for (unsigned char b : buf)
      if (b < 252 && id.size() < 16) id += alphabet[b % 36];
  }
  return id;
}

std::string hashKey(std::string_view salt, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(key.data()),
       key.size(), out, &len);
  return hex(out, len);
}

bool validKey(std::string_view key) {
  if (key.empty() || key.size() > 256) return false;
  for (char c : key)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace pelmora::server
