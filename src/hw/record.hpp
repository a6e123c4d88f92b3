// Machine captures made by the program itself: recording forms of the four seams that
// detection reads through (the file tree, file status and commands, platform answers,
// drive commands), and the writer that turns one recorded Detect and Inventory into a
// capture folder (see hw/capture.hpp for its layout).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/hostfs.hpp"
#include "hw/capture.hpp"
#include "hw/mounts.hpp"
#include "hw/platform.hpp"
#include "hw/power_on.hpp"

namespace pelmora::hw {

// Every question asked of a HostFs, in order; reads with what they answered.
class FsRecording final : public HostFsRecorder {
 public:
  enum class Kind { read, readLink, list, lookup };
  struct Question {
    Kind kind;
    std::string path;
    std::optional<std::string> answer;  // reads only
  };
  std::vector<Question> questions;

  void onRead(std::string_view p, const std::optional<std::string>& answer) override {
    questions.push_back({Kind::read, std::string(p), answer});
  }
  void onReadLink(std::string_view p) override { questions.push_back({Kind::readLink, std::string(p), {}}); }
  void onList(std::string_view p) override { questions.push_back({Kind::list, std::string(p), {}}); }
  void onLookup(std::string_view p) override { questions.push_back({Kind::lookup, std::string(p), {}}); }
};

// Answers from real and keeps each successful answer in table. A failed answer is not
// kept: the table then fails the same question, as a missing path or program does.
class RecordingDiskSystem final : public DiskSystem {
 public:
  RecordingDiskSystem(const DiskSystem& real, TableDiskSystem& table) : real_(real), table_(table) {}
  Result<Status> stat(const std::string& path) const override;
  Result<Space> statfs(const std::string& path) const override;
  Result<std::string> command(const std::vector<std::string>& argv) const override;

 private:
  const DiskSystem& real_;
  TableDiskSystem& table_;
};

class RecordingPlatform final : public Platform {
 public:
  RecordingPlatform(const Platform& real, TablePlatform& table) : real_(real), table_(table) {}
  std::optional<std::string> kernelRelease() const override { return table_.release = real_.kernelRelease(); }
  int threads() const override { return table_.count = real_.threads(); }

 private:
  const Platform& real_;
  TablePlatform& table_;
};

// Drive commands answered by real, with the administrator flag and each decoded
// power-on counter kept in facts.
DriveCommands recordingDriveCommands(const DriveCommands& real, CaptureFacts& facts);

// Replaces identifying values with placeholders: the same value always gives the same
// placeholder ("redacted-1", "redacted-2" ...), across every file of one capture.
class Placeholders {
 public:
  std::string of(const std::string& value);
  // A udev record without its identifying values: device link lines ("S:", they carry
  // serial numbers) dropped, and serials, UUIDs, WWNs, asset tags and labels replaced.
  std::string udevRecord(std::string_view text);

 private:
  std::map<std::string, int> seen_;
};

// What detection reads through: the machine's own seams, or a capture's.
struct CaptureSource {
  const HostFs& fs;
  const DiskSystem& sys;
  const Platform& platform;
  const DriveCommands& commands;
};

struct CaptureOutcome {
  // Files the detection asked for that this user may not read.
  std::vector<std::string> unreadable;
  bool admin = false;
};

// Runs Detect (for folder) and Inventory once through recording forms of src, and writes
// what they asked for into dir (which must be empty or missing): root/ with the files,
// folders and links, facts.json with the other answers. File contents are taken only
// from the system trees (/sys, /proc, /run/udev, /etc, /usr/share, /usr/lib/os-release).
// Unless serials, serial numbers, UUIDs, WWNs, asset tags and labels are replaced.
Result<CaptureOutcome> captureMachine(const Context& ctx, const CaptureSource& src, const std::string& folder,
                                      const std::string& dir, bool serials);

}  // namespace pelmora::hw
