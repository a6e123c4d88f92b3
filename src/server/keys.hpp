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

// The run ids the addresses take: 1 to kMaxRunId ASCII letters and digits.
inline constexpr std::size_t kMaxRunId = 64;
bool validRunId(std::string_view id);
// The same rule as a regular expression (for the routes); kRunIdChars is its character
// class without the brackets.
inline constexpr std::string_view kRunIdChars = "A-Za-z0-9";
std::string runIdPattern();

// HMAC-SHA-256 of key under the installation's salt, as hexadecimal.
std::string hashKey(std::string_view salt, std::string_view key);

// SHA-256 of text, as hexadecimal.
std::string sha256Hex(std::string_view text);

// Whether two secrets are equal, in a time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

// What an account key is hashed with: the installation's salt, kept in the database, and
// the pepper, kept outside it (a file or the environment), so that a copy of the database
// alone does not allow guessing keys offline.
struct KeySecrets {
  std::string salt, pepper;
};

// The hash an account is stored under: the salted hash of the key, hashed again under the
// pepper. Hashes stored before the pepper existed are brought to this form by hashing
// them under the pepper once (Store::usePepper).
std::string accountHash(const KeySecrets& secrets, std::string_view key);

// The shortest pepper accepted from a file or the environment.
inline constexpr std::size_t kMinPepper = 16;

// The pepper: value when not empty (from the environment), else the text of file when
// given, else the text of generated; the file read is made with 32 random bytes (mode
// 0600) when it does not exist. Surrounding white space is not part of it.
Result<std::string> loadPepper(const std::string& value, const std::string& file, const std::string& generated);
// The pepper in a file that must exist (never made).
Result<std::string> readPepperFile(const std::string& path);

// Whether a key header value is acceptable: 1 to kMaxKey printable ASCII characters after
// trimming (the client trims it before sending).
inline constexpr std::size_t kMaxKey = 256;
bool validKey(std::string_view key);
// The shortest key a new run may bring: a short key is guessed soon. Shorter keys stored
// before keep listing their runs on the account page.
inline constexpr std::size_t kMinNewKey = 16;
// The shape of a key, as the answers describe it: "1 to 256 printable", or with another
// shortest length.
std::string keyShape(std::size_t shortest = 1);

}  // namespace pelmora::server
