// Answers the handlers share: JSON, a refusal with its problems, a page.
#pragma once

#include <string>
#include <vector>

#include "result/json.hpp"
#include "server/http/router.hpp"

namespace pelmora::server {

template <class T>
void sendJSON(httplib::Response& res, int status, const T& body) {
  res.status = status;
  auto text = result::encodeJSON(body);
  res.set_content(text ? *text + "\n" : std::string("{\"error\":\"internal error\"}\n"), "application/json");
}

// A JSON refusal; more than kMaxListedProblems problems are cut to that many and a count.
void refuse(httplib::Response& res, int status, std::string error, std::vector<std::string> problems = {});

void sendPage(httplib::Response& res, int status, std::string html);

// A query parameter, empty when absent.
std::string paramOf(const httplib::Request& req, const char* name);

}  // namespace pelmora::server
