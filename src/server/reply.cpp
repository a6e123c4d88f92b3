#include "server/reply.hpp"

#include "base/text.hpp"
#include "result/service_answers.hpp"
#include "server/service.hpp"

namespace pelmora::server {

void refuse(httplib::Response& res, int status, std::string error, std::vector<std::string> problems) {
  if (problems.size() > static_cast<std::size_t>(kMaxListedProblems)) {
    auto more = problems.size() - kMaxListedProblems;
    problems.resize(kMaxListedProblems);
    problems.push_back(format("and %zu more", more));
  }
  sendJSON(res, status, result::ErrorResponse{std::move(error), std::move(problems)});
}

void sendPage(httplib::Response& res, int status, std::string html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

std::string paramOf(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

}  // namespace pelmora::server
