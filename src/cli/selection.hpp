// Parsing the secondary-drive choice: "all", "none", or "N[=FOLDER],...".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pelmora::cli {

struct DiskSelection {
  std::vector<int> indexes;          // distinct, in order of first mention
  std::map<int, std::string> folders;  // chosen folder per index (N=FOLDER)
};

// candidates are the inventory indexes that may be chosen, in inventory order.
Result<DiskSelection> parseDiskSelection(const std::string& text, const std::vector<int>& candidates);

}  // namespace pelmora::cli
