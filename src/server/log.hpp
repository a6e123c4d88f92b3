// The service's log: one JSON object per line, for the access log and for errors. Lines
// are written by one thread of their own, so that a log reader that stalls (a full pipe,
// a stuck journal) never holds a request.
#pragma once

#include <chrono>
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

// The lines waiting for the writer at most; beyond them lines are dropped and counted,
// and the count is logged once the writer has caught up.
inline constexpr std::size_t kLogQueueLines = 8192;
// An error line repeated with the same members within this long is folded into one line
// a window, which carries "repeated" with the count.
inline constexpr std::chrono::seconds kLogFoldWindow{1};

// One log line: {"time":...,"level":...,"msg":...} and then the given members. Queued for
// log's writer; never waits for it.
void logLine(std::FILE* log, const char* level, const std::string& msg, const std::vector<LogField>& fields = {});

// Waits until every line queued for log is written (folded repeats included), or for at
// most within.
void flushLog(std::FILE* log, std::chrono::milliseconds within = std::chrono::milliseconds(2000));

}  // namespace pelmora::server
