// Parsing the secondary-drive choice: "all", "none", or "N[=FOLDER],...".
#pragma once

#include <map>
#include <string>
#include <vector>

#include <functional>
#include <ostream>
#include <set>

#include "base/error.hpp"
#include "hw/storage.hpp"

namespace pelmora::cli {

struct DiskSelection {
  std::vector<int> indexes;            // distinct, in order of first mention
  std::map<int, std::string> folders;  // chosen folder per index (N=FOLDER)
};

// candidates are the inventory indexes that may be chosen, in inventory order.
Result<DiskSelection> parseDiskSelection(const std::string& text, const std::vector<int>& candidates);

// Offers the inventory disks that are not yet selected, not the boot disk and have a raw
// device; asks on the terminal when ask is true (the answer replaces text, lower-cased
// by readLine), then parses the choice.
Result<DiskSelection> selectDisks(const hw::Storage& storage, const std::set<int>& selected, bool ask, std::string text,
                                  std::ostream& out, const std::function<std::string()>& readLine);

}  // namespace pelmora::cli
