/*
 * Renders two runs next to each other, first their machines and then their results. Machine rows
 * are compared as displayed text, so a difference is marked exactly when the reader can see one.
 * Results are grouped by catalogue test, paired by position within each group, and given the ratio
 * of the second run to the first. Both tables are built in the same string, which is wrapped and
 * appended before it is reused.
 */
#include "server/pages/pages.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/labels.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/parts.hpp"

namespace pelmora::server::pages {

std::string sideBySidePage(const SideBySideView& v) {
  const auto& a = v.a.Machine;
  const auto& b = v.b.Machine;
  std::string out = "<h1>Run " + escape(v.idA) + " and run " + escape(v.idB) + " side by side</h1>";
  out += "<h2>Machines</h2>";
  std::string table = "<table class=\"side-by-side\"><thead><tr><th></th><th>Run <a href=\"" + runLink(v.idA) + "\">" +
                      escape(v.idA) + "</a></th><th>Run <a href=\"" + runLink(v.idB) + "\">" + escape(v.idB) +
                      "</a></th><th></th></tr></thead><tbody>";
  // Adds one machine row, or none when both sides are empty. A value known on one side only counts
  // as a difference. The name is written unescaped, so it must be a literal that is valid markup;
  // x and y are escaped here.
  auto line = [&](const char* name, const std::string& x, const std::string& y) {
    if (x.empty() && y.empty()) return;
    bool differs = x != y;
    table += std::string(differs ? "<tr class=\"differs\">" : "<tr>") + "<th scope=\"row\">" + name + "</th><td>" +
             escape(x) + "</td><td>" + escape(y) + "</td><td class=\"mark\">" + (differs ? "differs" : "") +
             "</td></tr>";
  };
  // Keeps unknown apart from "not encrypted": an absent value gives an empty text.
  auto enc = [](const result::Disk& d) {
    return d.Encrypted ? (*d.Encrypted ? std::string("encrypted") : std::string("not encrypted")) : std::string();
  };
  line("Processor", processorSummary(a.CPU), processorSummary(b.CPU));
  line("Memory", memorySummary(a), memorySummary(b));
  line("System", joinNonEmpty({a.Vendor, a.Product}, " "), joinNonEmpty({b.Vendor, b.Product}, " "));
  line("Board", a.Board ? joinNonEmpty({a.Board->Vendor, a.Board->Model}, " ") : "",
       b.Board ? joinNonEmpty({b.Board->Vendor, b.Board->Model}, " ") : "");
  line("Operating system", a.OSName, b.OSName);
  line("Kernel", a.Kernel, b.Kernel);
  // File system and encryption have rows of their own, so a change in one does not mark the disk
  // as different. Free space is not compared.
  line("System disk", joinNonEmpty({a.Disk.Model, a.Disk.Kind}, ", "), joinNonEmpty({b.Disk.Model, b.Disk.Kind}, ", "));
  line("File system", a.Disk.Filesystem, b.Disk.Filesystem);
  line("Encryption", enc(a.Disk), enc(b.Disk));
  line("Client", v.a.Client.Version, v.b.Client.Version);
  table += "</tbody></table>";
  out += scrolling(table);

  // Results paired by test, in catalogue order; a test measured on several devices pairs
  // its results in the order each run lists them.
  const auto& ra = listOf(v.a.Results);
  const auto& rb = listOf(v.b.Results);
  table = "<table class=\"results\"><thead><tr><th>Test</th><th>Run " + escape(v.idA) + "</th><th>Run " +
          escape(v.idB) + "</th><th>Unit</th><th>" + escape(v.idB) + " ÷ " + escape(v.idA) +
          "</th></tr></thead><tbody>";
  // Walking the catalogue fixes the row order for both runs; a result whose test is not in it gets
  // no row.
  for (const auto& t : result::Catalogue()) {
    std::vector<const result::Result*> xs, ys;
    for (const auto& r : ra)
      if (r.Test == t.ID) xs.push_back(&r);
    for (const auto& r : rb)
      if (r.Test == t.ID) ys.push_back(&r);
    // Runs to the longer list, so unpaired results still show: with two results against one, the
    // second row has a dash on the right and no ratio.
    for (std::size_t i = 0; i < std::max(xs.size(), ys.size()); ++i) {
      const auto* x = i < xs.size() ? xs[i] : nullptr;
      const auto* y = i < ys.size() ? ys[i] : nullptr;
      std::string nx = x ? resultName(a, *x) : "", ny = y ? resultName(b, *y) : "";
      // Uses the one name there is, or a single name when both agree; otherwise, as with different
      // drive models, both are shown with a slash.
      std::string name = nx.empty() ? ny : ny.empty() || ny == nx ? nx : nx + " / " + ny;
      auto cellOf = [](const result::Result* r) {
        if (!r) return std::string("<td class=\"num\">–</td>");
        return "<td class=\"num\">" + escape(figure(r->Value)) + (r->Warnings.empty() ? "" : " (warned)") + "</td>";
      };
      std::string ratio;
      // Needs two showable figures and a positive divisor, which rules out dividing by zero.
      // Warned figures still get a ratio.
      if (x && y && showable(x->Value) && showable(y->Value) && x->Value > 0) {
        // Going from 100 to 125 gives 1.25, which is better where higher is better and worse where
        // lower is. Exactly 1 gets no verdict.
        double q = y->Value / x->Value;
        bool better = t.HigherIsBetter ? q > 1 : q < 1;
        ratio = result::formatValue(q) + "×" + (q == 1 ? "" : better ? " (better)" : " (worse)");
      }
      table += "<tr><td>" + escape(name) + "</td>" + cellOf(x) + cellOf(y) + "<td>" + escape(t.Unit) +
               "</td><td class=\"num\">" + escape(ratio) + "</td></tr>";
    }
  }
  table += "</tbody></table>";
  out += "<h2>Results</h2>" + scrolling(table);
  out +=
      "<p class=\"muted\">Each ratio divides the second run's figure by the first's; \"better\" follows the test's "
      "direction (higher or lower is better). A figure marked (warned) may be low.</p>";
  return page("Runs " + v.idA + " and " + v.idB, out);
}

}  // namespace pelmora::server::pages
