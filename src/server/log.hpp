// The service's log: one JSON object per line, for the access log and for errors.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "result/json.hpp"

namespace pelmora::server {

// One member of a log line after time, level and msg: a text, a whole number, or a figure
// written with a fixed number of decimals.
struct LogField {
  LogField(std::string k, std::string text) : key(std::move(k)), value(std::move(text)) {}
  LogField(std::string k, const char* text) : key(std::move(k)), value(std::string(text)) {}
  template <std::integral N>
  LogField(std::string k, N n) : key(std::move(k)), value(static_cast<int64_t>(n)) {}
  static LogField fixed(std::string k, double v, int decimals);

  std::string key;
  std::variant<std::string, int64_t, result::RawJSON> value;
};

// One log line: {"time":...,"level":...,"msg":...} and then the given members.
void logLine(std::FILE* log, const char* level, const std::string& msg, const std::vector<LogField>& fields = {});

}  // namespace pelmora::server
