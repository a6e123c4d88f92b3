/*
 * Renders one model's page, the model search and the ranking from records filled in by the caller.
 * The page functions grow a body string, escape the texts they insert and end in page();
 * commonModels() instead returns a fragment that the search page and the index page share. Nothing
 * is sorted here, so the numbered lists rank correctly only if the records arrive in order.
 */
#include "server/pages/models.hpp"

#include "base/text.hpp"
#include "server/pages/charts.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/parts.hpp"

namespace pelmora::server::pages {

namespace {

// A kind other than processor or drive reads as a graphics device, so a new kind needs its own
// case here.
std::string kindTitle(const std::string& kind) {
  return kind == "processor" ? "Processor" : kind == "drive" ? "Drive" : "Graphics device";
}

// Models as rows of a list that stacks on a phone: name, then how many runs.
std::string modelList(const std::string& kind, const std::vector<ModelEntry>& models) {
  std::string out = "<ul class=\"models\">";
  for (const auto& m : models)
    out += "<li><a href=\"" + modelLink(kind, m.Name) + "\">" + escape(m.Name) + "</a> <span class=\"muted\">" +
           grouped(m.Runs) + (m.Runs == 1 ? " run" : " runs") + "</span></li>";
  return out + "</ul>";
}

}  // namespace

// The kind is a path segment and the name a query value. urlEncode() leaves no quote or ampersand,
// so callers put the result into an href without escape(), and modelPage() puts /api/v1 in front
// for the JSON address.
std::string modelLink(const std::string& kind, const std::string& name) {
  return "/models/" + urlEncode(kind) + "?name=" + urlEncode(name);
}

std::string modelPage(const ModelView& v) {
  std::string out = "<h1>" + escape(v.Name) + "</h1><p class=\"muted\">" + escape(kindTitle(v.Kind)) +
                    " · <a href=\"/api/v1" + modelLink(v.Kind, v.Name) + "\">JSON</a></p>";
  if (v.Tests.empty()) out += "<p>No compared runs of this model yet.</p>";
  for (const auto& t : v.Tests) {
    out += "<section class=\"model-test\"><h2>" + escape(t.Label) + " <span class=\"muted\">(" + escape(t.Unit) +
           ")</span></h2>";
    out += "<dl class=\"figures\">" + spreadItems(t.Runs, t.Median, t.P10, t.P90, t.Unit) + "</dl>";
    std::vector<Bin> bins;
    // The chart takes its own Bin type, so the bars are copied over; a test without bars gets no
    // figure at all.
    for (const auto& b : t.Histogram) bins.push_back({b.From, b.To, b.Runs});
    if (!bins.empty())
      out += "<figure class=\"wide\">" + distributionChart(bins, std::nullopt, t.Unit) +
             "<figcaption>How the runs of this model spread: each bar counts the runs between its "
             "edges.</figcaption></figure>";
    if (!t.Best.empty()) {
      // HigherIsBetter only picks the heading; the runs are listed in the order given.
      out += std::string("<h3>") + (t.HigherIsBetter ? "Highest" : "Lowest") + " figures</h3><ol class=\"best-runs\">";
      for (const auto& r : t.Best)
        out += "<li><a href=\"" + runLink(r.ID) + "\">" + escape(r.ID) + "</a> <span class=\"num\">" +
               escape(withUnit(r.Value, t.Unit)) + "</span> " + timeTag(r.ReceivedAt, false) + "</li>";
      out += "</ol>";
    }
    std::string filter = v.Kind == "processor" ? "cpu" : "disk";
    // The ampersand between query parameters is written as an entity because the link sits in an
    // attribute; the browser turns it back before following it.
    out += "<p><a href=\"" + compareLink(t.Test, "") + "&amp;" + filter + "=" + urlEncode(v.Name) +
           "\">Compare</a> · <a href=\"/ranking?test=" + urlEncode(t.Test) +
           "\">Ranking of models</a> · <a href=\"/api/v1" + "/models/" + urlEncode(v.Kind) +
           "/runs?name=" + urlEncode(v.Name) + "&amp;test=" + urlEncode(t.Test) +
           "\">All runs (JSON)</a></p></section>";
  }
  return page(v.Name, out);
}

std::string commonModels(const ModelSearch& v) {
  std::string out;
  // Pointers spare copying the three vectors, and the first element spells out the pair type so
  // that the braced ones after it can follow.
  for (const auto& [kind, list] : {std::pair<std::string, const std::vector<ModelEntry>*>{"processor", &v.Processor},
                                   {"drive", &v.Drive},
                                   {"graphics", &v.Graphics}}) {
    if (list->empty()) continue;
    out += "<h2>" + escape(kindTitle(kind)) + "s</h2>" + modelList(kind, *list);
  }
  return out;
}

std::string modelSearchPage(const ModelSearch& v) {
  std::string out =
      "<h1>Models</h1><form class=\"search\" method=\"get\" action=\"/models\"><label>Model name "
      "starts with<input name=\"q\" maxlength=\"100\" value=\"" +
      escape(v.Query) + "\"></label><button type=\"submit\">Search</button></form>";
  // An empty string means that all three lists were empty, so the message below depends on
  // commonModels() adding nothing for an empty kind.
  std::string found = commonModels(v);
  out += found.empty() ? "<p>No model name starts with that.</p>" : found;
  return page("Models", out);
}

std::string rankingPage(const Ranking& v) {
  std::string out = "<h1>" + escape(v.Label) + ": models ranked</h1><p class=\"muted\">By the median of each " +
                    escape(v.Kind) + " model with at least " + grouped(v.MinRuns) + " compared runs; " +
                    (v.HigherIsBetter ? "higher is better" : "lower is better") +
                    " · <a href=\"/api/v1/ranking?test=" + urlEncode(v.Test) + "\">JSON</a></p>";
  // Returns early so that no empty list is written; the heading line, which names the minimum
  // number of runs, still shows.
  if (v.Models.empty()) return page(v.Label + " ranking", out + "<p>No model has enough runs yet.</p>");
  out += "<ol class=\"ranking\">";
  for (const auto& m : v.Models)
    out += "<li><a href=\"" + modelLink(v.Kind, m.Name) + "\">" + escape(m.Name) + "</a> <span class=\"num\">" +
           escape(withUnit(m.Median, v.Unit)) + "</span> <span class=\"muted\">" + escape(figure(m.P10)) + " to " +
           escape(figure(m.P90)) + ", " + grouped(m.Runs) + " runs</span></li>";
  return page(v.Label + " ranking", out + "</ol>");
}

}  // namespace pelmora::server::pages
