// Pieces shared by the page renderers: links, table rows and one-line summaries of a
// machine's parts. Every text from a run is escaped here.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/records.hpp"
#include "server/store/store.hpp"

namespace pelmora::server::pages {

// A list of a record that may be absent, empty when it is, without copying it.
template <class T>
const std::vector<T>& listOf(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// A table row "<tr><th>name</th><td>value</td></tr>", left out when value is empty.
void headedRow(std::string& out, std::string_view name, const std::string& value);
std::string joinNonEmpty(std::initializer_list<std::string> parts, std::string_view sep);
std::string diskSummary(const result::Disk& d);
// "AMD Ryzen 7 5800X (8 cores, 16 threads)".
std::string processorSummary(const result::CPU& c);
std::string compareLink(const std::string& test, const std::string& runId, std::optional<int> device = {});
std::string runLink(const std::string& id);
// The table of runs on the index and account pages.
void summaryTable(std::string& out, const std::vector<RunSummary>& runs);
// A table inside a box that scrolls sideways on a narrow screen.
std::string scrolling(const std::string& table);

}  // namespace pelmora::server::pages
