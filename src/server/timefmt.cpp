#include "server/timefmt.hpp"

#include <ctime>

#include "base/text.hpp"

namespace pelmora::server {

std::string timeText(std::chrono::system_clock::time_point t, bool millis) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return millis ? format("%s.%03ldZ", buf, frac) : format("%sZ", buf);
}

}  // namespace pelmora::server
