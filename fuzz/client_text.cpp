// Texts the submission reads or shows: version comparison, the Retry-After value, the
// wait shown to the user, and the host part of the service address.
#include <chrono>
#include <cstring>

#include "cli/submit.hpp"
#include "client/submit.hpp"
#include "fuzz.hpp"
#include "version/version.hpp"

namespace pelmora::fuzz {

namespace {
// Reads a wait text ("45s", "2m30s", "1h0m0s", with an optional "-") back into seconds.
std::optional<int64_t> readWait(std::string_view t) {
  bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  int64_t total = 0;
  bool any = false;
  while (!t.empty()) {
    int64_t n = 0;
    std::size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') n = n * 10 + (t[i++] - '0');
    if (i == 0 || i == t.size()) return std::nullopt;
    char unit = t[i];
    total += unit == 'h' ? n * 3600 : unit == 'm' ? n * 60 : unit == 's' ? n : -1;
    if (unit != 'h' && unit != 'm' && unit != 's') return std::nullopt;
    t.remove_prefix(i + 1);
    any = true;
  }
  if (!any) return std::nullopt;
  return negative ? -total : total;
}
}  // namespace

void clientText(std::string_view input) {
  switch (select(input, 4)) {
    case 0: {
      auto nul = input.find('\0');
      std::string_view a = input.substr(0, nul);
      std::string_view b = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
      int ab = version::Compare(a, b), ba = version::Compare(b, a);
      check(ab >= -1 && ab <= 1 && ab == -ba, "version comparison is not antisymmetric");
      check(version::Compare(a, a) == 0, "a version differs from itself");
      if (auto p = version::parse(a)) {
        std::string canonical = std::to_string((*p)[0]) + "." + std::to_string((*p)[1]) + "." + std::to_string((*p)[2]);
        check(version::parse(canonical) == p, "a version does not read back from its numbers");
        check(version::Compare(a, canonical) == 0, "a version differs from its own numbers");
      }
      return;
    }
    case 1: {
      auto wait = client::retryAfterWait(input);
      check(wait >= std::chrono::seconds(1), "Retry-After gave a wait below one second");
      return;
    }
    case 2: {
      int64_t ns = 0;
      std::memcpy(&ns, input.data(), std::min(input.size(), sizeof ns));
      std::string text = cli::waitText(std::chrono::nanoseconds(ns));
      auto secs = readWait(text);
      check(secs.has_value(), "wait text not in 1h2m3s form");
      // Rounded to the nearest second, halves away from zero.
      int64_t whole = ns / 1'000'000'000, rest = ns % 1'000'000'000;
      int64_t want = whole + (rest >= 500'000'000 ? 1 : rest <= -500'000'000 ? -1 : 0);
      check(*secs == want, "wait text does not show the rounded wait");
      return;
    }
    default: {
      std::string host = client::hostOf(input);
      check(host.empty() || host.back() != '/', "hostOf left a trailing slash");
      check(input.find(host) != std::string_view::npos, "hostOf made up text");
      std::string url = client::runsURL(input);
      std::string_view base(url);
      check(base.ends_with("/api/v1/runs"), "runs address does not end in the runs path");
      base.remove_suffix(std::string_view("/api/v1/runs").size());
      check(!base.ends_with('/') && input.starts_with(base), "runs address not right below the server");
      return;
    }
  }
}

}  // namespace pelmora::fuzz
