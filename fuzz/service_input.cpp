// What the results service reads from a client before anything is stored: the form and
// query parser, then the run record through the text checks, the decoder and Validate,
// in the order a submission meets them.
#include <chrono>

#include "fuzz.hpp"
#include "result/json.hpp"
#include "server/http/message.hpp"
#include "server/validate.hpp"

namespace pelmora::fuzz {

namespace {

void form(std::string_view input) {
  auto params = server::parseForm(input);
  std::size_t decoded = 0;
  for (const auto& [name, value] : params) {
    decoded += name.size() + value.size();
    check(server::valueOf(params, name) == params.find(name)->second, "valueOf is not the first value of its name");
  }
  // Decoding only ever shortens: "%41" is one byte, "+" stays one.
  check(decoded <= input.size(), "a form decoded to more bytes than it had");
}

void record(std::string_view input) {
  if (server::nestingDepth(input, server::kMaxNesting) > server::kMaxNesting) return;
  if (!server::CheckJSONText(input).empty()) return;
  result::Run run;
  if (!result::decodeJSON(input, run)) return;
  // A fixed arrival time: the same input always gets the same verdict.
  auto verdict = server::Validate(run, std::chrono::system_clock::time_point(std::chrono::hours(500000)));
  if (!verdict.problems.empty()) return;
  // What is accepted is stored as its encoding: it must have one, and read back as itself.
  check(result::encodeJSON(run).has_value(), "an accepted run record cannot be encoded");
  roundTrip(run, "accepted run record");
}

}  // namespace

void serviceInput(std::string_view input) {
  if (select(input, 2) == 0) return form(input);
  record(input);
}

}  // namespace pelmora::fuzz
