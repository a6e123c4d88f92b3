// The fixed list of tests the program knows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelmora::result {

// The size of the file the drive tests write and read: on an internal drive, and on a
// USB drive. A folder needs this much free space to take the tests.
inline constexpr std::int64_t kInternalSize = 512ll << 20;
inline constexpr std::int64_t kUSBSize = 256ll << 20;

// Whether a test of this component measures a drive: the system disk ("disk") or the
// USB drive ("usb").
inline bool storageComponent(std::string_view component) { return component == "disk" || component == "usb"; }

struct TestInfo {
  std::string ID;
  std::string Component;
  std::string Label;
  std::string Unit;
  double Min = 0;
  double Max = 0;
  bool HigherIsBetter = false;
  bool AllThreads = false;
  bool Headline = false;
  bool Direct = false;        // reads a block device directly
  bool HostTransfer = false;  // measures a transfer from host memory (set on gpu.upload only)

  bool isStorage() const { return storageComponent(Component); }
};

std::span<const TestInfo> Catalogue();

// The row whose ID equals id byte for byte; an empty row and false otherwise.
std::pair<TestInfo, bool> Lookup(std::string_view id);

// The row of a test id that the program's own code names. A missing id is a defect in
// the program; it comes back as the error "test not in the catalogue: <id>".
pelmora::Result<const TestInfo*> MustLookup(std::string_view id);

}  // namespace pelmora::result
