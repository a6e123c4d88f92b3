// One exchange with the results service: the run record goes up as JSON, the address of
// the published run comes back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/http.hpp"
#include "result/records.hpp"
#include "result/service_answers.hpp"

namespace pelmora::client {

using result::ErrorResponse;
using result::Response;

// One exchange (connect, send, wait, read) must end within this time.
inline constexpr std::chrono::seconds kExchangeLimit{30};
// The wait after a 429 that carries no usable Retry-After.
inline constexpr std::chrono::seconds kDefaultRetryWait{60};
inline constexpr std::string_view kDefaultRateLimitMessage = "too many submissions from your network";

// The results service asked us to wait (status 429).
inline constexpr ErrorKind kRateLimited{"rate limited"};
// What a kRateLimited error carries: the wait the service asked for (zero when it did
// not say) and the service's own message.
struct RateLimit {
  std::chrono::milliseconds retryAfter{0};
  std::string serviceMessage;
};

// The error for status 429: kind kRateLimited with its RateLimit; the text is
// "server refused the results: <msg>".
Error RateLimited(std::chrono::milliseconds wait, std::string msg);

// What the error for an answer other than 201 and 429 carries: its status code.
struct Refusal {
  long status = 0;
};

// Whether sending the same run again may succeed after err: not after a refusal with a
// 4xx status other than 408 (the request took too long) and 429 (too many requests).
bool sendingAgainMayHelp(const Error& err);

// Sends run to server + "/api/v1/runs" once. key, trimmed, goes in the X-Pelmora-Key
// header when not empty, and only to the origin (scheme, host, port) of server: a
// redirect elsewhere is followed without it. The exchange ends with the context or after
// kExchangeLimit, whichever comes first. The User-Agent carries run.Client.Version.
Result<Response> SubmitWithKey(const Context& ctx, std::string_view server, std::string_view key,
                               const result::Run& run);

// The host part shown to the user: one leading "https://", then one leading "http://",
// the user information ("user:password@") and every trailing "/" removed; a path or
// port stays.
std::string hostOf(std::string_view server);

// server with every trailing "/" removed, followed by "/api/v1/runs".
std::string runsURL(std::string_view server);

// "200 OK" for 200 and the standard reason phrase; just the number for an unknown code.
std::string statusText(long code);

// Seconds to wait from a Retry-After value: a decimal integer of at least 1 (one too
// large to read counts as a very long wait), else the default of 60 seconds.
std::chrono::milliseconds retryAfterWait(std::string_view header);

}  // namespace pelmora::client
