// The results service over HTTP: the submission endpoint the client speaks to, the pages,
// the health endpoint and the access log. The routes and hooks are in routes.cpp, the
// JSON endpoints in api.cpp, the pages in site.cpp.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/config.hpp"
#include "server/http/router.hpp"
#include "server/keys.hpp"
#include "server/metrics.hpp"
#include "server/pages/pages.hpp"
#include "server/ratelimit.hpp"
#include "server/store/store.hpp"

namespace pelmora::server {

// The largest request body accepted: a run record of the largest machine is far smaller.
inline constexpr std::size_t kMaxBody = 1 << 20;
// The largest request line and header fields together.
inline constexpr std::size_t kMaxHeader = 64 << 10;
// A size as the refusals write it: "1 MiB", "64 KiB", or bytes.
std::string sizeText(std::size_t bytes);
// What a refusal for a body above kMaxBody says.
std::string tooLargeText();
inline constexpr int kMaxListedProblems = 50;
// Wrong keys accepted from one network on the account page before it must wait.
inline constexpr int kKeyAttempts = 30;
inline constexpr std::chrono::minutes kKeyAttemptWindow{10};
// The wait suggested when the database cannot be reached.
inline constexpr int kStoreRetryAfter = 5;

// The sender's page of a run: this path and the run's claim token (kClaimTokenBytes
// random bytes as hexadecimal).
inline constexpr const char* kClaimPath = "/claim/";
inline constexpr std::size_t kClaimTokenBytes = 16;

// The security headers every answer carries: the pages load nothing but their own style
// sheet, run no script and cannot be framed.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

class Service {
 public:
  // log receives one JSON object per line (access log and errors).
  Service(Config cfg, Store& store, KeySecrets keys, std::FILE* log);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Installs the routes, headers and log on srv.
  void install(Router& srv);

  // The counters of the metrics page.
  const Metrics& metrics() const { return metrics_; }

  // The public address used in links: the -base-url setting, or the listen address.
  void setBaseURL(std::string url) { baseURL_ = std::move(url); }

 private:
  void submit(const Request& req, Response& res);
  // The parts of a submission before its record is read, each false with the refusal
  // written: a JSON body within the size limit, and the sender's account from the key
  // header (none without a key).
  bool acceptable(const Request& req, Response& res);
  bool senderAccount(const Request& req, Response& res, std::optional<std::string>& account);
  void showRun(const Request& req, Response& res);
  void showComparison(const Request& req, Response& res);
  void compareAPI(const Request& req, Response& res);
  void runAPI(const Request& req, Response& res);
  void showSideBySide(const Request& req, Response& res);
  // The comparison a request asks for (test, run, device, cpu, disk); nothing for an
  // unknown test.
  Result<std::optional<pages::CompareView>> comparison(const Request& req);
  void showAccount(const Request& req, Response& res);
  // The claim page of a run (GET) and what its forms ask (POST: delete, or save to an
  // account).
  void showClaim(const Request& req, Response& res);
  // The form posted to a claim page, for the run the claim (already looked up) names.
  void claimAction(const Request& req, Response& res, const std::string& id);
  // Whether a form post comes from this service's own pages: not from another site
  // (crossSite), and carrying the check its page handed out.
  bool ownForm(const Request& req, const std::string& expected) const;
  // Whether a run that is not there was deleted (its address then answers 410 Gone).
  bool wasDeleted(const std::string& id);
  // Whether a browser sent req from another site's page (Sec-Fetch-Site, Origin).
  bool crossSite(const Request& req) const;
  // A client's address as the access log keeps it (the -log-addresses setting).
  std::string loggedAddress(const std::string& address) const;
  void showIndex(const Request& req, Response& res);
  void health(const Request& req, Response& res);
  // A processor, drive or graphics model (/models/KIND?name=), the search over model
  // names (/models?q=), the ranking of models in one test (/ranking?test=), each as a
  // page and as JSON below /api/v1, and one model's results page by page.
  void showModel(const Request& req, Response& res, bool api);
  void showModelSearch(const Request& req, Response& res, bool api);
  void showRanking(const Request& req, Response& res, bool api);
  void modelRunsAPI(const Request& req, Response& res);
  // The models of each kind whose name starts with query (any letter case), the most
  // measured first, at most `most` of each kind.
  Result<pages::ModelSearch> modelsStarting(std::string query, std::size_t most);
  // The client's address: the peer, or the last X-Forwarded-For hop of a trusted proxy.
  std::string clientAddress(const Request& req) const;
  // A 503 with Retry-After for a failed database call: apiError in the JSON answer of
  // the API, or a page.
  void storeFailure(Response& res, const Error& err, bool api,
                    const char* apiError = "the service cannot store runs at the moment");
  // The public address of a run's page.
  std::string runURL(const std::string& id) const { return baseURL_ + "/runs/" + id; }
  static constexpr const char* kCannotRead = "the results cannot be read at the moment";

  Config cfg_;
  Store& store_;
  KeySecrets keys_;
  std::FILE* log_;
  RateLimiter limiter_;
  AttemptLimiter keyAttempts_;
  std::string baseURL_;
  Metrics metrics_;
};

}  // namespace pelmora::server
