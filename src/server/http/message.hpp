// A request as the handlers see it and the answer they fill in: the service's own types,
// independent of the transport that reads and writes them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::server {

// Header names compare without regard to ASCII case; an answer's headers are written in
// this order.
struct NameLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using Headers = std::multimap<std::string, std::string, NameLess>;
// Decoded name and value pairs of a query string or a form.
using Params = std::multimap<std::string, std::string>;

// The pairs of an application/x-www-form-urlencoded text (a query string or a form body),
// each name and value percent-decoded with '+' as a space; empty parts are skipped.
Params parseForm(std::string_view text);
// The first value of name, or empty.
std::string valueOf(const Params& params, std::string_view name);

struct Request {
  std::string method;
  std::string target;  // as sent: the path and the query
  std::string path;    // the target's path, percent-decoded
  std::string peer;    // the peer's address, canonical
  Headers headers;
  Params query;
  std::string body;
  // The groups of the route's pattern, the first group first.
  std::vector<std::string> groups;
  // The route that answered it, its groups written as "*" ("/runs/*"); empty when none did.
  std::string route;

  bool hasHeader(std::string_view name) const { return headers.find(std::string(name)) != headers.end(); }
  // The first value of a header, or empty.
  std::string header(std::string_view name) const;
  bool hasParam(std::string_view name) const { return query.find(std::string(name)) != query.end(); }
  // The first value of a query parameter, or empty.
  std::string param(std::string_view name) const { return valueOf(query, name); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Adds a header field (a name may appear more than once).
  void setHeader(std::string name, std::string value) { headers.emplace(std::move(name), std::move(value)); }
  // The body and its Content-Type.
  void setContent(std::string content, std::string type) {
    body = std::move(content);
    setHeader("Content-Type", std::move(type));
  }
};

}  // namespace pelmora::server
