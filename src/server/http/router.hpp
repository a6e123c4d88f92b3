// The routes of the service and the hooks every answer passes through.
#pragma once

#include <httplib.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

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

}  // namespace pelmora::server
