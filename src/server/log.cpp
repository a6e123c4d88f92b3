#include "server/log.hpp"

#include <cmath>

#include "base/text.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

struct Line {
  std::string time, level, msg;
  const std::vector<LogField>* extra;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("time", s.time, result::Keep);
    f("level", s.level, result::Keep);
    f("msg", s.msg, result::Keep);
    for (const auto& e : *s.extra) std::visit([&](const auto& v) { f(e.key.c_str(), v, result::Keep); }, e.value);
  }
};

}  // namespace

LogField LogField::fixed(std::string k, double v, int decimals) {
  LogField out(std::move(k), int64_t{0});
  out.value = result::RawJSON{std::isfinite(v) ? format("%.*f", decimals, v) : "null"};
  return out;
}

void logLine(std::FILE* log, const char* level, const std::string& msg, const std::vector<LogField>& fields) {
  auto text = result::encodeJSON(Line{timeText(std::chrono::system_clock::now(), true), level, msg, &fields});
  std::string line = (text ? *text : std::string("{}")) + "\n";
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
}

}  // namespace pelmora::server
