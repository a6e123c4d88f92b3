/*
 * Builds the account page: the key form, the list of runs sent with a key, and a history that
 * follows each result name across those runs. accountPage appends the parts in page order and
 * hands the text to page(). historySection regroups the runs by result name, then writes a chart
 * and a table for each name. The history runs must come in oldest first, since nothing here sorts
 * them.
 */
#include "server/pages/pages.hpp"
#include "server/keys.hpp"

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/parts.hpp"
#include "result/labels.hpp"
#include "server/pages/charts.hpp"
#include "server/pages/figures.hpp"

#include <map>

namespace pelmora::server::pages {

std::string accountPage(const std::vector<RunSummary>* runs, const std::vector<HistoryRun>* history, bool badKey) {
  std::string out = "<h1>Your runs</h1>";
  out +=
      "<p>Paste the key you gave the client (<code>-key</code> or <code>PELMORA_KEY</code>) to list the runs sent "
      "with it. The key travels in the form, never in the address, and is stored only as a salted hash.</p>";
  if (badKey) out += "<p class=\"note\">That is not a usable key: " + keyShape() + " characters.</p>";
  out +=
      "<form method=\"post\" action=\"/account\"><label>Key<input type=\"password\" name=\"key\" "
      "autocomplete=\"off\" required maxlength=\"" +
      std::to_string(kMaxKey) + "\"></label> <button type=\"submit\">Show my runs</button></form>";
  // With a null list the form stands alone; an empty list gives the note that the key has no runs.
  if (runs) {
    if (runs->empty())
      out += "<p class=\"none\">No runs were sent with this key.</p>";
    else
      summaryTable(out, *runs);
  }
  if (history && !history->empty()) out += historySection(*history);
  return page("Your runs", out);
}

std::string historySection(const std::vector<HistoryRun>& runs) {
  // One series per result name, in catalogue order, each oldest first.
  struct Entry {
    std::size_t run;
    // Points into the caller's runs, which outlive the map, so no result is copied.
    const result::Result* r;
  };
  std::map<std::pair<std::size_t, std::string>, std::vector<Entry>> series;
  auto catalogue = result::Catalogue();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].run.Results) continue;
    for (const auto& r : *runs[i].run.Results) {
      // A test the catalogue lacks gets the catalogue's size as its position, which sorts it after
      // the known ones.
      auto pos = static_cast<std::size_t>(
          std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& t) { return t.ID == r.Test; }) -
          catalogue.begin());
      // The name is part of the key, so one test measured on two devices gives two series, each
      // with its own chart and table.
      series[{pos, resultName(runs[i].run.Machine, r)}].push_back({i, &r});
    }
  }
  std::string out =
      "<h2>History</h2><p class=\"muted\">Each test over the runs sent with this key (the runs listed above), "
      "oldest first: a step in the figures next to a changed processor, memory, system or kernel shows what the "
      "change did.</p>";
  for (const auto& [key, entries] : series) {
    const auto& t = catalogue[std::min(key.first, catalogue.size() - 1)];
    std::string table = "<table class=\"history\"><thead><tr><th>Received</th><th>Run</th><th>" + escape(t.Unit) +
                        "</th><th>Change</th><th>What changed</th></tr></thead><tbody>";
    const Entry* prev = nullptr;
    std::vector<HistoryPoint> points;
    for (const auto& e : entries) {
      const auto& m = runs[e.run].run.Machine;
      std::string change, changed;
      // The first entry has nothing to compare with. The division needs a previous figure above
      // zero: 200 after 160 gives (200 / 160 - 1) * 100, written as +25.0 %.
      if (prev && showable(prev->r->Value) && showable(e.r->Value) && prev->r->Value > 0) {
        double pct = (e.r->Value / prev->r->Value - 1) * 100;
        change = format("%+.1f %%", pct);
        const auto& pm = runs[prev->run].run.Machine;
        std::vector<std::string> what;
        if (pm.CPU.Model != m.CPU.Model) what.push_back("processor");
        if (memorySummary(pm) != memorySummary(m)) what.push_back("memory");
        if (pm.OSName != m.OSName) what.push_back("system " + pm.OSName + " → " + m.OSName);
        if (pm.Kernel != m.Kernel) what.push_back("kernel " + pm.Kernel + " → " + m.Kernel);
        for (std::size_t i = 0; i < what.size(); ++i) changed += (i ? ", " : "") + what[i];
      }
      // The change is stored unescaped here; historyChart escapes it when it writes the titles.
      points.push_back({e.r->Value, runs[e.run].receivedAt, changed});
      table += std::string(changed.empty() ? "<tr>" : "<tr class=\"differs\">") + "<td>" +
               timeTag(runs[e.run].receivedAt) + "</td><td>" + escape(runs[e.run].id) + "</td><td class=\"num\">" +
               escape(figure(e.r->Value)) + (e.r->Warnings.empty() ? "" : " (warned)") + "</td><td class=\"num\">" +
               escape(change) + "</td><td>" + escape(changed) + "</td></tr>";
      prev = &e;
    }
    table += "</tbody></table>";
    out += "<h3>" + escape(key.second) + "</h3>";
    // The chart comes back empty when one of the figures cannot be shown; the table still lists
    // them all.
    if (auto chart = historyChart(points, t.Unit); !chart.empty())
      out += "<figure class=\"wide\">" + chart + "<figcaption>" + escape(t.Label) +
             " over time; a hollow dot and a dashed line mark a run whose processor, memory, system or kernel "
             "changed.</figcaption></figure>";
    out += scrolling(table);
  }
  return out;
}

}  // namespace pelmora::server::pages
