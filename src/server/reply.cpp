/*
 * Shapes what the service sends back: JSON refusals with a bounded list of problems, HTML pages,
 * and the wording of size limits.
 */
#include "server/reply.hpp"

#include "base/text.hpp"
#include "result/service_answers.hpp"
#include "server/service.hpp"

namespace pelmora::server {

std::string sizeText(std::size_t bytes) {
  // Picks a unit only when it divides evenly, so nothing is rounded: 1048576 is "1 MiB", 1536
  // stays "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return format("%zu MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return format("%zu KiB", bytes >> 10);
  return format("%zu bytes", bytes);
}

std::string tooLargeText() { return "the request is larger than " + sizeText(kMaxBody); }

void refuse(Response& res, int status, std::string error, std::vector<std::string> problems) {
  if (problems.size() > static_cast<std::size_t>(kMaxListedProblems)) {
    // Counted before the list is cut, or the number dropped would be lost.
    auto more = problems.size() - kMaxListedProblems;
    problems.resize(kMaxListedProblems);
    problems.push_back(format("and %zu more", more));
  }
  sendJSON(res, status, result::ErrorResponse{std::move(error), std::move(problems)});
}

void sendPage(Response& res, int status, std::string html) {
  res.status = status;
  res.setContent(html, "text/html; charset=utf-8");
}

}  // namespace pelmora::server
