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

thread_local std::chrono::steady_clock::time_point requestStart{};

}  // namespace

std::string formValue(std::string_view body, std::string_view name) {
  for (const auto& part : split(body, '&')) {
    auto eq = part.find('=');
    if (percentDecode(std::string_view(part).substr(0, eq), true) != name) continue;
    return eq == std::string::npos ? "" : percentDecode(std::string_view(part).substr(eq + 1), true);
  }
  return "";
}

Service::Service(Config cfg, Store& store, KeySecrets keys, std::FILE* log)
    : cfg_(std::move(cfg)),
      store_(store),
      keys_(std::move(keys)),
      log_(log),
      // Processes sharing a PostgreSQL database share the limits through it; a SQLite
      // file belongs to one process, which keeps them in memory.
      limiter_(cfg_.rateInterval, cfg_.v4Prefix, cfg_.v6Prefix, store.engine() == "postgres" ? &store : nullptr),
      keyAttempts_(kKeyAttempts, kKeyAttemptWindow, store.engine() == "postgres" ? &store : nullptr),
      baseURL_(cfg_.baseURL) {}

std::string Service::clientAddress(const httplib::Request& req) const {
  if (std::find(cfg_.trustedProxies.begin(), cfg_.trustedProxies.end(), req.remote_addr) != cfg_.trustedProxies.end()) {
    auto xff = req.get_header_value("X-Forwarded-For");
    auto hops = split(xff, ',');
    if (!hops.empty())
      if (auto last = trim(hops.back()); !networkOf(last, 32, 128).empty()) return last;
  }
  return req.remote_addr;
}

void Service::storeFailure(httplib::Response& res, const Error& err, bool api) {
  logLine(log_, "error", "database", "\"error\":" + jsonString(err.text()));
  res.set_header("Retry-After", std::to_string(kStoreRetryAfter));
  if (api)
    refuse(res, 503, "the service cannot store runs at the moment");
  else
    sendPage(res, 503, pages::messagePage("Service unavailable", "The results cannot be read at the moment."));
}

void Service::install(Router& srv) {
  srv.set_default_headers({
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  });

  srv.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Method, path without query, status, size and time; never a header value or a body.
  srv.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    double ms = 0;
    if (requestStart != std::chrono::steady_clock::time_point{})
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart).count();
    requestStart = {};
    std::string path = req.path.substr(0, 256);
    logLine(log_, "info", "request",
            "\"remote\":" + jsonString(clientAddress(req)) + ",\"method\":" + jsonString(req.method.substr(0, 16)) +
                ",\"path\":" + jsonString(path) +
                format(",\"status\":%d,\"bytes\":%zu,\"ms\":%.2f", res.status, res.body.size(), ms));
  });
  srv.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    bool api = startsWith(req.path, "/api/");
    std::string what = res.status == 413   ? "the request is larger than 1 MiB"
                       : res.status == 404 ? "no such page"
                       : res.status == 405 ? "method not allowed"
                       : res.status == 408 ? "the request did not arrive in time"
                       : res.status == 431 ? "the request headers are larger than 64 KiB"
                       : res.status == 400 ? "the request is malformed"
                                           : "the request was refused";
    if (api)
      refuse(res, res.status, what);
    else
      sendPage(res, res.status, pages::messagePage(format("%d", res.status), what));
  });

  srv.Post(kRunsPath, [this](const httplib::Request& req, httplib::Response& res) { submit(req, res); });
  srv.Get(R"(/runs/([A-Za-z0-9]{1,64}))",
          [this](const httplib::Request& req, httplib::Response& res) { runPage(req, res); });
  srv.Get(R"(/api/v1/runs/([A-Za-z0-9]{1,64}))",
          [this](const httplib::Request& req, httplib::Response& res) { runAPI(req, res); });
  srv.Get("/api/v1/compare", [this](const httplib::Request& req, httplib::Response& res) { compareAPI(req, res); });
  srv.Get("/compare", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("a") || req.has_param("b")) return sideBySidePage(req, res);
    comparePage(req, res);
  });
  srv.Get("/account", [this](const httplib::Request& req, httplib::Response& res) { accountPage(req, res); });
  srv.Post("/account", [this](const httplib::Request& req, httplib::Response& res) { accountPage(req, res); });
  srv.Get("/healthz", [this](const httplib::Request& req, httplib::Response& res) { health(req, res); });
  srv.Get("/", [this](const httplib::Request& req, httplib::Response& res) { indexPage(req, res); });
  srv.Get("/static/style.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_content(std::string(pages::styleSheet()), "text/css; charset=utf-8");
  });
}

}  // namespace pelmora::server
