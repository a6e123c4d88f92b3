#include "server/log.hpp"

#include "result/json.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

std::string jsonString(std::string_view s) {
  std::string out;
  result::json_detail::appendString(out, s);
  return out;
}

void logLine(std::FILE* log, const char* level, const std::string& msg, const std::string& extra) {
  std::string line = "{\"time\":" + jsonString(timeText(std::chrono::system_clock::now(), true)) +
                     ",\"level\":" + jsonString(level) + ",\"msg\":" + jsonString(msg);
  if (!extra.empty()) line += "," + extra;
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
}

}  // namespace pelmora::server
