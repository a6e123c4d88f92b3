// The sender's own page of a run, reached through the claim address its answer held:
// delete the run, or save it to an account.
#include "base/text.hpp"
#include "server/log.hpp"
#include "server/pages/pages.hpp"
#include "server/reply.hpp"
#include "server/service.hpp"

namespace pelmora::server {

namespace {

// The check a claim page's forms carry: derived from the token under the pepper, so it
// is known to whoever holds the page and to no other site.
std::string formCheck(const KeySecrets& keys, const std::string& token) {
  return hashKey(keys.pepper, "claim form\n" + token);
}

}  // namespace

bool Service::wasDeleted(const std::string& id) {
  auto state = store_.runState(id);
  return state && *state == Store::RunState::Deleted;
}

bool Service::ownForm(const Request& req, const std::string& expected) const {
  if (crossSite(req)) return false;
  return sameSecret(valueOf(parseForm(req.body), "check"), expected);
}

void Service::showClaim(const Request& req, Response& res) {
  res.setHeader("Cache-Control", "no-store");
  const std::string& token = req.groups[0];
  auto claim = store_.claim(sha256Hex(token));
  if (!claim) return storeFailure(res, claim.error(), false);
  if (!*claim) return sendPage(res, 404, pages::messagePage("Not found", "There is no run with this claim address."));
  if ((*claim)->deleted) return sendPage(res, 410, pages::messagePage("Run deleted", "This run was deleted."));
  auto run = store_.runSummary((*claim)->runId);
  if (!run) return storeFailure(res, run.error(), false);
  if (!*run) return sendPage(res, 410, pages::messagePage("Run deleted", "This run was deleted."));
  if (req.method != "POST") return sendPage(res, 200, pages::claimPage(**run, token, formCheck(keys_, token)));
  claimAction(req, res, (*claim)->runId);
}

void Service::claimAction(const Request& req, Response& res, const std::string& id) {
  if (!ownForm(req, formCheck(keys_, req.groups[0])))
    return sendPage(res, 403, pages::messagePage("Refused", "This form must be sent from the run's own claim page."));
  auto form = parseForm(req.body);
  auto action = valueOf(form, "action");
  if (action == "delete") {
    auto gone = store_.deleteRun(id);
    if (!gone) return storeFailure(res, gone.error(), false);
    logLine(log_, "info", "run deleted by its sender", {{"run", id}});
    return sendPage(res, 200, pages::messagePage("Run deleted", "The run was deleted."));
  }
  if (action == "account") {
    auto key = trim(valueOf(form, "key"));
    if (!validKey(key))
      return sendPage(res, 400, pages::messagePage("Not a usable key", "A key is " + keyShape() + " characters."));
    if (auto st = store_.setAccount(id, accountHash(keys_, key)); !st) return storeFailure(res, st.error(), false);
    return sendPage(res, 200, pages::messagePage("Saved", "The run was saved to the account of this key."));
  }
  sendPage(res, 400, pages::messagePage("Unknown action", "The form asked for nothing this page does."));
}

}  // namespace pelmora::server
