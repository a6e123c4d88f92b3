/*
 * Matches requests to routes and completes the answers. handle() runs the started hook, finds a
 * route, calls its handler or sets 404 or 405, and ends in finish(), which answers made elsewhere
 * can use too.
 */
#include "server/http/router.hpp"

namespace pelmora::server {

// The first route in order that fits both path and method wins. pathKnown tells 405 from 404 when
// null is returned. m points into req.path, which must stay unchanged while m is used.
const Router::Route* Router::find(const Request& req, std::smatch& m, bool& pathKnown) const {
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  pathKnown = false;
  for (const auto& r : routes_) {
    if (!std::regex_match(req.path, m, r.pattern)) continue;
    pathKnown = true;
    if (r.method == method) return &r;
  }
  return nullptr;
}

std::string Router::allowed(const std::string& path) const {
  std::string out;
  for (const auto& r : routes_) {
    if (!std::regex_match(path, r.pattern)) continue;
    std::string m = r.method == "GET" ? "GET, HEAD" : r.method;
    // Several patterns may match one path; a method is listed once.
    if (out.find(m) != std::string::npos) continue;
    out += (out.empty() ? "" : ", ") + m;
  }
  return out;
}

void Router::addDefaultHeaders(Response& res) const {
  for (const auto& h : hooks_.defaultHeaders)
    if (res.headers.find(h.first) == res.headers.end()) res.headers.insert(h);
}

bool Router::atOnce(const Request& req) const {
  std::smatch m;
  bool pathKnown = false;
  const Route* r = find(req, m, pathKnown);
  return r && r->atOnce;
}

void Router::handle(Request& req, Response& res) const {
  if (hooks_.started) hooks_.started(req);
  bool pathKnown = false;
  std::smatch m;
  const Route* found = find(req, m, pathKnown);
  if (found) {
    req.route = found->label;
    // Skips m[0], the whole path.
    req.groups.assign(m.begin() + 1, m.end());
    found->handler(req, res);
  } else if (pathKnown) {
    res.status = 405;
    res.setHeader("Allow", allowed(req.path));
  } else {
    res.status = 404;
  }
  finish(req, res);
}

std::string Router::labelOf(const std::string& pattern) {
  // Each group, with what it holds, becomes "*": "/runs/([A-Za-z0-9]{1,64})" -> "/runs/*".
  std::string out;
  int depth = 0;
  for (char c : pattern) {
    // Only an outermost parenthesis writes the star; depth keeps nested groups silent.
    if (c == '(' && depth++ == 0) out += '*';
    if (depth == 0) out += c;
    if (c == ')') --depth;
  }
  return out;
}

void Router::finish(const Request& req, Response& res) const {
  // Runs before the defaults, so headers set with the error body take precedence, and the answered
  // hook sees the finished answer.
  if (res.status >= 400 && res.body.empty() && hooks_.errorBody) hooks_.errorBody(req, res);
  addDefaultHeaders(res);
  if (hooks_.answered) hooks_.answered(req, res);
}

}  // namespace pelmora::server
