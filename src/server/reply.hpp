// Answers the handlers share: JSON, a refusal with its problems, a page.
#pragma once

#include <string>
#include <vector>

#include "server/json_answer.hpp"
#include "server/http/router.hpp"

namespace pelmora::server {

template <class T>
void sendJSON(Response& res, int status, const T& body) {
  res.status = status;
  res.setContent(jsonAnswer(body), "application/json");
}

// A JSON refusal; more than kMaxListedProblems problems are cut to that many and a count.
void refuse(Response& res, int status, std::string error, std::vector<std::string> problems = {});

void sendPage(Response& res, int status, std::string html);

}  // namespace pelmora::server
