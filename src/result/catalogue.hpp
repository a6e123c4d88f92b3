// The fixed list of tests the program knows.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelmora::result {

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
};

std::span<const TestInfo> Catalogue();

// The row whose ID equals id byte for byte; an empty row and false otherwise.
std::pair<TestInfo, bool> Lookup(std::string_view id);

// The row of a test id that the program's own code names. A missing id is a defect in
// the program; it comes back as the error "test not in the catalogue: <id>".
pelmora::Result<const TestInfo*> MustLookup(std::string_view id);

}  // namespace pelmora::result
