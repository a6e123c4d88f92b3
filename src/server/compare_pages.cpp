// The pages that compare: one result against all compared ones, two runs side by side,
// and one key's runs over time.
#include <algorithm>
#include <cmath>
#include <map>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "server/html.hpp"
#include "server/page_parts.hpp"
#include "server/pages.hpp"

namespace pelmora::server {

namespace {

std::string withUnit(double v, const std::string& unit) { return figure(v) + " " + unit; }

// The share of compared results this value beats, in whole percent rounded down (so a
// run never beats "100 %" of a list it is part of).
int64_t beatenPercent(const Comparison& c, bool higherIsBetter) {
  if (!c.standing || c.n == 0) return 0;
  int64_t beaten = higherIsBetter ? c.standing->below : c.standing->above;
  return beaten * 100 / c.n;
}

std::string compareQuery(const CompareView& v, std::string_view amp) {
  std::string q = "test=" + urlEncode(v.test);
  if (!v.runId.empty()) q += std::string(amp) + "run=" + urlEncode(v.runId);
  if (!v.cpuFilter.empty()) q += std::string(amp) + "cpu=" + urlEncode(v.cpuFilter);
  if (!v.diskFilter.empty()) q += std::string(amp) + "disk=" + urlEncode(v.diskFilter);
  return q;
}

struct ListRow {
  Neighbour n;
  bool self = false;
};

std::string runList(const std::vector<ListRow>& rows, const std::string& cls, const std::string& unit) {
  std::string out = "<table class=\"" + cls + "\"><thead><tr><th>Run</th><th>Processor</th><th>Memory</th><th>" +
                    escape(unit) + "</th><th>Received</th></tr></thead><tbody>";
  for (const auto& r : rows) {
    out += std::string(r.self ? "<tr class=\"this-run-row\">" : "<tr>") + "<td><a href=\"" + runLink(r.n.runId) +
           "\">" + escape(r.n.runId) + "</a>" + (r.self ? " (this run)" : "") + "</td><td>" + escape(r.n.cpuModel) +
           "</td><td>" + escape(r.n.memory) + "</td><td class=\"num\">" + escape(figure(r.n.value)) +
           "</td><td class=\"date\">" + escape(r.n.receivedAt.substr(0, 10)) + "</td></tr>";
  }
  out += "</tbody></table>";
  return scrolling(out);
}

void appendNumber(std::string& out, const char* key, double v) {
  out += std::string(",\"") + key + "\":";
  result::json_detail::appendFloat(out, v);
}

void appendNeighbours(std::string& out, const char* key, const std::vector<Neighbour>& list) {
  out += std::string(",\"") + key + "\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& n = list[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    result::json_detail::appendString(out, n.runId);
    out += ",\"value\":";
    result::json_detail::appendFloat(out, n.value);
    out += ",\"cpu\":";
    result::json_detail::appendString(out, n.cpuModel);
    out += ",\"memory\":";
    result::json_detail::appendString(out, n.memory);
    out += ",\"received_at\":";
    result::json_detail::appendString(out, n.receivedAt);
    out += "}";
  }
  out += "]";
}

}  // namespace

std::string comparePage(const CompareView& v) {
  auto [row, found] = result::Lookup(v.test);
  const auto& c = v.cmp;
  std::string out;
  out += "<h1>" + escape(row.Label) + " <span class=\"muted\">(" + escape(row.Unit) + ")</span></h1>";
  out += "<p class=\"muted\">Test " + escape(v.test) +
         (row.HigherIsBetter ? ", higher is better" : ", lower is better") + " · <a href=\"/api/v1/compare?" +
         compareQuery(v, "&amp;") + "\">JSON</a></p>";

  out += "<form class=\"filter\" method=\"get\" action=\"/compare\"><input type=\"hidden\" name=\"test\" value=\"" +
         escape(v.test) + "\">";
  if (!v.runId.empty()) out += "<input type=\"hidden\" name=\"run\" value=\"" + escape(v.runId) + "\">";
  auto select = [&](const char* name, const char* label, const std::vector<std::string>& models,
                    const std::string& chosen) {
    out += format("<label>%s<select name=\"%s\"><option value=\"\">all</option>", label, name);
    for (const auto& model : models)
      out += "<option value=\"" + escape(model) + "\"" + (model == chosen ? " selected" : "") + ">" + escape(model) +
             "</option>";
    out += "</select></label>";
  };
  select("cpu", "Processor", v.cpuModels, v.cpuFilter);
  select("disk", "Disk", v.diskModels, v.diskFilter);
  out += "<button type=\"submit\">Filter</button></form>";

  if (c.n == 0) {
    out += "<p class=\"summary\">No runs compared yet.</p>";
  } else {
    out += "<p class=\"summary\">" + grouped(c.n) + (c.n == 1 ? " run" : " runs") + " compared, median " +
           escape(withUnit(c.median, row.Unit)) + ".</p>";
    out += "<dl class=\"figures\"><dt>Runs compared</dt><dd class=\"n\">" + grouped(c.n) +
           "</dd><dt>Median</dt><dd class=\"median\">" + escape(withUnit(c.median, row.Unit)) +
           "</dd><dt>Middle 80 %</dt><dd class=\"band\">" + escape(figure(c.p10)) + " to " +
           escape(withUnit(c.p90, row.Unit)) + " (10th to 90th percentile)</dd><dt>Range</dt><dd class=\"range\">" +
           escape(figure(c.lowest)) + " to " + escape(withUnit(c.highest, row.Unit)) + "</dd></dl>";
  }
  if (c.disturbed > 0)
    out += "<p class=\"left-out\">" + grouped(c.disturbed) + (c.disturbed == 1 ? " result was" : " results were") +
           " left out because the run warned that other work disturbed the test.</p>";

  if (v.runValue) {
    out += "<p class=\"this-run\">Run <a href=\"" + runLink(v.runId) + "\">" + escape(v.runId) + "</a>" +
           (v.runName.empty() ? "" : " (" + escape(v.runName) + ")") + ": " +
           (showable(*v.runValue) ? escape(withUnit(*v.runValue, row.Unit)) : "a figure too large to be a measurement");
    if (c.standing && c.n > 0) {
      int64_t beaten = row.HigherIsBetter ? c.standing->below : c.standing->above;
      out += ", faster than " + format("%lld", static_cast<long long>(beatenPercent(c, row.HigherIsBetter))) +
             " % of " + grouped(c.n) + (c.n == 1 ? " run" : " runs") + " (" + grouped(beaten) + " of them)";
    }
    out += ".";
    if (!v.runCompared) {
      out += " This result is not compared";
      if (!v.runWhy.empty()) {
        out += ": ";
        for (std::size_t i = 0; i < v.runWhy.size(); ++i) out += (i ? "; " : "") + escape(v.runWhy[i]);
      }
      out += ".";
    }
    out += "</p>";
  }
  auto bins = histogramBins(c.buckets, v.runValue, kHistogramBars);
  if (!bins.empty() || v.runValue)
    out += "<figure class=\"wide\">" + distributionChart(bins, v.runValue, row.Unit) +
           "<figcaption>How the compared runs spread: each bar counts the runs between its edges" +
           std::string(v.runValue ? "; the line marks this run" : "") + ".</figcaption></figure>";

  if (v.runValue && showable(*v.runValue) && (!c.nearest.empty() || v.runCompared)) {
    std::vector<ListRow> rows;
    for (const auto& n : c.nearest) rows.push_back({n, false});
    // This run among its neighbours, where its figure puts it.
    ListRow self{{v.runId, *v.runValue, v.runCpu, v.runMemory, v.runReceivedAt}, true};
    auto at = std::find_if(rows.begin(), rows.end(), [&](const ListRow& r) {
      return row.HigherIsBetter ? r.n.value < *v.runValue : r.n.value > *v.runValue;
    });
    rows.insert(at, self);
    out += "<h2>Runs nearest to this one</h2>" + runList(rows, "nearest", row.Unit);
  }
  if (!c.best.empty()) {
    std::vector<ListRow> rows;
    for (const auto& n : c.best) rows.push_back({n, n.runId == v.runId});
    out += std::string("<h2>") + (row.HigherIsBetter ? "Highest" : "Lowest") + " figures</h2>" +
           runList(rows, "best", row.Unit);
  }
  return page(row.Label + " compared", out);
}

std::string compareJSON(const CompareView& v) {
  auto [row, found] = result::Lookup(v.test);
  const auto& c = v.cmp;
  std::string out = "{\"test\":";
  result::json_detail::appendString(out, v.test);
  out += ",\"unit\":";
  result::json_detail::appendString(out, row.Unit);
  out += std::string(",\"higher_is_better\":") + (row.HigherIsBetter ? "true" : "false");
  out += ",\"cpu\":";
  result::json_detail::appendString(out, v.cpuFilter);
  out += ",\"disk\":";
  result::json_detail::appendString(out, v.diskFilter);
  out += format(",\"compared\":%lld,\"disturbed_left_out\":%lld", static_cast<long long>(c.n),
                static_cast<long long>(c.disturbed));
  if (c.n > 0) {
    appendNumber(out, "median", c.median);
    appendNumber(out, "p10", c.p10);
    appendNumber(out, "p90", c.p90);
    appendNumber(out, "lowest", c.lowest);
    appendNumber(out, "highest", c.highest);
  }
  if (v.runValue) {
    out += ",\"run\":{\"id\":";
    result::json_detail::appendString(out, v.runId);
    appendNumber(out, "value", *v.runValue);
    out += std::string(",\"compared\":") + (v.runCompared ? "true" : "false");
    if (c.standing)
      out += format(",\"below\":%lld,\"above\":%lld,\"faster_than_pct\":%lld",
                    static_cast<long long>(c.standing->below), static_cast<long long>(c.standing->above),
                    static_cast<long long>(beatenPercent(c, row.HigherIsBetter)));
    out += "}";
  }
  out += ",\"histogram\":[";
  auto bins = histogramBins(c.buckets, v.runValue, kHistogramBars);
  for (std::size_t i = 0; i < bins.size(); ++i) {
    out += i ? ",{\"from\":" : "{\"from\":";
    result::json_detail::appendFloat(out, bins[i].from);
    out += ",\"to\":";
    result::json_detail::appendFloat(out, bins[i].to);
    out += format(",\"runs\":%lld}", static_cast<long long>(bins[i].n));
  }
  out += "]";
  appendNeighbours(out, "nearest", c.nearest);
  appendNeighbours(out, "best", c.best);
  out += "}\n";
  return out;
}

std::string sideBySidePage(const SideBySideView& v) {
  const auto& a = v.a.Machine;
  const auto& b = v.b.Machine;
  std::string out = "<h1>Run " + escape(v.idA) + " and run " + escape(v.idB) + " side by side</h1>";
  out += "<h2>Machines</h2>";
  std::string table = "<table class=\"side-by-side\"><thead><tr><th></th><th>Run <a href=\"" + runLink(v.idA) + "\">" +
                      escape(v.idA) + "</a></th><th>Run <a href=\"" + runLink(v.idB) + "\">" + escape(v.idB) +
                      "</a></th><th></th></tr></thead><tbody>";
  auto line = [&](const char* name, const std::string& x, const std::string& y) {
    if (x.empty() && y.empty()) return;
    bool differs = x != y;
    table += std::string(differs ? "<tr class=\"differs\">" : "<tr>") + "<th scope=\"row\">" + name + "</th><td>" +
             escape(x) + "</td><td>" + escape(y) + "</td><td class=\"mark\">" + (differs ? "differs" : "") +
             "</td></tr>";
  };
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
  line("System disk", joinNonEmpty({a.Disk.Model, a.Disk.Kind}, ", "), joinNonEmpty({b.Disk.Model, b.Disk.Kind}, ", "));
  line("File system", a.Disk.Filesystem, b.Disk.Filesystem);
  line("Encryption", enc(a.Disk), enc(b.Disk));
  line("Client", v.a.Client.Version, v.b.Client.Version);
  table += "</tbody></table>";
  out += scrolling(table);

  // Results paired by test, in catalogue order; a test measured on several devices pairs
  // its results in the order each run lists them.
  const auto& ra = v.a.Results ? *v.a.Results : std::vector<result::Result>{};
  const auto& rb = v.b.Results ? *v.b.Results : std::vector<result::Result>{};
  table = "<table class=\"results\"><thead><tr><th>Test</th><th>Run " + escape(v.idA) + "</th><th>Run " +
          escape(v.idB) + "</th><th>Unit</th><th>" + escape(v.idB) + " ÷ " + escape(v.idA) +
          "</th></tr></thead><tbody>";
  for (const auto& t : result::Catalogue()) {
    std::vector<const result::Result*> xs, ys;
    for (const auto& r : ra)
      if (r.Test == t.ID) xs.push_back(&r);
    for (const auto& r : rb)
      if (r.Test == t.ID) ys.push_back(&r);
    for (std::size_t i = 0; i < std::max(xs.size(), ys.size()); ++i) {
      const auto* x = i < xs.size() ? xs[i] : nullptr;
      const auto* y = i < ys.size() ? ys[i] : nullptr;
      std::string nx = x ? resultName(a, *x) : "", ny = y ? resultName(b, *y) : "";
      std::string name = nx.empty() ? ny : ny.empty() || ny == nx ? nx : nx + " / " + ny;
      auto cellOf = [](const result::Result* r) {
        if (!r) return std::string("<td class=\"num\">–</td>");
        return "<td class=\"num\">" + escape(figure(r->Value)) + (r->Warnings.empty() ? "" : " (warned)") + "</td>";
      };
      std::string ratio;
      if (x && y && showable(x->Value) && showable(y->Value) && x->Value > 0) {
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

std::string historySection(const std::vector<HistoryRun>& runs) {
  // One series per result name, in catalogue order, each oldest first.
  struct Entry {
    std::size_t run;
    const result::Result* r;
  };
  std::map<std::pair<std::size_t, std::string>, std::vector<Entry>> series;
  auto catalogue = result::Catalogue();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].run.Results) continue;
    for (const auto& r : *runs[i].run.Results) {
      auto pos = static_cast<std::size_t>(
          std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& t) { return t.ID == r.Test; }) -
          catalogue.begin());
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
    for (const auto& e : entries) {
      const auto& m = runs[e.run].run.Machine;
      std::string change, changed;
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
      table += std::string(changed.empty() ? "<tr>" : "<tr class=\"differs\">") + "<td>" +
               escape(runs[e.run].receivedAt) + "</td><td>" + escape(runs[e.run].id) + "</td><td class=\"num\">" +
               escape(figure(e.r->Value)) + (e.r->Warnings.empty() ? "" : " (warned)") + "</td><td class=\"num\">" +
               escape(change) + "</td><td>" + escape(changed) + "</td></tr>";
      prev = &e;
    }
    table += "</tbody></table>";
    out += "<h3>" + escape(key.second) + "</h3>" + scrolling(table);
  }
  return out;
}

}  // namespace pelmora::server
