#include "server/http/router.hpp"

namespace pelmora::server {

void Router::handle(httplib::Request& req, httplib::Response& res) const {
  if (pre_) pre_(req, res);
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool pathKnown = false;
  const Route* found = nullptr;
  for (const auto& r : routes_) {
    if (!std::regex_match(req.path, req.matches, r.pattern)) continue;
    pathKnown = true;
    if (r.method == method) {
      found = &r;
      break;
    }
  }
  if (found) {
    found->handler(req, res);
    if (res.status == -1) res.status = 200;
  } else {
    req.matches = {};
    res.status = pathKnown ? 405 : 404;
  }
  finish(req, res);
}

void Router::finish(const httplib::Request& req, httplib::Response& res) const {
  if (res.status >= 400 && res.body.empty() && error_) error_(req, res);
  for (const auto& h : defaults_)
    if (res.headers.find(h.first) == res.headers.end()) res.headers.insert(h);
  if (logger_) logger_(req, res);
}

}  // namespace pelmora::server
