// Times as the service writes them: RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <string>

namespace pelmora::server {

// 2026-03-01T14:05:09Z, or with milliseconds 2026-03-01T14:05:09.123Z.
std::string timeText(std::chrono::system_clock::time_point t, bool millis);

}  // namespace pelmora::server
