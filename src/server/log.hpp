// The service's log: one JSON object per line, for the access log and for errors. Lines
// are written by one thread of their own, so that a log reader that stalls (a full pipe,
// a stuck journal) never holds a request.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace pelmora::server {

// The lines waiting for the writer at most; beyond them lines are dropped and counted,
// and the count is logged once the writer has caught up.
inline constexpr std::size_t kLogQueueLines = 8192;
// An error line repeated with the same text within this long is folded into the next
// one written, which carries "repeated" with the count.
inline constexpr std::chrono::seconds kLogFoldWindow{1};

// One log line: {"time":...,"level":...,"msg":...} plus the given extra members, which
// must already be JSON ("\"k\":v,..."). Queued for log's writer; never waits for it.
void logLine(std::FILE* log, const char* level, const std::string& msg, const std::string& extra = "");

// Waits until every line queued for log is written (folded repeats included), or for at
// most within.
void flushLog(std::FILE* log, std::chrono::milliseconds within = std::chrono::milliseconds(2000));

// A JSON string literal.
std::string jsonString(std::string_view s);

}  // namespace pelmora::server
