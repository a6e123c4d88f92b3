// One HTTP exchange with a results service through libcurl: redirects followed by hand,
// the account key sent only within the server's origin, proxies kept out of the answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace pelmora::client {

// An answer body is read up to this size; the rest is never read.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// The final answer of an exchange, after any redirects.
struct HTTPAnswer {
  long code = 0;
  std::string statusLine;  // as the server wrote it, without the protocol ("201 Created")
  std::string body;        // at most kMaxAnswerBytes
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ASCII case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// POSTs body as JSON to url and follows redirects (307/308 repeat the POST, the others
// turn it into a GET), at most ten. key, trimmed, goes in the X-Pelmora-Key header only
// to url's own origin (or the same host moving from http to https on port 443); a key
// with control characters is refused. Transport failures come back as
// "Post \"url\": cause" with any password in the URL masked; ctx ends the exchange.
// Whether url is an absolute http or https URL with a host, the only kind postJSON can
// send to.
bool isHTTPURL(const std::string& url);

Result<HTTPAnswer> postJSON(const Context& ctx, const std::string& url, const std::string& body, std::string_view key,
                            const std::string& userAgent);

}  // namespace pelmora::client
