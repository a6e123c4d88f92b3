// Keeping a run that could not be sent: its record, exactly as -json prints it, goes
// to a file that only the user can read, so the measurements are not lost.
#pragma once

#include <ostream>
#include <string>

#include "base/error.hpp"
#include "result/records.hpp"

namespace pelmora::cli {

// Writes run as indented JSON to "run-YYYYMMDDTHHMMSSZ.json" (the start time of its
// tests, UTC) in folder, which is created with mode 0700 when missing. The file is
// created new with mode 0600; when that name is taken, "-2", "-3" ... is added before
// ".json". Returns the file's path. On failure nothing is left behind.
Result<std::string> saveRun(const result::Run& run, const std::string& folder);

// After a failed submission: saves run in folder and tells on report where it went, or
// why it could not be kept.
void keepUnsent(std::ostream& report, const result::Run& run, const std::string& folder);

// The folder saveRun uses in a normal run: "pelmora" in the user's cache folder, or ""
// when there is none.
std::string savedRunFolder();

}  // namespace pelmora::cli
