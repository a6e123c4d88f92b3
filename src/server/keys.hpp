// Secrets and identifiers: random tokens from the kernel, and the salted hash under
// which an account key is kept (the key itself is never stored).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelmora::server {

// n random bytes from the kernel as lower-case hexadecimal.
Result<std::string> randomHex(std::size_t n);

// A run id: 16 characters of [a-z0-9] (about 82 random bits).
Result<std::string> newRunId();

// HMAC-SHA-256 of key under the installation's salt, as hexadecimal.
std::string hashKey(std::string_view salt, std::string_view key);

// Whether a key header value is acceptable: 1 to 256 printable ASCII characters after
// trimming (the client trims it before sending).
bool validKey(std::string_view key);

}  // namespace pelmora::server
