// The routes of the service and the hooks every answer passes through.
#pragma once

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "server/http/message.hpp"

namespace pelmora::server {

using Handler = std::function<void(const Request&, Response&)>;

// What every answer passes through, each optional.
struct Hooks {
  // Added to every answer that does not set them itself.
  Headers defaultHeaders;
  // Called when a request is routed, before its handler.
  std::function<void(const Request&)> started;
  // Called once per answer, after it is complete.
  std::function<void(const Request&, const Response&)> answered;
  // Fills the body of an error answer (status 400 and up) that has none.
  Handler errorBody;
};

// The routes: a method and a regular expression the whole path must match (its groups are
// in Request::groups).
class Router {
 public:
  void get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h), false); }
  void post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h), false); }
  // A route answered on the transport's own thread, so that it never queues behind
  // requests that wait (for the database): its handler must never wait itself.
  void getAtOnce(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h), true); }
  void setHooks(Hooks h) { hooks_ = std::move(h); }

  // Answers one parsed request: its route, 404, or 405 when the path exists for another
  // method. HEAD is answered as GET (the transport leaves the body out).
  void handle(Request& req, Response& res) const;
  // The default headers alone, for an answer made before any request was read.
  void addDefaultHeaders(Response& res) const;
  // Whether req goes to a route made with getAtOnce.
  bool atOnce(const Request& req) const;
  // Completes an answer the transport made itself (res.status set): error body, default
  // headers, log line.
  void finish(const Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    std::string label;  // the pattern with each group as "*", for Request::route
    Handler handler;
    bool atOnce;
  };
  void add(const char* method, const std::string& pattern, Handler h, bool atOnce) {
    routes_.push_back({method, std::regex(pattern), labelOf(pattern), std::move(h), atOnce});
  }
  // The methods of the routes of path, for the Allow field of a 405.
  std::string allowed(const std::string& path) const;
  // The route of req (nullptr when none) and whether its path has a route at all.
  const Route* find(const Request& req, std::smatch& m, bool& pathKnown) const;
  static std::string labelOf(const std::string& pattern);
  std::vector<Route> routes_;
  Hooks hooks_;
};

}  // namespace pelmora::server
