#include "server/pages/pages.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "server/pages/charts.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/parts.hpp"

namespace pelmora::server::pages {

namespace {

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
  if (c.noisy > 0)
    out += "<p class=\"left-out\">" + grouped(c.noisy) + (c.noisy == 1 ? " result was" : " results were") +
           " left out because its samples spread more than tenfold.</p>";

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
  out += format(",\"compared\":%lld,\"disturbed_left_out\":%lld,\"noisy_left_out\":%lld", static_cast<long long>(c.n),
                static_cast<long long>(c.disturbed), static_cast<long long>(c.noisy));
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

}  // namespace pelmora::server::pages
