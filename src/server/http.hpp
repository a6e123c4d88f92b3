// The service's HTTP transport: one event loop reads every connection without holding a
// thread, frames requests strictly, enforces the connection, size and time limits, and
// hands each complete request to a bounded pool of request workers through a Router.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pelmora::server {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The routes: a method and a regular expression the whole path must match (its groups are
// in Request::matches), plus the hooks every answer passes through.
class Router {
 public:
  using PreRouting = std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)>;
  using Logger = std::function<void(const httplib::Request&, const httplib::Response&)>;

  void Get(const std::string& pattern, Handler h) { routes_.push_back({"GET", std::regex(pattern), std::move(h)}); }
  void Post(const std::string& pattern, Handler h) { routes_.push_back({"POST", std::regex(pattern), std::move(h)}); }
  // Headers added to every answer that does not set them itself.
  void set_default_headers(httplib::Headers h) { defaults_ = std::move(h); }
  void set_pre_routing_handler(PreRouting h) { pre_ = std::move(h); }
  // Called once per answer, after it is complete.
  void set_logger(Logger l) { logger_ = std::move(l); }
  // Fills the body of an error answer (status 400 and up) that has none.
  void set_error_handler(Handler h) { error_ = std::move(h); }

  // Answers one parsed request: its route, 404, or 405 when the path exists for another
  // method. HEAD is answered as GET (the transport leaves the body out).
  void handle(httplib::Request& req, httplib::Response& res) const;
  // Completes an answer the transport made itself (res.status set): error body, default
  // headers, log line.
  void finish(const httplib::Request& req, httplib::Response& res) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
  httplib::Headers defaults_;
  PreRouting pre_;
  Logger logger_;
  Handler error_;
};

struct HttpLimits {
  std::size_t maxBody = 1 << 20;
  std::size_t maxHeader = 64 << 10;  // request line and header fields together
  // From the first byte of a request to its last; a response must be written in as long.
  std::chrono::milliseconds requestTimeout{30000};
  // How long a connection may wait for the first byte of a request.
  std::chrono::milliseconds idleTimeout{10000};
  // After stop(): how long the requests in hand may take to finish.
  std::chrono::milliseconds stopTimeout{3500};
  int maxConnections = 4096;
  int maxPerAddress = 512;
  int workers = 32;
  // Peers exempt from the per-address limit: trusted proxies carry many clients.
  std::vector<std::string> unlimitedPeers;
};

class HttpServer {
 public:
  HttpServer(const Router& router, HttpLimits limits, std::FILE* log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the TLS certificate chain and key (PEM); without it the service speaks plain HTTP.
  Status useTLS(const std::string& certFile, const std::string& keyFile);
  // Binds and listens on host:port (port 0 picks a free one); the bound port.
  Result<int> bind(const std::string& host, int port);
  // Which peers the bound socket can take.
  bool takesIPv4() const;
  bool takesIPv6() const;
  // Serves until stop(), then finishes the requests in hand within stopTimeout. False when
  // some were still being handled at that point.
  bool run();
  // Stops accepting and closes idle connections; safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An IP address in its canonical text, an IPv4 address mapped into IPv6 written as IPv4;
// empty when the text is not an address.
std::string canonicalAddress(std::string_view text);

}  // namespace pelmora::server
