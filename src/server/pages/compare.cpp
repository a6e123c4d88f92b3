/*
 * Presents the comparison of one test in two forms, an HTML page and a JSON answer, both from the
 * same CompareView. comparePage looks up the test's catalogue row, then has the part functions
 * append to one string in page order: filter form, summary, marked run, histogram and run lists.
 * compareJSON copies the same data into answer structs whose fields() name the JSON keys. Both
 * call histogramBins with the same arguments, so the page and the API show the same bars. Whether
 * higher is better comes from the catalogue row and decides which side of a standing counts as
 * beaten.
 */
#include "server/pages/pages.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "server/json_answer.hpp"
#include "server/pages/charts.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/models.hpp"
#include "server/pages/parts.hpp"

namespace pelmora::server::pages {

namespace {

// The share of compared results this value beats, in whole percent rounded down (so a
// run never beats "100 %" of a list it is part of).
int64_t beatenPercent(const Comparison& c, bool higherIsBetter) {
  // Without a standing there is nothing to count, and an empty comparison would divide by zero.
  if (!c.standing || c.n == 0) return 0;
  int64_t beaten = higherIsBetter ? c.standing->below : c.standing->above;
  // Multiplying first matters in whole numbers: 3 of 8 gives 300 / 8 = 37, while 3 / 8 would
  // already be 0. 199 of 200 gives 99.
  return beaten * 100 / c.n;
}

// The caller picks the separator, because inside an HTML attribute the ampersand has to be written
// as an entity. Empty filters are left out, and the parameter names match the fields of
// filterForm.
std::string compareQuery(const CompareView& v, std::string_view amp) {
  std::string q = "test=" + urlEncode(v.test);
  if (!v.runId.empty()) q += std::string(amp) + "run=" + urlEncode(v.runId);
  if (!v.cpuFilter.empty()) q += std::string(amp) + "cpu=" + urlEncode(v.cpuFilter);
  if (!v.diskFilter.empty()) q += std::string(amp) + "disk=" + urlEncode(v.diskFilter);
  return q;
}

struct ListRow {
  Neighbour n;
  // Set for the marked run, which gets its own row class and a note after its id.
  bool self = false;
};

// Escapes the cells and the unit itself, so callers pass raw text; cls goes in as it is and must
// be a plain class name.
std::string runList(const std::vector<ListRow>& rows, const std::string& cls, const std::string& unit) {
  std::string out = "<table class=\"" + cls + "\"><thead><tr><th>Run</th><th>Processor</th><th>Memory</th><th>" +
                    escape(unit) + "</th><th>Received</th></tr></thead><tbody>";
  for (const auto& r : rows) {
    out += std::string(r.self ? "<tr class=\"this-run-row\">" : "<tr>") + "<td><a href=\"" + runLink(r.n.runId) +
           "\">" + escape(r.n.runId) + "</a>" + (r.self ? " (this run)" : "") + "</td><td>" + escape(r.n.cpuModel) +
           "</td><td>" + escape(r.n.memory) + "</td><td class=\"num\">" + escape(figure(r.n.value)) +
           "</td><td class=\"date\">" + timeTag(r.n.receivedAt, false) + "</td></tr>";
  }
  out += "</tbody></table>";
  return scrolling(out);
}

// The comparison as the JSON API answers it.
struct NeighbourAnswer {
  std::string ID;
  double Value = 0;
  std::string CPU, Memory, ReceivedAt;

  // Hands each member to f with its JSON key and whether to keep it when empty. S is deduced, so
  // one list serves const and non-const objects.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.ID, result::Keep);
    f("value", s.Value, result::Keep);
    f("cpu", s.CPU, result::Keep);
    f("memory", s.Memory, result::Keep);
    f("received_at", s.ReceivedAt, result::Keep);
  }
};

struct MarkAnswer {
  std::string ID;
  double Value = 0;
  bool Compared = false;
  // Set only when the comparison has a standing for the run.
  std::optional<int64_t> Below, Above, FasterThanPct;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.ID, result::Keep);
    f("value", s.Value, result::Keep);
    f("compared", s.Compared, result::Keep);
    f("below", s.Below, result::OmitEmpty);
    f("above", s.Above, result::OmitEmpty);
    f("faster_than_pct", s.FasterThanPct, result::OmitEmpty);
  }
};

// compareJSON fills the first eight members by position, from Test to NoisyLeftOut. A new member
// placed among them would shift the values after it.
struct CompareAnswer {
  std::string Test, Unit;
  bool HigherIsBetter = false;
  std::string CPU, Disk;
  int64_t Compared = 0, DisturbedLeftOut = 0, NoisyLeftOut = 0;
  std::optional<double> Median, P10, P90, Lowest, Highest;  // when anything is compared
  std::optional<MarkAnswer> Run;
  std::vector<HistogramBar> Histogram;
  std::vector<NeighbourAnswer> Nearest, Best;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("test", s.Test, result::Keep);
    f("unit", s.Unit, result::Keep);
    f("higher_is_better", s.HigherIsBetter, result::Keep);
    f("cpu", s.CPU, result::Keep);
    f("disk", s.Disk, result::Keep);
    f("compared", s.Compared, result::Keep);
    f("disturbed_left_out", s.DisturbedLeftOut, result::Keep);
    f("noisy_left_out", s.NoisyLeftOut, result::Keep);
    f("median", s.Median, result::OmitEmpty);
    f("p10", s.P10, result::OmitEmpty);
    f("p90", s.P90, result::OmitEmpty);
    f("lowest", s.Lowest, result::OmitEmpty);
    f("highest", s.Highest, result::OmitEmpty);
    f("run", s.Run, result::OmitEmpty);
    f("histogram", s.Histogram, result::Keep);
    f("nearest", s.Nearest, result::Keep);
    f("best", s.Best, result::Keep);
  }
};

std::vector<NeighbourAnswer> neighbourAnswers(const std::vector<Neighbour>& list) {
  std::vector<NeighbourAnswer> out;
  for (const auto& n : list) out.push_back({n.runId, n.value, n.cpuModel, n.memory, n.receivedAt});
  return out;
}

}  // namespace

// The parts of a comparison page, in page order.
void filterForm(std::string& out, const CompareView& v) {
  // The form sends by GET, so a filtered page has an address of its own. The hidden test and run
  // fields carry both along when a filter changes.
  out += "<form class=\"filter\" method=\"get\" action=\"/compare\"><input type=\"hidden\" name=\"test\" value=\"" +
         escape(v.test) + "\">";
  if (!v.runId.empty()) out += "<input type=\"hidden\" name=\"run\" value=\"" + escape(v.runId) + "\">";
  auto select = [&](const char* name, const char* label, const std::vector<std::string>& models,
                    const std::string& chosen) {
    // The first option has an empty value and stands for no filter. It is also what the browser
    // shows when the chosen model is not in the list.
    out += format("<label>%s<select name=\"%s\"><option value=\"\">all</option>", label, name);
    for (const auto& model : models)
      out += "<option value=\"" + escape(model) + "\"" + (model == chosen ? " selected" : "") + ">" + escape(model) +
             "</option>";
    out += "</select></label>";
  };
  select("cpu", "Processor", v.cpuModels, v.cpuFilter);
  select("disk", "Disk", v.diskModels, v.diskFilter);
  out += "<button type=\"submit\">Filter</button></form>";
}

// How many runs are compared, their median, spread and range, and what was left out.
void summary(std::string& out, const CompareView& v, const result::TestInfo& row) {
  const auto& c = v.cmp;
  // With no runs there is no median or range to print, but the counts of left-out results still
  // follow below.
  if (c.n == 0) {
    out += "<p class=\"summary\">No runs compared yet.</p>";
  } else {
    out += "<p class=\"summary\">" + grouped(c.n) + (c.n == 1 ? " run" : " runs") + " compared, median " +
           escape(withUnit(c.median, row.Unit)) + ".</p>";
    out += "<dl class=\"figures\">" + spreadItems(c.n, c.median, c.p10, c.p90, row.Unit) +
           "<dt>Range</dt><dd class=\"range\">" + escape(figure(c.lowest)) + " to " +
           escape(withUnit(c.highest, row.Unit)) + "</dd></dl>";
  }
  if (c.disturbed > 0)
    out += "<p class=\"left-out\">" + grouped(c.disturbed) + (c.disturbed == 1 ? " result was" : " results were") +
           " left out because the run warned that other work disturbed the test.</p>";
  if (c.noisy > 0)
    out += "<p class=\"left-out\">" + grouped(c.noisy) + (c.noisy == 1 ? " result was" : " results were") +
           " left out because its samples spread more than tenfold.</p>";
}

// Where the marked run stands, or why it is not compared.
void markedRun(std::string& out, const CompareView& v, const result::TestInfo& row) {
  const auto& c = v.cmp;
  // Without a figure for the run the page has no such paragraph at all.
  if (v.runValue) {
    out += "<p class=\"this-run\">Run <a href=\"" + runLink(v.runId) + "\">" + escape(v.runId) + "</a>" +
           (v.runName.empty() ? "" : " (" + escape(v.runName) + ")") + ": " +
           (showable(*v.runValue) ? escape(withUnit(*v.runValue, row.Unit)) : "a figure too large to be a measurement");
    if (c.standing && c.n > 0) {
      // Where lower is better, the runs with higher figures are the beaten ones; beatenPercent
      // uses the same rule for the JSON.
      int64_t beaten = row.HigherIsBetter ? c.standing->below : c.standing->above;
      out += ", " + fasterThan(beaten, c.n);
    }
    out += ".";
    if (!v.runCompared) {
      out += " This result is not compared";
      // Reasons are joined with semicolons, as in \"not compared: a; b.\"; with none, the sentence
      // simply ends.
      if (!v.runWhy.empty()) {
        out += ": ";
        for (std::size_t i = 0; i < v.runWhy.size(); ++i) out += (i ? "; " : "") + escape(v.runWhy[i]);
      }
      out += ".";
    }
    out += "</p>";
  }
}

void distribution(std::string& out, const CompareView& v, const result::TestInfo& row) {
  // The shift must go along with the buckets, since their numbers count groups of 2^shift.
  auto bins = histogramBins(v.cmp.buckets, v.runValue, kHistogramBars, v.cmp.bucketShift);
  // A marked run gets a chart even when nothing is compared yet; distributionChart then draws the
  // mark alone.
  if (!bins.empty() || v.runValue)
    out += "<figure class=\"wide\">" + distributionChart(bins, v.runValue, row.Unit) +
           "<figcaption>How the compared runs spread: each bar counts the runs between its edges" +
           std::string(v.runValue ? "; the line marks this run" : "") + ".</figcaption></figure>";
}

// The runs nearest to the marked one and the best ones.
void runLists(std::string& out, const CompareView& v, const result::TestInfo& row) {
  const auto& c = v.cmp;
  // A compared run with no neighbours still gets the list, with itself as the only row. A run that
  // is not compared needs at least one neighbour.
  if (v.runValue && showable(*v.runValue) && (!c.nearest.empty() || v.runCompared)) {
    std::vector<ListRow> rows;
    for (const auto& n : c.nearest) rows.push_back({n, false});
    // This run among its neighbours, where its figure puts it.
    ListRow self{{v.runId, *v.runValue, v.runCPU, v.runMemory, v.runReceivedAt}, true};
    // Expects the neighbours best first and finds the first one worse than this run. Where higher
    // is better, 100 among 120, 110 and 90 goes in before 90. Equal figures stay above it, and if
    // none is worse it goes last.
    auto at = std::find_if(rows.begin(), rows.end(), [&](const ListRow& r) {
      return row.HigherIsBetter ? r.n.value < *v.runValue : r.n.value > *v.runValue;
    });
    rows.insert(at, self);
    out += "<h2>Runs nearest to this one</h2>" + runList(rows, "nearest", row.Unit);
  }
  if (!c.best.empty()) {
    std::vector<ListRow> rows;
    // The marked run may be among the best as well, and is recognised there by its id.
    for (const auto& n : c.best) rows.push_back({n, n.runId == v.runId});
    out += std::string("<h2>") + (row.HigherIsBetter ? "Highest" : "Lowest") + " figures</h2>" +
           runList(rows, "best", row.Unit);
  }
}

std::string comparePage(const CompareView& v) {
  auto [row, found] = result::Lookup(v.test);
  std::string out;
  out += "<h1>" + escape(row.Label) + " <span class=\"muted\">(" + escape(row.Unit) + ")</span></h1>";
  out += "<p class=\"muted\">Test " + escape(v.test) +
         (row.HigherIsBetter ? ", higher is better" : ", lower is better") + " · <a href=\"/api/v1/compare?" +
         compareQuery(v, "&amp;") + "\">JSON</a></p>";

  // The parts share nothing but the string they append to, so the order of these calls is the
  // order on the page.
  filterForm(out, v);
  summary(out, v, row);
  markedRun(out, v, row);
  distribution(out, v, row);
  runLists(out, v, row);
  return page(row.Label + " compared", out);
}

std::string compareJSON(const CompareView& v) {
  auto [row, found] = result::Lookup(v.test);
  const auto& c = v.cmp;
  CompareAnswer a{v.test, row.Unit, row.HigherIsBetter, v.cpuFilter, v.diskFilter, c.n, c.disturbed, c.noisy};
  // Left unset when nothing is compared, so that the answer does not give zeros that look like
  // measured figures.
  if (c.n > 0) {
    a.Median = c.median;
    a.P10 = c.p10;
    a.P90 = c.p90;
    a.Lowest = c.lowest;
    a.Highest = c.highest;
  }
  if (v.runValue) {
    // The run is reported even when it is not compared; Compared tells the two cases apart, and
    // the standing is added only if there is one.
    a.Run = MarkAnswer{v.runId, *v.runValue, v.runCompared};
    if (c.standing) {
      a.Run->Below = c.standing->below;
      a.Run->Above = c.standing->above;
      a.Run->FasterThanPct = beatenPercent(c, row.HigherIsBetter);
    }
  }
  for (const auto& b : histogramBins(c.buckets, v.runValue, kHistogramBars, c.bucketShift))
    a.Histogram.push_back({b.from, b.to, b.n});
  a.Nearest = neighbourAnswers(c.nearest);
  a.Best = neighbourAnswers(c.best);
  return jsonAnswer(a);
}

}  // namespace pelmora::server::pages
