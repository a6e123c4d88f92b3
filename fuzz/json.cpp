// The JSON decoder on every message the program reads: the run record, the graphics
// worker's request and answer, and the results service's answers.
#include "cli/graphics.hpp"
#include "client/submit.hpp"
#include "fuzz.hpp"
#include "result/records.hpp"

namespace pelmora::fuzz {

namespace {
template <class T>
void decodeAndRoundTrip(std::string_view text, const char* what) {
  T v{};
  if (!result::decodeJSON(text, v)) return;
  roundTrip(v, what);
}
}  // namespace

void json(std::string_view input) {
  switch (select(input, 5)) {
    case 0: return decodeAndRoundTrip<result::Run>(input, "run record");
    case 1: return decodeAndRoundTrip<cli::GraphicsRequest>(input, "graphics request");
    case 2: return decodeAndRoundTrip<cli::GraphicsResponse>(input, "graphics answer");
    case 3: return decodeAndRoundTrip<client::Response>(input, "service answer");
    default: return decodeAndRoundTrip<client::ErrorResponse>(input, "service refusal");
  }
}

}  // namespace pelmora::fuzz
