// The fixed list of tests the program knows.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pelmora::result {

struct TestInfo {
  bool Direct = false;        // reads a block device directly
  bool HostTransfer = false;  // measures a transfer from host memory (set on gpu.upload only)
  std::string ID;
  std::string Component;
  std::string Label;
  std::string Unit;
  bool HigherIsBetter = false;
  bool AllThreads = false;
  double Min = 0;
  double Max = 0;
  bool Headline = false;
};

std::span<const TestInfo> Catalogue();

// The row whose ID equals id byte for byte; an empty row and false otherwise.
std::pair<TestInfo, bool> Lookup(std::string_view id);

// The row of a test id that the program's own code names. A missing id is a defect:
// it prints "test not in the catalogue: <id>" and ends the process.
const TestInfo& MustLookup(std::string_view id);

}  // namespace pelmora::result
