// Checks a submitted run record against the test catalogue before it is stored.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/records.hpp"

namespace pelmora::server {

// The deepest nesting of objects and lists a run record may have. A real record is
// six levels deep (run, machine, disks, disk, link); anything much deeper is refused
// before the parser sees it.
inline constexpr int kMaxNesting = 16;
// The longest text accepted in any field.
inline constexpr std::size_t kMaxText = 512;
inline constexpr std::size_t kMaxResults = 512;
inline constexpr std::size_t kMaxSamples = 64;
// The warnings of one result: at most this many texts of at most this many bytes each.
inline constexpr std::size_t kMaxWarnings = 8;
inline constexpr std::size_t kMaxWarningText = 200;

// The deepest nesting in a JSON text, counting brackets outside strings; stops counting
// once limit is passed.
int nestingDepth(std::string_view json, int limit);

// What the run record's structure decoder cannot see: a key given twice in one object
// (the decoder keeps the last) and a NUL character (U+0000) in a text or a key, which
// PostgreSQL would cut off and SQLite would keep. One problem per place, named like the
// fields of Validate ("machine.cpu.model", "machine.disks[0].model"). A text that is not
// JSON gives no problems: the decoder names that fault.
std::vector<std::string> CheckJSONText(std::string_view json);

struct Verdict {
  std::vector<std::string> problems;  // any problem refuses the run
  std::vector<std::string> flags;     // a run with flags is kept and shown but does not count
                                      // (a value outside the catalogue's plausible range)
};

// Every problem found in run, in field order; now is the time of arrival.
Verdict Validate(const result::Run& run, std::chrono::system_clock::time_point now);

// Why a result is too noisy to compare (its samples spread more than tenfold), or nothing.
// Only that result is left out: the run's other results are compared.
std::optional<std::string> noisyReason(const result::Result& r);

}  // namespace pelmora::server
