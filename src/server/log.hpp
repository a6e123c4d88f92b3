// The service's log: one JSON object per line, for the access log and for errors.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace pelmora::server {

// One log line: {"time":...,"level":...,"msg":...} plus the given extra members, which
// must already be JSON ("\"k\":v,...").
void logLine(std::FILE* log, const char* level, const std::string& msg, const std::string& extra = "");

// A JSON string literal.
std::string jsonString(std::string_view s);

}  // namespace pelmora::server
