/*
 * Renders the front page by appending sections to one string in reading order: search form, common
 * models, recent runs and tests, then hands it to page(). Models and runs arrive as arguments,
 * while the tests come from the result catalogue.
 */
#include "server/pages/pages.hpp"

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/models.hpp"
#include "server/pages/parts.hpp"

namespace pelmora::server::pages {

std::string indexPage(const std::vector<RunSummary>& recent, const ModelSearch& common) {
  std::string out =
      "<h1>Benchmark results</h1><form class=\"search\" method=\"get\" action=\"/models\"><label>Find a "
      "processor, drive or graphics model<input name=\"q\" maxlength=\"100\" placeholder=\"AMD Ryzen 7\"></label>"
      "<button type=\"submit\">Search</button></form>";
  // Adds nothing, not even a heading, when all the model lists are empty.
  out += commonModels(common);
  out += "<h2>Recent runs</h2>";
  if (recent.empty())
    out += "<p>No runs yet. Send one with <code>pelmora -server</code> and this address.</p>";
  else
    summaryTable(out, recent);
  out += "<h2>Tests</h2><ul class=\"tests\">";
  for (const auto& t : result::Catalogue())
    out += "<li><a href=\"" + compareLink(t.ID, "") + "\">" + escape(t.Label) + "</a> <span class=\"muted\">" +
           escape(t.ID) + ", " + escape(t.Unit) + "</span></li>";
  out += "</ul>";
  return page("Benchmark results", out);
}

}  // namespace pelmora::server::pages
