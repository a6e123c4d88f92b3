#include "server/http/router.hpp"

namespace pelmora::server {

void Router::handle(Request& req, Response& res) const {
  if (hooks_.started) hooks_.started(req);
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  bool pathKnown = false;
  const Route* found = nullptr;
  std::smatch m;
  for (const auto& r : routes_) {
    if (!std::regex_match(req.path, m, r.pattern)) continue;
    pathKnown = true;
    if (r.method == method) {
      found = &r;
      break;
    }
  }
  if (found) {
    req.route = found->label;
    req.groups.assign(m.begin() + 1, m.end());
    found->handler(req, res);
  } else {
    res.status = pathKnown ? 405 : 404;
  }
  finish(req, res);
}

std::string Router::labelOf(const std::string& pattern) {
  // Each group, with what it holds, becomes "*": "/runs/([A-Za-z0-9]{1,64})" -> "/runs/*".
  std::string out;
  int depth = 0;
  for (char c : pattern) {
    if (c == '(' && depth++ == 0) out += '*';
    if (depth == 0) out += c;
    if (c == ')') --depth;
  }
  return out;
}

void Router::finish(const Request& req, Response& res) const {
  if (res.status >= 400 && res.body.empty() && hooks_.errorBody) hooks_.errorBody(req, res);
  for (const auto& h : hooks_.defaultHeaders)
    if (res.headers.find(h.first) == res.headers.end()) res.headers.insert(h);
  if (hooks_.answered) hooks_.answered(req, res);
}

}  // namespace pelmora::server
