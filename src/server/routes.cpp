/*
 * Connects the service to its router: default headers, an access log, bodies for bare refusals and
 * a handler for each address. The started hook notes the time, the handler fills the answer, and
 * the answered hook turns both into a metric and a log line. The log and the account page's
 * attempt limit take the client from the same clientAddress, and handlers pass failed store calls
 * to storeFailure, which writes the 503.
 */
#include "server/service.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/measured.hpp"
#include "result/service_answers.hpp"
#include "server/log.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/pages.hpp"
#include "server/reply.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

// Kept per thread, so both hooks must run on the thread that handles the request. The default
// value, the clock's epoch, means that no start was noted.
thread_local std::chrono::steady_clock::time_point requestStart{};

}  // namespace

// Members are initialised in the order the class declares them. cfg_ comes first and takes over
// cfg, so everything after it must read cfg_ and not the emptied parameter. The store is held by
// reference and must outlive the service.
Service::Service(Config cfg, Store& store, KeySecrets keys, std::FILE* log)
    : cfg_(std::move(cfg)),
      store_(store),
      keys_(std::move(keys)),
      log_(log),
      // Processes sharing a PostgreSQL database share the limits through it; a SQLite
      // file belongs to one process, which keeps them in memory.
      limiter_(cfg_.rateInterval, cfg_.v4Prefix, cfg_.v6Prefix,
               store.engine() == Engine::PostgreSQL ? &store : nullptr),
      keyAttempts_(kKeyAttempts, kKeyAttemptWindow, store.engine() == Engine::PostgreSQL ? &store : nullptr),
      baseURL_(cfg_.baseURL) {}

std::string Service::clientAddress(const Request& req) const {
  if (std::find(cfg_.trustedProxies.begin(), cfg_.trustedProxies.end(), req.peer) != cfg_.trustedProxies.end()) {
    auto xff = req.header("X-Forwarded-For");
    auto hops = split(xff, ',');
    if (!hops.empty())
      if (auto last = trim(hops.back()); !networkOf(last, 32, 128).empty()) return last;
  }
  return req.peer;
}

// The error's text goes to the log only; the client reads a general sentence. Handlers also come
// here when a stored record does not decode, so such a record counts as a database error too.
// apiError is used only when api is set.
void Service::storeFailure(Response& res, const Error& err, bool api, const char* apiError) {
  metrics_.databaseError();
  logLine(log_, "error", "database", {{"error", err.text()}});
  store_.noteFailure();
  res.setHeader("Retry-After", std::to_string(kStoreRetryAfter));
  if (api)
    refuse(res, 503, apiError);
  else
    sendPage(res, 503, pages::messagePage("Service unavailable", "The results cannot be read at the moment."));
}

std::string Service::loggedAddress(const std::string& address) const {
  switch (cfg_.logAddresses) {
    case Config::LogAddresses::Full: return address;
    case Config::LogAddresses::Truncated: return networkOf(address, 24, 48);
    case Config::LogAddresses::None: return "";
  }
  // Reached only by a value outside the enumerators; it then logs no address, as None does.
  return "";
}

// The handlers and hooks capture this, so the service must stay alive and in place for as long as
// the router serves.
void Service::install(Router& srv) {
  Hooks hooks;
  hooks.defaultHeaders = {
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  // Served over TLS by the service itself: browsers keep to HTTPS for it from then on.
  if (!cfg_.tlsCert.empty()) hooks.defaultHeaders.emplace("Strict-Transport-Security", "max-age=31536000");
  hooks.started = [](const Request&) { requestStart = std::chrono::steady_clock::now(); };
  // Method, path without query, status, size and time; never a header value or a body.
  hooks.answered = [this](const Request& req, const Response& res) {
    double ms = 0;
    if (requestStart != std::chrono::steady_clock::time_point{})
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart).count();
    // Cleared so that a later answer on this thread that had no start logs 0 ms, not the time
    // since an older request.
    requestStart = {};
    // The metric takes the route and not the path, and seconds where the log has milliseconds: 250
    // ms is passed as 0.25.
    metrics_.answered(req.route, res.status, ms / 1000);
    // A claim address holds the secret that deletes its run: never logged, also when it
    // comes mistyped (a doubled slash, another folder before it, another letter case).
    std::string path = req.path.substr(0, 256);
    // The search runs on a lower-case copy, and everything from the match on is replaced:
    // "/x/Claim/ab12" is logged as "/x/claim/-". It looks at the whole path, not the 256 bytes
    // kept, so a match further on is still found.
    if (auto at = toLower(req.path).find(kClaimPath); at != std::string::npos)
      path = req.path.substr(0, std::min<std::size_t>(at, 256)) + kClaimPath + "-";
    std::vector<LogField> fields;
    if (auto remote = loggedAddress(clientAddress(req)); !remote.empty()) fields.emplace_back("remote", remote);
    fields.insert(fields.end(), {{"method", req.method.substr(0, 16)},
                                 {"path", path},
                                 {"status", res.status},
                                 {"bytes", res.body.size()},
                                 LogField::fixed("ms", ms, 2)});
    logLine(log_, "info", "request", fields);
  };
  hooks.errorBody = [](const Request& req, Response& res) {
    // A handler that wrote its own body, such as the 404 page of a deleted or unknown run, keeps
    // it.
    if (!res.body.empty()) return;
    bool api = startsWith(req.path, "/api/");
    std::string what = res.status == 413   ? tooLargeText()
                       : res.status == 404 ? "no such page"
                       : res.status == 405 ? "method not allowed"
                       : res.status == 408 ? "the request did not arrive in time"
                       : res.status == 431 ? "the request headers are larger than " + sizeText(kMaxHeader)
                       : res.status == 501 ? "the request's transfer coding is not supported"
                       : res.status == 400 ? "the request is malformed"
                                           : "the request was refused";
    if (api)
      refuse(res, res.status, what);
    else
      sendPage(res, res.status, pages::messagePage(format("%d", res.status), what));
  };
  srv.setHooks(std::move(hooks));

  srv.post(std::string(result::kRunsPath), [this](const Request& req, Response& res) { submit(req, res); });
  srv.get("/runs/(" + runIdPattern() + ")", [this](const Request& req, Response& res) { showRun(req, res); });
  srv.get(std::string(result::kRunsPath) + "/(" + runIdPattern() + ")",
          [this](const Request& req, Response& res) { runAPI(req, res); });
  srv.get("/api/v1/compare", [this](const Request& req, Response& res) { compareAPI(req, res); });
  srv.get("/compare", [this](const Request& req, Response& res) {
    // One of the two is enough to choose this view; showSideBySide then answers 400 and asks for
    // both ids.
    if (req.hasParam("a") || req.hasParam("b")) return showSideBySide(req, res);
    showComparison(req, res);
  });
  // Two hexadecimal digits a byte: 16 bytes make exactly 32 lower-case digits. A token of another
  // length or letter case does not match this route.
  const std::string claim = std::string(kClaimPath) + format("([0-9a-f]{%zu})", 2 * kClaimTokenBytes);
  srv.get(claim, [this](const Request& req, Response& res) { showClaim(req, res); });
  srv.post(claim, [this](const Request& req, Response& res) { showClaim(req, res); });
  srv.get("/account", [this](const Request& req, Response& res) { showAccount(req, res); });
  srv.post("/account", [this](const Request& req, Response& res) { showAccount(req, res); });
  // Registers each address twice, as a page and below /api/v1. The handlers capture api by value,
  // because the loop variable is gone when a request arrives.
  for (bool api : {false, true}) {
    std::string at = api ? "/api/v1" : "";
    srv.get(at + "/models/(processor|drive|graphics)",
            [this, api](const Request& req, Response& res) { showModel(req, res, api); });
    srv.get(at + "/models", [this, api](const Request& req, Response& res) { showModelSearch(req, res, api); });
    srv.get(at + "/ranking", [this, api](const Request& req, Response& res) { showRanking(req, res, api); });
  }
  srv.get("/api/v1/models/(processor|drive|graphics)/runs",
          [this](const Request& req, Response& res) { modelRunsAPI(req, res); });
  srv.getAtOnce("/healthz", [this](const Request& req, Response& res) { health(req, res); });
  srv.get("/privacy", [this](const Request&, Response& res) {
    // These words must follow the cases of loggedAddress, or the privacy page would misstate what
    // the log keeps.
    const char* logged = cfg_.logAddresses == Config::LogAddresses::None        ? "none"
                         : cfg_.logAddresses == Config::LogAddresses::Truncated ? "truncated"
                                                                                : "full";
    sendPage(res, 200,
             pages::privacyPage({cfg_.privacyText, static_cast<long>(cfg_.rateInterval.count()), cfg_.v4Prefix,
                                 cfg_.v6Prefix, logged, cfg_.retentionDays}));
  });
  srv.get("/", [this](const Request& req, Response& res) { showIndex(req, res); });
  srv.getAtOnce("/static/style.css", [](const Request&, Response& res) {
    // Browsers may keep the sheet for an hour, so for that long after a change new pages can meet
    // the old styles.
    res.setHeader("Cache-Control", "public, max-age=3600");
    res.setContent(std::string(pages::styleSheet()), "text/css; charset=utf-8");
  });
}

}  // namespace pelmora::server
