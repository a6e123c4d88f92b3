#include "cli/selection.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.hpp"
#include "cli/report.hpp"

namespace pelmora::cli {

namespace {
// A decimal integer with an optional sign, as users may type it.
std::optional<long long> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

Result<DiskSelection> parseDiskSelection(const std::string& text, const std::vector<int>& candidates) {
  DiskSelection sel;
  std::string t = trim(text);
  if (t.empty() || t == "none") return sel;
  if (t == "all") {
    sel.indexes = candidates;
    return sel;
  }
  for (const auto& raw : split(t, ',')) {
    std::string item = trim(raw);
    auto eq = item.find('=');
    std::string numPart = item.substr(0, eq);
    auto n = parseInt(trimView(numPart));
    if (!n || std::find(candidates.begin(), candidates.end(), *n) == candidates.end())
      return fail(format("disk %s is not an available secondary drive", quote(numPart).c_str()));
    int index = static_cast<int>(*n);
    if (eq != std::string::npos) {
      std::string folder = trim(item.substr(eq + 1));
      if (folder.empty()) return fail(format("disk %d: empty folder after =", index));
      sel.folders[index] = folder;
    }
    if (std::find(sel.indexes.begin(), sel.indexes.end(), index) == sel.indexes.end()) sel.indexes.push_back(index);
  }
  return sel;
}

Result<DiskSelection> selectDisks(const hw::Storage& storage, const std::set<int>& selected, bool ask, std::string text,
                                  std::ostream& out, const std::function<std::string()>& readLine) {
  std::vector<int> candidates;
  for (const auto& d : storage.Disks)
    if (!selected.contains(d.ID) && !d.Boot && !storage.RawDiskPath(d.ID).empty()) candidates.push_back(d.ID);
  if (ask && !candidates.empty()) {
    out << "\nAlso test these drives?\n";
    for (int i : candidates)
      out << format("  [%d] ", i) << inventoryDiskLine(storage.Disks[static_cast<std::size_t>(i)]) << "\n";
    out << "Enter comma-separated numbers (N=FOLDER to choose the folder), 'all', or Enter to skip: ";
    out.flush();
    text = readLine();
  }
  return parseDiskSelection(text, candidates);
}

}  // namespace pelmora::cli
