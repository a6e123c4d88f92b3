/*
 * Builds the page where the sender of a run can delete it or save it to an account, as two forms
 * that post to the same address and are told apart by their hidden action field.
 */
#include "base/text.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/pages.hpp"
#include "server/pages/parts.hpp"
#include "server/keys.hpp"

namespace pelmora::server::pages {

std::string claimPage(const RunSummary& run, const std::string& token, const std::string& check) {
  std::string action = "/claim/" + escape(token);
  // Both forms must carry the check value back along with the token in the address, so it is built
  // once and shared.
  std::string hidden = "<input type=\"hidden\" name=\"check\" value=\"" + escape(check) + "\">";
  std::string out = "<h1>Your run</h1>";
  out +=
      "<p>This page belongs to whoever sent the run: its address holds the secret the service handed out with the "
      "run. Keep it to yourself.</p>";
  // The shared table takes a list, so the run goes in as a list of one.
  summaryTable(out, {run});
  out +=
      "<h2>Delete this run</h2><p>The run, its results and its place in every comparison are removed for good; "
      "its address then says that it was deleted.</p>";
  out += "<form method=\"post\" action=\"" + action + "\">" + hidden +
         "<input type=\"hidden\" name=\"action\" value=\"delete\"><button type=\"submit\">Delete this run</button>"
         "</form>";
  out += "<h2>Save to an account</h2><p>Any key of your own choosing (" + keyShape() +
         " characters) lists the runs saved with it on <a href=\"/account\">Your runs</a>. It is stored only as a "
         "salted hash.</p>";
  // The key is a password field with autocomplete off, so it is neither shown while typed nor
  // offered again.
  out += "<form method=\"post\" action=\"" + action + "\">" + hidden +
         "<input type=\"hidden\" name=\"action\" value=\"account\"><label>Key<input type=\"password\" name=\"key\" "
         "autocomplete=\"off\" required maxlength=\"" +
         std::to_string(kMaxKey) + "\"></label> <button type=\"submit\">Save to an account</button></form>";
  return page("Your run", out);
}

}  // namespace pelmora::server::pages
