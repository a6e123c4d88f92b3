// Answers the handlers share: JSON, a refusal with its problems, a page.
#pragma once

#include <string>
#include <vector>

#include "result/json.hpp"
#include "server/http/router.hpp"

namespace pelmora::server {

template <class T>
void sendJSON(Response& res, int status, const T& body) {
  res.status = status;
  auto text = result::encodeJSON(body);
  res.setContent(text ? *text + "\n" : std::string("{\"error\":\"internal error\"}\n"), "application/json");
}

// A JSON refusal; more than kMaxListedProblems problems are cut to that many and a count.
void refuse(Response& res, int status, std::string error, std::vector<std::string> problems = {});

void sendPage(Response& res, int status, std::string html);

}  // namespace pelmora::server
