#include "server/pages/pages.hpp"

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/parts.hpp"

namespace pelmora::server::pages {

std::string indexPage(const std::vector<RunSummary>& recent) {
  std::string out = "<h1>Benchmark results</h1><h2>Recent runs</h2>";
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
