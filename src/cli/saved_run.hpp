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

// The options that sending later must repeat: -server when it was given (empty when
// not), -no-country when it was given.
struct SendLater {
  std::string server;
  bool noCountry = false;
};

// After a failed submission: saves run in folder and tells on report where it went and,
// when sendAgain is set, how to send it later; or why it could not be kept.
void keepUnsent(std::ostream& report, const result::Run& run, const std::string& folder, const SendLater& later = {},
                bool sendAgain = true);

// "Send them later with: pelmora -send FILE" with " -server URL" and " -no-country" as
// later says, and a newline. FILE and URL are made printable and quoted for a POSIX
// shell when they hold anything but letters, digits and "/._+,:@%=-"; a password in the
// URL is masked.
std::string sendLaterLine(const std::string& path, const SendLater& later = {});

// A saved run read back for -send: at most kMaxSavedRun bytes, decoded as a run record
// of this program's schema. Errors are worded to follow "Cannot send FILE: ".
inline constexpr std::size_t kMaxSavedRun = std::size_t{1} << 20;
Result<result::Run> loadRun(const std::string& path);

// The folder saveRun uses in a normal run: "pelmora" in the user's cache folder, or ""
// when there is none.
std::string savedRunFolder();

}  // namespace pelmora::cli
