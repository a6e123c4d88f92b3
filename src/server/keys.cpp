#include "server/keys.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

Result<std::string> randomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (auto st = fillRandom(buf.data(), n); !st) return fail(st.error());
  return hexString(buf.data(), n);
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
  return hexString(out, len);
}

std::string sha256Hex(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
  return hexString(out, len);
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string accountHash(const KeySecrets& secrets, std::string_view key) {
  return hashKey(secrets.pepper, hashKey(secrets.salt, key));
}

Result<std::string> readPepperFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format("read the key pepper %s: %s", quote(path).c_str(), std::strerror(errno)));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(format("read the key pepper %s: %s", quote(path).c_str(), std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  auto pepper = trim(text);
  if (pepper.size() < kMinPepper)
    return fail(format("the key pepper in %s is shorter than %zu characters", quote(path).c_str(), kMinPepper));
  return pepper;
}

namespace {

// Writes a fresh pepper next to path and links it into place, so that of several
// processes starting together exactly one pepper wins and all of them read it.
Status makePepper(const std::string& path) {
  auto fresh = randomHex(32);
  if (!fresh) return fail(fresh.error());
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(format("create the key pepper %s: %s", quote(path).c_str(), std::strerror(errno)));
  std::string text = *fresh + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) return fail(format("create the key pepper %s: %s", quote(path).c_str(), std::strerror(err)));
  return {};
}

}  // namespace

Result<std::string> loadPepper(const std::string& value, const std::string& file, const std::string& generated) {
  if (!value.empty()) {
    auto pepper = trim(value);
    if (pepper.size() < kMinPepper)
      return fail(format("the key pepper in the environment is shorter than %zu characters", kMinPepper));
    return pepper;
  }
  // A named file that does not exist yet is made, as the default one is: a service
  // pointed at a fresh folder starts.
  const std::string& path = file.empty() ? generated : file;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(format("read the key pepper %s: %s", quote(path).c_str(), std::strerror(errno)));
    if (auto made = makePepper(path); !made) return fail(made.error());
  }
  return readPepperFile(path);
}

bool validRunId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRunId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

std::string runIdPattern() { return format("[%s]{1,%zu}", std::string(kRunIdChars).c_str(), kMaxRunId); }

std::string keyShape(std::size_t shortest) { return format("%zu to %zu printable", shortest, kMaxKey); }

bool validKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (char c : key)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace pelmora::server
