/*
 * Renders one stored run, as a page for people and as a JSON answer for programs. The page puts
 * first where each result stands among other runs, then the machine, the results table and the
 * sample charts. Results are read from the same list throughout, and a standing refers to its
 * result by position in that list, so the list must not be reordered or filtered before the
 * standings are matched. The helpers for names and titles return plain text, escaped where it is
 * put into the markup, whereas links and lists come back as markup.
 */
#include "server/pages/pages.hpp"
#include "server/keys.hpp"

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/parts.hpp"
#include "server/validate.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "result/measured.hpp"
#include "result/memory_labels.hpp"
#include "server/json_answer.hpp"
#include "server/pages/charts.hpp"
#include "result/service_answers.hpp"
#include "server/pages/figures.hpp"

namespace pelmora::server::pages {

// Names a result for display, as plain text. A test missing from the catalogue shows its raw
// identifier, and a result without a device shows the label alone. Otherwise the measured model
// and device number come first, so device 1 reads as the model, "[1]" and the label, which keeps
// two devices of the same model apart.
std::string resultName(const result::Machine& m, const result::Result& r) {
  auto [row, found] = result::Lookup(r.Test);
  if (!found) return r.Test;
  if (!r.Device) return row.Label;
  return format("%s [%d] · %s", result::MeasuredModel(m, row.Component, r).c_str(), *r.Device, row.Label.c_str());
}

namespace {

// A list of texts, each escaped: open is the list's opening tag.
std::string bulletList(std::string_view open, const std::vector<std::string>& items) {
  // The closing tag is fixed, so open must be a ul tag, with or without a class.
  std::string out(open);
  for (const auto& item : items) out += "<li>" + escape(item) + "</li>";
  return out + "</ul>";
}

// "Same processor (AMD Ryzen 7 5800X)", "All runs".
std::string scopeTitle(const result::ResultStanding& s) {
  std::string noun = s.Scope == result::kScopeProcessor  ? "Same processor"
                     : s.Scope == result::kScopeDrive    ? "Same drive"
                     : s.Scope == result::kScopeGraphics ? "Same graphics device"
                                                         : "All runs";
  return s.Model.empty() ? noun : noun + " (" + s.Model + ")";
}

// The comparison page of one standing's scope, this run marked.
std::string scopeLink(const result::Result& r, const std::string& runId, const result::ResultStanding& s) {
  // Narrows the comparison link to the standing's hardware. The scope of all runs adds nothing to
  // it.
  std::string link = compareLink(r.Test, runId, r.Device);
  if (s.Scope == result::kScopeProcessor) link += "&amp;cpu=" + urlEncode(s.Model);
  // Drives and graphics devices share the "disk" parameter; the test in the link tells which kind
  // of model it holds.
  if (s.Scope == result::kScopeDrive || s.Scope == result::kScopeGraphics) link += "&amp;disk=" + urlEncode(s.Model);
  return link;
}

// The answer the run was sent for, first on its page: per result, where it stands among
// the same hardware and among all runs, and under a low figure what differs.
std::string standingSection(const RunView& v) {
  const auto& results = listOf(v.run.Results);
  std::string out = "<h2>How this machine stands</h2>";
  std::string items;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    auto [row, found] = result::Lookup(r.Test);
    std::string lines;
    bool low = false;
    for (const auto& s : v.standings) {
      // Result is a position in this run's list. Comparing the test as well drops a standing whose
      // position now points at another test, and one without runs has nothing to compare with.
      if (s.Result != static_cast<int>(i) || s.Test != r.Test || s.Runs <= 0) continue;
      // Counts the runs this one beats in the test's own direction: with 15 runs below and 4
      // above, that is 15 where higher is better and 4 where lower is.
      int64_t beaten = row.HigherIsBetter ? s.Below : s.Above;
      // Marks a figure strictly outside the 10th to 90th percentile, on either side, but only
      // among the same hardware and from 10 runs up. With P10 at 90 and P90 at 110, a value of 89
      // is marked among 12 runs but not among 9, and 90 is not marked at all.
      bool unusual = s.Scope != result::kScopeAll && s.Runs >= 10 && (r.Value < s.P10 || r.Value > s.P90);
      // Once one scope gives reasons, the whole result stays marked low, whatever the later scopes
      // say.
      low = low || !s.Reasons.empty();
      lines += std::string("<div class=\"scope") + (unusual ? " unusual" : "") + "\"><p><a href=\"" +
               scopeLink(r, v.id, s) + "\">" + escape(scopeTitle(s)) + "</a>: " + escape(fasterThan(beaten, s.Runs)) +
               "; median " + escape(withUnit(s.Median, r.Unit)) + ", 10th to 90th percentile " + escape(figure(s.P10)) +
               " to " + escape(withUnit(s.P90, r.Unit)) + ".</p>" +
               standingBar(r.Value, s.P10, s.Median, s.P90, r.Unit) + "</div>";
      if (!s.Reasons.empty()) lines += bulletList("<ul class=\"reasons\">", s.Reasons);
    }
    // A result without a usable standing gets no entry, so the text for an empty section appears
    // only when no result has one.
    if (lines.empty()) continue;
    items += std::string("<li class=\"standing") + (low ? " low" : "") + "\"><p class=\"what\"><strong>" +
             escape(resultName(v.run.Machine, r)) + "</strong> <span class=\"num\">" + escape(figure(r.Value)) + " " +
             escape(r.Unit) + "</span></p>" + lines + "</li>";
  }
  if (items.empty()) return out + "<p class=\"muted\">No other runs to compare with yet.</p>";
  return out + "<ul class=\"standings\">" + items + "</ul>";
}

}  // namespace

std::string runPage(const RunView& v) {
  const auto& m = v.run.Machine;
  std::string out;
  // Reserves room up front to spare repeated growth; a longer page still grows as needed.
  out.reserve(16384);
  out += "<h1>Run " + escape(v.id) + "</h1>";
  out += "<p class=\"muted\">Received " + timeTag(v.receivedAt) + " · measured by pelmora " +
         escape(v.run.Client.Version) + " (" + escape(v.run.Client.OS) + "/" + escape(v.run.Client.Arch) +
         ") · <a href=\"/api/v1/runs/" + urlEncode(v.id) + "\">JSON</a></p>";
  // Warns above the standings, so the reader learns that the run is left out of comparisons before
  // seeing where it stands.
  if (!counted(v.status)) {
    out += "<div class=\"note\"><p>This run looked unusual, so it is shown but not used in comparisons.</p>" +
           bulletList("<ul>", v.flags) + "</div>";
  }
  out += standingSection(v);

  out += "<h2>Machine</h2><div class=\"scroll\"><table class=\"machine\"><tbody>";
  // Values go in unescaped because headedRow escapes them, and it drops a row whose value is
  // empty. The board and USB drive need their own checks since they are read through optionals.
  headedRow(out, "Processor", processorSummary(m.CPU));
  headedRow(out, "Memory", memorySummary(m));
  headedRow(out, "System", joinNonEmpty({m.Vendor, m.Product}, " "));
  if (m.Board) headedRow(out, "Board", joinNonEmpty({m.Board->Vendor, m.Board->Model}, " "));
  headedRow(out, "Operating system", m.OSName);
  headedRow(out, "Kernel", m.Kernel);
  headedRow(out, "System disk", diskSummary(m.Disk));
  if (m.USB) headedRow(out, "USB drive", diskSummary(*m.USB));
  out += "</tbody></table></div>";

  if (!m.Disks.empty()) {
    out +=
        "<h3>Disks</h3><div class=\"scroll\"><table class=\"disks\"><thead><tr><th>#</th><th>Model</th><th>Kind</th>"
        "<th>Capacity</th><th>Link</th><th>Power-on hours</th></tr></thead><tbody>";
    for (const auto& d : m.Disks) {
      // The form takes the place of the kind when it is known, so the two never appear together. A
      // capacity of 0 leaves its cell empty, while power-on hours of 0 are printed and only absent
      // hours leave a gap.
      out += format("<tr><td class=\"num\">%d</td><td>", d.ID) + escape(d.Model) + "</td><td>" +
             escape(joinNonEmpty({d.Form.empty() ? d.Kind : d.Form, d.Bus}, ", ")) + "</td><td class=\"num\">" +
             escape(d.CapacityBytes ? result::DiskSizeLabel(d.CapacityBytes) : "") + "</td><td>" +
             escape(result::LinkLabel(d.Link)) + "</td><td class=\"num\">" +
             (d.PowerOnHours ? std::to_string(*d.PowerOnHours) : "") + "</td></tr>";
    }
    out += "</tbody></table></div>";
  }
  if (!m.GPUs.empty()) {
    out +=
        "<h3>Graphics</h3><div class=\"scroll\"><table class=\"gpus\"><thead><tr><th>#</th><th>Model</th>"
        "<th>Kind</th><th>Driver</th><th>Measured through</th></tr></thead><tbody>";
    // A device that was tested shows the interface it was measured through; for the others the
    // same column carries the note.
    for (const auto& g : m.GPUs)
      out += format("<tr><td class=\"num\">%d</td><td>", g.ID) + escape(g.Model) + "</td><td>" + escape(g.Kind) +
             "</td><td>" + escape(g.Driver) + "</td><td>" + escape(g.Tested ? g.API : g.Note) + "</td></tr>";
    out += "</tbody></table></div>";
  }

  const auto& results = listOf(v.run.Results);
  // Both checks run over the whole list first, because their notes stand above the table. Only
  // recorded warnings count here; a result that is merely noisy explains itself in its own row.
  bool anyWarned = std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.Warnings.empty(); });
  bool anyHidden = std::any_of(results.begin(), results.end(), [](const auto& r) { return !showable(r.Value); });
  out += "<h2>Results</h2>";
  if (anyWarned)
    out +=
        "<p class=\"note\">Results with warnings may be low: they are shown here but left out of the "
        "comparisons.</p>";
  if (anyHidden) out += "<p class=\"note\">A figure shown as – is too large to be a measurement.</p>";
  out +=
      "<div class=\"scroll\"><table class=\"results\"><thead><tr><th>Test</th><th>Value</th><th>Unit</th>"
      "<th>Samples</th><th>Threads</th><th>Warnings</th><th>Compare</th></tr></thead><tbody>";
  for (const auto& r : results) {
    // The result's warnings and, for a noisy one, why it is left out.
    std::vector<std::string> notes = r.Warnings;
    // The reason is added to a copy, so the run's own warnings stay as they were sent.
    if (auto noisy = noisyReason(r)) notes.push_back("not compared: " + *noisy);
    std::string warnings;
    if (!notes.empty()) warnings = bulletList("<ul class=\"warnings\">", notes);
    // One list decides the row's class, the warnings cell and the link's wording. A result with
    // notes is not among the compared ones, hence "where it would stand". Absent samples count as
    // 0.
    out += std::string(notes.empty() ? "<tr>" : "<tr class=\"disturbed\">") + "<td>" + escape(resultName(m, r)) +
           "</td><td class=\"num\">" + escape(figure(r.Value)) + "</td><td>" + escape(r.Unit) +
           format("</td><td class=\"num\">%zu</td><td class=\"num\">%d</td>", r.Samples ? r.Samples->size() : 0,
                  r.Threads) +
           "<td>" + warnings + "</td><td><a href=\"" + compareLink(r.Test, v.id, r.Device) + "\">" +
           (notes.empty() ? "compare" : "where it would stand") + "</a></td></tr>";
  }
  out += "</tbody></table></div>";
  // Sends this run as a and the typed one as b. The length and the character pattern come from the
  // constants for run identifiers; the characters are placed inside square brackets, so they must
  // stay valid there.
  out += "<form class=\"filter\" method=\"get\" action=\"/compare\"><input type=\"hidden\" name=\"a\" value=\"" +
         escape(v.id) +
         format(
             "\"><label>Compare side by side with run<input name=\"b\" required maxlength=\"%zu\" "
             "pattern=\"[%s]+\"></label><button type=\"submit\">Side by side</button></form>",
             kMaxRunId, std::string(kRunIdChars).c_str());

  out += "<h2>Samples</h2><div class=\"charts\">";
  for (const auto& r : results) {
    std::string chart = samplesChart(listOf(r.Samples), r.Value, r.Unit);
    // Skips a result without a chart, so no caption stands alone. The chart itself is markup and
    // goes in unescaped.
    if (chart.empty()) continue;
    out += "<figure>" + chart + "<figcaption>" + escape(resultName(m, r)) + ": median " + escape(figure(r.Value)) +
           " " + escape(r.Unit) + "</figcaption></figure>";
  }
  out += "</div>";
  return page("Run " + v.id, out);
}

namespace {

// A stored run as the JSON API answers it.
struct RunAnswer {
  // The order of these members matters, since runJSON fills them by position.
  std::string ID, URL, ReceivedAt, Status;
  std::vector<std::string> Flags;
  result::RawJSON Run;

  // Lists each member with its JSON key. The keys are what clients of the API read, so renaming
  // one changes the answer even when the member keeps its name.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.ID, result::Keep);
    f("url", s.URL, result::Keep);
    f("received_at", s.ReceivedAt, result::Keep);
    f("status", s.Status, result::Keep);
    f("flags", s.Flags, result::Keep);
    f("run", s.Run, result::Keep);
  }
};

}  // namespace

// Passes the stored record on as raw JSON instead of decoding and encoding it again. The first
// four values are all strings, so swapping two would still compile and answer under the wrong
// keys.
std::string runJSON(const StoredRun& stored, const std::string& url) {
  // The record is the service's own compact encoding of the run, stored as it was sent.
  return jsonAnswer(RunAnswer{
      stored.id, url, stored.receivedAt, std::string(statusText(stored.status)), stored.flags, {stored.record}});
}

}  // namespace pelmora::server::pages
