// The two answer bodies of the results service: an accepted run (status 201) and a
// refusal. The client decodes them and the service writes them, from this one list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result/records.hpp"

namespace pelmora::result {

// Where a run is sent (POST), below the service's base URL.
inline constexpr std::string_view kRunsPath = "/api/v1/runs";
// The request header that carries the sender's key.
inline constexpr std::string_view kKeyHeader = "X-Pelmora-Key";

// The body of a success answer (status 201).
struct Response {
  std::string ID;
  std::string URL;
  std::string Status;  // "ok" for a run that counts in comparisons
  std::vector<std::string> Flags;
  std::string Latest;  // newest client version, when the service says
  std::string ClaimToken;
  std::string ClaimURL;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.ID, Keep);
    f("url", s.URL, Keep);
    f("status", s.Status, Keep);
    f("flags", s.Flags, OmitEmpty);
    f("latest", s.Latest, OmitEmpty);
    f("claim_token", s.ClaimToken, OmitEmpty);
    f("claim_url", s.ClaimURL, OmitEmpty);
  }
};

// The body of a refusal.
struct ErrorResponse {
  std::string Error;
  std::vector<std::string> Problems;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.Error, Keep);
    f("problems", s.Problems, OmitEmpty);
  }
};

}  // namespace pelmora::result
