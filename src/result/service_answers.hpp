// The two answer bodies of the results service: an accepted run (status 201) and a
// refusal. The client decodes them and the service writes them, from this one list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result/records.hpp"

namespace pelmora::result {

// Where a run is sent (POST), below the service's base URL.
inline constexpr std::string_view kRunsPath = "/api/v1/runs";
// The request header that carries the sender's key.
inline constexpr std::string_view kKeyHeader = "X-Pelmora-Key";

// The scope names of a standing: the runs of the same processor, drive or graphics
// device, or all runs.
inline constexpr std::string_view kScopeProcessor = "processor";
inline constexpr std::string_view kScopeDrive = "drive";
inline constexpr std::string_view kScopeGraphics = "graphics";
inline constexpr std::string_view kScopeAll = "all";

// Where one result of an accepted run stands among the compared results of one scope.
// Below and Above count the compared results with a lower and a higher value; the run's
// own result is among the Runs when it is compared itself.
struct ResultStanding {
  int Result = 0;     // position of the result in the run's results, from 0
  std::string Test;   // that result's test id
  std::string Scope;  // one of the scope names above
  std::string Model;  // the processor, drive or graphics model; empty for all runs
  int64_t Runs = 0;
  int64_t Below = 0;
  int64_t Above = 0;
  int Percentile = 0;                   // the share of Runs with a lower value, whole percent rounded down
  double Median = 0, P10 = 0, P90 = 0;  // nearest-rank percentiles of the compared values
  // For a result poorer than most of the same hardware: what this machine does
  // differently from the runs that do better, each a short plain sentence.
  std::vector<std::string> Reasons;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("result", s.Result, Keep);
    f("test", s.Test, Keep);
    f("scope", s.Scope, Keep);
    f("model", s.Model, OmitEmpty);
    f("runs", s.Runs, Keep);
    f("below", s.Below, Keep);
    f("above", s.Above, Keep);
    f("percentile", s.Percentile, Keep);
    f("median", s.Median, Keep);
    f("p10", s.P10, Keep);
    f("p90", s.P90, Keep);
    f("reasons", s.Reasons, OmitEmpty);
  }
};

// The body of a success answer (status 201).
struct Response {
  std::string ID;
  std::string URL;
  std::string Status;  // "ok" for a run that counts in comparisons
  std::vector<std::string> Flags;
  std::string Latest;  // newest client version, when the service says
  std::string ClaimToken;
  std::string ClaimURL;
  // Optional: older clients ignore it, and a service with nothing to say leaves it out.
  std::vector<ResultStanding> Standings;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.ID, Keep);
    f("url", s.URL, Keep);
    f("status", s.Status, Keep);
    f("flags", s.Flags, OmitEmpty);
    f("latest", s.Latest, OmitEmpty);
    f("claim_token", s.ClaimToken, OmitEmpty);
    f("claim_url", s.ClaimURL, OmitEmpty);
    f("standings", s.Standings, OmitEmpty);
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
