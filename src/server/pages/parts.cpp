/*
 * Builds the small pieces the page renderers share. The row and table functions append finished
 * markup to the caller's string and escape run texts on the way, while the joining and summary
 * functions return plain text that the caller still has to escape. The link functions return
 * values ready for an href attribute.
 */
#include "server/pages/parts.hpp"

#include "base/text.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"

namespace pelmora::server::pages {

void headedRow(std::string& out, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  out += "<tr><th scope=\"row\">";
  out += escape(name);
  out += "</th><td>";
  out += escape(value);
  out += "</td></tr>";
}

std::string joinNonEmpty(std::initializer_list<std::string> parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // Tests the output and not the position, so a skipped first part leaves no leading separator:
    // {"", "B", "C"} gives "B, C".
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string diskSummary(const result::Disk& d) {
  std::string s = joinNonEmpty({d.Model, d.Kind, d.Filesystem}, ", ");
  // Tests presence, not value, so 0 still prints "0% free" while an unknown share prints nothing.
  if (d.FreePct) s += format("%s%d%% free", s.empty() ? "" : ", ", *d.FreePct);
  if (d.Encrypted) s += std::string(s.empty() ? "" : ", ") + (*d.Encrypted ? "encrypted" : "not encrypted");
  return s;
}

std::string processorSummary(const result::CPU& c) {
  return format("%s (%d cores, %d threads)", c.Model.c_str(), c.Cores, c.Threads);
}

std::string compareLink(const std::string& test, const std::string& runId, std::optional<int> device) {
  // The ampersands are already written as entities, so escaping the result again would break the
  // link. Device 0 is a real device and is kept; only an absent one is left out.
  return "/compare?test=" + urlEncode(test) + (runId.empty() ? "" : "&amp;run=" + urlEncode(runId)) +
         (device ? format("&amp;device=%d", *device) : "");
}

std::string runLink(const std::string& id) { return "/runs/" + urlEncode(id); }

std::string scrolling(const std::string& table) { return "<div class=\"scroll\">" + table + "</div>"; }

void summaryTable(std::string& out, const std::vector<RunSummary>& runs) {
  out +=
      "<div class=\"scroll\"><table "
      "class=\"runs\"><thead><tr><th>Run</th><th>Received</th><th>Processor</th><th>Client</th>"
      "<th>Status</th></tr></thead><tbody>";
  for (const auto& r : runs) {
    out += "<tr><td><a href=\"" + runLink(r.id) + "\">" + escape(r.id) + "</a></td><td>" + timeTag(r.receivedAt) +
           "</td><td>" + escape(r.cpuModel) + "</td><td>" + escape(r.clientVersion) + "</td><td>" +
           escape(statusText(r.status)) + "</td></tr>";
  }
  out += "</tbody></table></div>";
}

}  // namespace pelmora::server::pages
