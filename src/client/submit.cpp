#include "client/submit.hpp"

#include <charconv>

#include "base/text.hpp"
#include "client/http.hpp"
#include "result/json.hpp"

namespace pelmora::client {

using std::chrono::milliseconds;

Error RateLimited(milliseconds wait, std::string msg) {
  Error e("server refused the results: " + msg, kRateLimited);
  e.attach(RateLimit{wait, std::move(msg)});
  return e;
}

std::string hostOf(std::string_view server) {
  if (startsWith(server, "https://")) server.remove_prefix(8);
  if (startsWith(server, "http://")) server.remove_prefix(7);
  // The user information before the host ("user:password@") is never shown.
  auto authorityEnd = server.find_first_of("/?#");
  auto at = server.substr(0, authorityEnd).rfind('@');
  if (at != std::string_view::npos) server.remove_prefix(at + 1);
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

std::string runsURL(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server) + std::string(result::kRunsPath);
}

std::string statusText(long code) {
  static const std::pair<long, const char*> phrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {426, "Upgrade Required"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : phrases)
    if (c == code) return format("%ld %s", code, text);
  return std::to_string(code);
}

milliseconds retryAfterWait(std::string_view header) {
  auto v = trimView(header);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);  // a sign is allowed, as for any integer
  // Far beyond any wait the caller accepts, and safe from overflow in milliseconds.
  constexpr int64_t kMaxSeconds = 1'000'000'000;
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  const bool whole = !v.empty() && r.ptr == v.data() + v.size();
  // A positive number too large for any integer still asks for a very long wait.
  if (whole && r.ec == std::errc::result_out_of_range && v.front() != '-') return milliseconds(kMaxSeconds * 1000);
  if (!whole || r.ec != std::errc{} || n < 1) return std::chrono::duration_cast<milliseconds>(kDefaultRetryWait);
  return milliseconds(std::min(n, kMaxSeconds) * 1000);
}

bool sendingAgainMayHelp(const Error& err) {
  const auto* refusal = err.detail<Refusal>();
  if (!refusal) return true;
  const long code = refusal->status;
  return code < 400 || code > 499 || code == 408 || code == 429;
}

namespace {
Error refused(long code, std::string text) {
  Error e(std::move(text));
  e.attach(Refusal{code});
  return e;
}
}  // namespace

Result<Response> SubmitWithKey(const Context& ctx, std::string_view server, std::string_view key,
                               const result::Run& run) {
  auto body = result::encodeJSON(run);
  if (!body) return fail(body.error());
  Context exchange = ctx.withTimeout(kExchangeLimit);
  auto answer = postJSON(exchange, runsURL(server), *body, key, "pelmora/" + run.Client.Version);
  if (!answer) return fail(answer.error());

  const long code = answer->code;

  if (code == 429) {
    ErrorResponse er;
    (void)result::decodeJSON(answer->body, er);
    std::string msg = er.Error.empty() ? std::string(kDefaultRateLimitMessage) : er.Error;
    return fail(RateLimited(retryAfterWait(answer->header("Retry-After")), std::move(msg)));
  }
  if (code == 201) {
    Response resp;
    if (auto st = result::decodeJSON(answer->body, resp); !st)
      return fail(wrap("unexpected server answer", st.error()));
    return resp;
  }
  ErrorResponse er;
  if (auto st = result::decodeJSON(answer->body, er); st && !er.Error.empty()) {
    if (!er.Problems.empty()) {
      std::string joined;
      for (const auto& p : er.Problems) joined += (joined.empty() ? "" : "; ") + p;
      return fail(refused(code, format("server refused the results (%s): %s", er.Error.c_str(), joined.c_str())));
    }
    return fail(refused(code, "server refused the results: " + er.Error));
  }
  // The status line as the server wrote it; HTTP/2 and terse servers leave out the
  // reason phrase, which is then filled in.
  std::string line = answer->statusLine;
  if (line.find(' ') == std::string::npos) line = statusText(code);
  return fail(refused(code, "server answered " + line));
}

}  // namespace pelmora::client
