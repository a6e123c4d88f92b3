/*
 * Builds the service's HTML pages as strings from views the caller has already filled; nothing
 * here reads the store. Each page function appends its parts to one string and hands it to page()
 * with a title. Text from runs is escaped where it enters the markup: helpers that return names or
 * summaries return plain text for the caller to escape once, while the link helpers return text
 * ready for an href. There is no shared state, so the functions can be called in any order.
 */
#include "server/pages.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/labels.hpp"
#include "result/measured.hpp"
#include "result/memory_labels.hpp"
#include "server/html.hpp"

namespace pelmora::server {

namespace {

// Takes plain text and escapes it itself, so a value escaped beforehand would show its entities.
// An empty value gives no row, which lets callers pass fields that a machine may not have
// reported.
void row(std::string& out, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  out += "<tr><th scope=\"row\">";
  out += escape(name);
  out += "</th><td>";
  out += escape(value);
  out += "</td></tr>";
}

// Empty parts leave no stray separator: "a", "" and "b" joined with ", " give "a, b".
std::string joinNonEmpty(std::initializer_list<std::string> parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Free space and encryption are optional: when absent nothing is said, whereas a stored false
// reads "not encrypted". A disk with only the kind "ssd" and 40 percent free gives "ssd, 40%
// free". With nothing known the result is empty, and row() then drops the line.
std::string diskSummary(const result::Disk& d) {
  std::string s = joinNonEmpty({d.Model, d.Kind, d.Filesystem}, ", ");
  if (d.FreePct) s += format("%s%d%% free", s.empty() ? "" : ", ", *d.FreePct);
  if (d.Encrypted) s += std::string(s.empty() ? "" : ", ") + (*d.Encrypted ? "encrypted" : "not encrypted");
  return s;
}

// The ampersands are already written as entities because the result goes straight into an href;
// escaping it again would break the link. Test t, run abc and device 0 give
// /compare?test=t&amp;run=abc&amp;device=0: the device is left out only when unset, not when it is
// 0.
std::string compareLink(const std::string& test, const std::string& runId, std::optional<int> device = {}) {
  return "/compare?test=" + urlEncode(test) + (runId.empty() ? "" : "&amp;run=" + urlEncode(runId)) +
         (device ? format("&amp;device=%d", *device) : "");
}

std::string runLink(const std::string& id) { return "/runs/" + urlEncode(id); }

// Writes the runs in the order given. Both callers handle an empty list first with a message of
// their own.
void summaryTable(std::string& out, const std::vector<RunSummary>& runs) {
  out +=
      "<table class=\"runs\"><thead><tr><th>Run</th><th>Received</th><th>Processor</th><th>Client</th>"
      "<th>Status</th></tr></thead><tbody>";
  for (const auto& r : runs) {
    out += "<tr><td><a href=\"" + runLink(r.id) + "\">" + escape(r.id) + "</a></td><td>" + escape(r.receivedAt) +
           "</td><td>" + escape(r.cpuModel) + "</td><td>" + escape(r.clientVersion) + "</td><td>" + escape(r.status) +
           "</td></tr>";
  }
  out += "</tbody></table>";
}

}  // namespace

// A test missing from the catalogue is shown by its raw name, so runs with such a test can still
// be displayed. A result tied to a device reads like "MODEL [2] · LABEL", which tells apart
// results of the same test on several devices. The text is not escaped.
std::string resultName(const result::Machine& m, const result::Result& r) {
  auto [row, found] = result::Lookup(r.Test);
  if (!found) return r.Test;
  if (!r.Device) return row.Label;
  return format("%s [%d] · %s", result::MeasuredModel(m, row.Component, r).c_str(), *r.Device, row.Label.c_str());
}

// Shows one run in full: machine, devices, a table of results and a chart for each. Optional parts
// of the run are tested before use, so a run without a board, disks or results still gives a page.
std::string runPage(const RunView& v) {
  const auto& m = v.run.Machine;
  std::string out;
  // Only saves repeated growth of the string; a longer page still fits.
  out.reserve(16384);
  out += "<h1>Run " + escape(v.id) + "</h1>";
  out += "<p class=\"muted\">Received " + escape(v.receivedAt) + " · measured by pelmora " +
         escape(v.run.Client.Version) + " (" + escape(v.run.Client.OS) + "/" + escape(v.run.Client.Arch) + ")</p>";
  if (v.status != "ok") {
    out += "<div class=\"note\"><p>This run looked unusual, so it is shown but not used in comparisons.</p><ul>";
    for (const auto& f : v.flags) out += "<li>" + escape(f) + "</li>";
    out += "</ul></div>";
  }

  out += "<h2>Machine</h2><table class=\"machine\"><tbody>";
  // The fixed words keep this value from ever being empty, so the processor row appears even
  // without a model name.
  row(out, "Processor", format("%s (%d cores, %d threads)", m.CPU.Model.c_str(), m.CPU.Cores, m.CPU.Threads));
  std::string mem = result::RAMLabel(m.MemoryBytes);
  if (auto cfg = result::RAMConfig(m.Memory); !cfg.empty()) mem += " " + cfg;
  row(out, "Memory", mem);
  row(out, "System", joinNonEmpty({m.Vendor, m.Product}, " "));
  if (m.Board) row(out, "Board", joinNonEmpty({m.Board->Vendor, m.Board->Model}, " "));
  row(out, "Operating system", m.OSName);
  row(out, "Kernel", m.Kernel);
  row(out, "System disk", diskSummary(m.Disk));
  if (m.USB) row(out, "USB drive", diskSummary(*m.USB));
  out += "</tbody></table>";

  if (!m.Disks.empty()) {
    out +=
        "<h3>Disks</h3><table class=\"disks\"><thead><tr><th>#</th><th>Model</th><th>Kind</th><th>Capacity</th>"
        "<th>Link</th><th>Power-on hours</th></tr></thead><tbody>";
    for (const auto& d : m.Disks) {
      // Form is preferred and Kind fills in when it is empty. An unknown capacity or hour count
      // leaves its cell blank, while a stored 0 hours is printed as 0.
      out += format("<tr><td class=\"num\">%d</td><td>", d.ID) + escape(d.Model) + "</td><td>" +
             escape(joinNonEmpty({d.Form.empty() ? d.Kind : d.Form, d.Bus}, ", ")) + "</td><td class=\"num\">" +
             escape(d.CapacityBytes ? result::DiskSizeLabel(d.CapacityBytes) : "") + "</td><td>" +
             escape(result::LinkLabel(d.Link)) + "</td><td class=\"num\">" +
             (d.PowerOnHours ? std::to_string(*d.PowerOnHours) : "") + "</td></tr>";
    }
    out += "</tbody></table>";
  }
  if (!m.GPUs.empty()) {
    out +=
        "<h3>Graphics</h3><table class=\"gpus\"><thead><tr><th>#</th><th>Model</th><th>Kind</th><th>Driver</th>"
        "<th>Measured through</th></tr></thead><tbody>";
    // The last column holds the API for a tested device and the note for one that was not tested.
    for (const auto& g : m.GPUs)
      out += format("<tr><td class=\"num\">%d</td><td>", g.ID) + escape(g.Model) + "</td><td>" + escape(g.Kind) +
             "</td><td>" + escape(g.Driver) + "</td><td>" + escape(g.Tested ? g.API : g.Note) + "</td></tr>";
    out += "</tbody></table>";
  }

  // Both branches yield a temporary, so this is a copy of the results, or an empty list when there
  // are none. The reference keeps it alive for the two loops below.
  const auto& results = v.run.Results ? *v.run.Results : std::vector<result::Result>{};
  out +=
      "<h2>Results</h2><table class=\"results\"><thead><tr><th>Test</th><th>Value</th><th>Unit</th>"
      "<th>Samples</th><th>Threads</th><th>Compare</th></tr></thead><tbody>";
  // The compare link carries the device, so the comparison opens on that device's result and not
  // on another one of the same test.
  for (const auto& r : results) {
    out += "<tr><td>" + escape(resultName(m, r)) + "</td><td class=\"num\">" + escape(number(r.Value)) + "</td><td>" +
           escape(r.Unit) +
           format("</td><td class=\"num\">%zu</td><td class=\"num\">%d</td>", r.Samples ? r.Samples->size() : 0,
                  r.Threads) +
           "<td><a href=\"" + compareLink(r.Test, v.id, r.Device) + "\">compare</a></td></tr>";
  }
  out += "</tbody></table>";

  out += "<h2>Samples</h2><div class=\"charts\">";
  // A second pass in the same order as the table. A result without samples still gets its figure,
  // drawn from an empty list.
  for (const auto& r : results) {
    out += "<figure>";
    out += samplesChart(r.Samples ? *r.Samples : std::vector<double>{}, r.Value, r.Unit);
    out += "<figcaption>" + escape(resultName(m, r)) + ": median " + escape(number(r.Value)) + " " + escape(r.Unit) +
           "</figcaption></figure>";
  }
  out += "</div>";
  return page("Run " + v.id, out);
}

// Shows how the stored runs of one test spread and, when runValue is set, where one run stands
// among them. The test must be one the catalogue knows, as label, unit and direction come from its
// row. The points must be sorted by rising value, because the binary searches below depend on it.
std::string comparePage(const CompareView& v) {
  auto [row, found] = result::Lookup(v.test);
  std::string out;
  out += "<h1>" + escape(row.Label) + " <span class=\"muted\">(" + escape(row.Unit) + ")</span></h1>";
  out += "<p class=\"muted\">Test " + escape(v.test) +
         (row.HigherIsBetter ? ", higher is better" : ", lower is better") + "</p>";

  // Submitting a GET form replaces the query of its address, so the test and the run travel as
  // hidden fields; without them a filter would lose the comparison it was set on.
  out += "<form class=\"filter\" method=\"get\" action=\"/compare\"><input type=\"hidden\" name=\"test\" value=\"" +
         escape(v.test) + "\">";
  if (!v.runId.empty()) out += "<input type=\"hidden\" name=\"run\" value=\"" + escape(v.runId) + "\">";
  // Writes one drop-down list. Its name and label are fixed words and go in unescaped, while the
  // model names come from stored runs and are escaped. The "all" entry sends an empty value.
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

  std::vector<double> values;
  values.reserve(v.points.size());
  for (const auto& p : v.points) values.push_back(p.value);
  out += format("<p class=\"summary\">%zu stored run%s%s", values.size(), values.size() == 1 ? "" : "s",
                v.truncated ? " (the lowest shown; more are stored)" : "");
  if (!values.empty()) out += ", median " + escape(number(result::Median(values))) + " " + escape(row.Unit);
  out += ".</p>";
  if (v.runValue) {
    // Counts the values strictly below and strictly above this run, so ties count for neither
    // side. With values 1, 2, 2, 3 and a run at 2, both counts are 1 and the page says better than
    // 1 of 4 runs.
    auto below = std::lower_bound(values.begin(), values.end(), *v.runValue) - values.begin();
    auto above = values.end() - std::upper_bound(values.begin(), values.end(), *v.runValue);
    out += "<p class=\"this-run\">Run <a href=\"" + runLink(v.runId) + "\">" + escape(v.runId) +
           "</a>: " + escape(number(*v.runValue)) + " " + escape(row.Unit);
    if (!values.empty()) {
      // Where lower is better, the runs this one beats are those with larger values.
      long better = row.HigherIsBetter ? below : above;
      out += format(", better than %ld of %zu runs", better, values.size());
    }
    out += ".</p>";
  }
  // A null pointer asks for the chart without the line that marks this run.
  out += "<figure>" + distributionChart(values, v.runValue ? &*v.runValue : nullptr, row.Unit) +
         "<figcaption>How the stored runs spread" + std::string(v.runValue ? "; the line marks this run" : "") +
         ".</figcaption></figure>";
  return page(row.Label + " compared", out);
}

// A null runs means no list was looked up, and only the form is shown; an empty list means the key
// was looked up and has no runs. The key itself is not passed in, so the page can't repeat it.
std::string accountPage(const std::vector<RunSummary>* runs, bool badKey) {
  std::string out = "<h1>Your runs</h1>";
  out +=
      "<p>Paste the key you gave the client (<code>-key</code> or <code>PELMORA_KEY</code>) to list the runs sent "
      "with it. The key travels in the form, never in the address, and is stored only as a salted hash.</p>";
  if (badKey) out += "<p class=\"note\">That is not a usable key: 1 to 256 printable characters.</p>";
  // The 256 here and in the note above repeats kMaxKey from keys.hpp by hand, so a change of that
  // limit has to be made in these texts too.
  out +=
      "<form method=\"post\" action=\"/account\"><label>Key<input type=\"password\" name=\"key\" "
      "autocomplete=\"off\" required maxlength=\"256\"></label> <button type=\"submit\">Show my runs</button></form>";
  if (runs) {
    if (runs->empty())
      out += "<p class=\"none\">No runs were sent with this key.</p>";
    else
      summaryTable(out, *runs);
  }
  return page("Your runs", out);
}

std::string indexPage(const std::vector<RunSummary>& recent) {
  std::string out = "<h1>Benchmark results</h1><h2>Recent runs</h2>";
  if (recent.empty())
    out += "<p>No runs yet. Send one with <code>pelmora -server</code> and this address.</p>";
  else
    summaryTable(out, recent);
  out += "<h2>Tests</h2><ul class=\"tests\">";
  // Every test of the catalogue gets a link, whether or not it has runs. The empty run id leaves
  // the run out of the address.
  for (const auto& t : result::Catalogue())
    out += "<li><a href=\"" + compareLink(t.ID, "") + "\">" + escape(t.Label) + "</a> <span class=\"muted\">" +
           escape(t.ID) + ", " + escape(t.Unit) + "</span></li>";
  out += "</ul>";
  return page("Benchmark results", out);
}

// Both arguments are plain text and are escaped here, so callers can put names or input in them
// but no markup.
std::string messagePage(const std::string& title, const std::string& text) {
  return page(title, "<h1>" + escape(title) + "</h1><p>" + escape(text) + "</p>");
}

}  // namespace pelmora::server
