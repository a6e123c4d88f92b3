/*
 * Builds the pages for one run, a comparison within a test, two runs side by side, an account's
 * runs and the index. Each handler checks its input, reads from the store, decodes the records it
 * needs into a view and has a pages function render it. An answer is sent once: every failure
 * writes its own and returns at once. comparison writes no answer itself but hands its outcome
 * back to the caller.
 */
#include "server/service.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/measured.hpp"
#include "result/service_answers.hpp"
#include "server/log.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/models.hpp"
#include "server/pages/pages.hpp"
#include "server/pages/parts.hpp"
#include "server/reply.hpp"
#include "server/standings.hpp"
#include "server/validate.hpp"
#include "server/pages/figures.hpp"

namespace pelmora::server {

namespace {

constexpr int kModelChoices = 200;
// Larger than kHistoryRuns, so a key with 120 runs has all of them listed but at most 50 in its
// history.
constexpr int kListedRuns = 200;
// The runs of a key whose records the history reads.
constexpr int kHistoryRuns = 50;
// Results on each side of the marked one in the nearest list (twice this in the best list).
constexpr int kNeighbours = 5;
// The most common models of each kind the index lists.
constexpr std::size_t kCommonModels = 8;

}  // namespace

void Service::showRun(const Request& req, Response& res) {
  auto stored = store_.run(req.groups[0]);
  if (!stored) return storeFailure(res, stored.error(), false);
  // The store's answer has two layers: an error when the call failed, and an empty value when it
  // worked but found no run.
  if (!*stored) {
    if (wasDeleted(req.groups[0]))
      return sendPage(res, 410, pages::messagePage("Run deleted", "This run was deleted."));
    return sendPage(res, 404, pages::messagePage("Run not found", "There is no run with this address."));
  }
  pages::RunView v{(*stored)->id, (*stored)->receivedAt, (*stored)->status, (*stored)->flags, {}, {}};
  // A record that does not decode is answered as a 503, like a failed read.
  if (auto st = result::decodeJSON((*stored)->record, v.run); !st) return storeFailure(res, st.error(), false);
  auto standings = standingsOf(store_, v.run, true);
  if (!standings) return storeFailure(res, standings.error(), false);
  v.standings = std::move(*standings);
  sendPage(res, 200, pages::runPage(v));
}

// Three outcomes: an error when the store fails, an empty optional for an unknown test, otherwise
// a view. A run id that is malformed, not found or has an unreadable record is no error; the view
// then simply has no run marked.
Result<std::optional<pages::CompareView>> Service::comparison(const Request& req) {
  pages::CompareView v;
  v.test = req.param("test");
  auto [row, found] = result::Lookup(v.test);
  if (!found) return std::optional<pages::CompareView>();
  // Cut to kMaxText, so a long query string does not reach the store at full length.
  v.cpuFilter = req.param("cpu").substr(0, kMaxText);
  v.diskFilter = req.param("disk").substr(0, kMaxText);
  auto runId = req.param("run");
  if (validRunId(runId)) {
    auto stored = store_.run(runId);
    if (!stored) return fail(stored.error());
    result::Run run;
    if (*stored && result::decodeJSON((*stored)->record, run)) {
      auto device = req.param("device");
      for (const auto& r : pages::listOf(run.Results)) {
        if (r.Test != v.test) continue;
        // The number is compared as text, so "01" does not match device 1. With a device asked
        // for, results that carry none are skipped; without one, the first result of the test is
        // taken.
        if (!device.empty() && (!r.Device || std::to_string(*r.Device) != device)) continue;
        v.runId = (*stored)->id;
        v.runValue = r.Value;
        v.runName = pages::resultName(run.Machine, r);
        v.runCPU = run.Machine.CPU.Model;
        v.runMemory = memorySummary(run.Machine);
        v.runReceivedAt = (*stored)->receivedAt;
        auto noisy = noisyReason(r);
        v.runCompared = kindOf(counted((*stored)->status), ResultRow{.disturbed = !r.Warnings.empty(),
                                                                     .noisy = noisy.has_value()}) == Counted::Compared;
        // Collects the reasons shown beside the run. Noise is added only when there are no
        // warnings, while an unusual status is listed along with either.
        if (!counted((*stored)->status)) v.runWhy.push_back("the run looked unusual");
        for (const auto& w : r.Warnings) v.runWhy.push_back(w);
        if (noisy && r.Warnings.empty()) v.runWhy.push_back(*noisy);
        break;
      }
    }
  }
  // A figure too large to be a measurement is not placed among the others.
  std::optional<double> mark = v.runValue && pages::showable(*v.runValue) ? v.runValue : std::nullopt;
  // mark may be empty although v.runValue is set: the view keeps the figure, but the store is not
  // asked to place it. row.HigherIsBetter tells the store which end of the test is the best.
  auto cmp = store_.compare({v.test, v.cpuFilter, v.diskFilter}, mark, v.runId, row.HigherIsBetter, kNeighbours);
  if (!cmp) return fail(cmp.error());
  v.cmp = std::move(*cmp);
  return std::optional<pages::CompareView>(std::move(v));
}

void Service::showComparison(const Request& req, Response& res) {
  auto v = comparison(req);
  if (!v) return storeFailure(res, v.error(), false);
  if (!*v) return sendPage(res, 404, pages::messagePage("Unknown test", "There is no test with this name."));
  // Asked only after the test is known to exist. These are the choices for the two filters, at
  // most 200 each.
  auto cpus = store_.models((*v)->test, Store::ModelKind::Processor, kModelChoices);
  auto disks = store_.models((*v)->test, Store::ModelKind::Disk, kModelChoices);
  if (!cpus) return storeFailure(res, cpus.error(), false);
  if (!disks) return storeFailure(res, disks.error(), false);
  (*v)->cpuModels = std::move(*cpus);
  (*v)->diskModels = std::move(*disks);
  sendPage(res, 200, pages::comparePage(**v));
}

void Service::showSideBySide(const Request& req, Response& res) {
  pages::SideBySideView v{req.param("a"), req.param("b"), {}, {}};
  if (!validRunId(v.idA) || !validRunId(v.idB))
    return sendPage(res, 400, pages::messagePage("Two runs, please", "Give two run ids: /compare?a=ID&b=ID."));
  // The pairs hold pointers, so decoding writes straight into v.a and v.b. The first run that
  // fails ends the request, and no half-filled view is rendered.
  for (auto [id, run] : {std::pair{&v.idA, &v.a}, std::pair{&v.idB, &v.b}}) {
    auto stored = store_.run(*id);
    if (!stored) return storeFailure(res, stored.error(), false);
    // A deleted run is a plain 404 here; only the run's own page tells the two apart with a 410.
    if (!*stored) return sendPage(res, 404, pages::messagePage("Run not found", "There is no run " + *id + "."));
    if (auto st = result::decodeJSON((*stored)->record, *run); !st) return storeFailure(res, st.error(), false);
  }
  sendPage(res, 200, pages::sideBySidePage(v));
}

// The order of the checks matters: a post from another site is refused before it can use up an
// attempt, and a network that must wait is turned away before its key is looked at.
void Service::showAccount(const Request& req, Response& res) {
  // The list of a key's runs is for the key's holder only: never kept by a cache.
  res.setHeader("Cache-Control", "no-store");
  if (req.method != "POST") return sendPage(res, 200, pages::accountPage(nullptr, nullptr, false));
  // Another site's page posting its visitors' browsers here: neither an answer nor one of
  // their network's attempts.
  if (crossSite(req))
    return sendPage(res, 403,
                    pages::messagePage("Refused", "The key can only be sent from this service's own account page."));
  // Wrong keys are counted per network: a network that guessed too often waits, whatever
  // key it sends next, so the answer says nothing about the key.
  auto network = networkOf(clientAddress(req), cfg_.v4Prefix, cfg_.v6Prefix);
  auto now = AttemptLimiter::Clock::now();
  if (auto wait = keyAttempts_.wait(network, now); wait.count() > 0) {
    res.setHeader("Retry-After", std::to_string(wait.count()));
    metrics_.rateLimited();
    return sendPage(
        res, 429,
        pages::messagePage("Too many attempts", "Too many wrong keys were sent from your network. Try again later."));
  }
  auto key = trim(valueOf(parseForm(req.body), "key"));
  if (!validKey(key)) {
    // A malformed key counts as an attempt just like a wrong one.
    keyAttempts_.failed(network, now);
    return sendPage(res, 400, pages::accountPage(nullptr, nullptr, true));
  }
  // The store is asked by this hash, not by the key itself.
  auto account = accountHash(keys_, key);
  auto runs = store_.runsOfAccount(account, kListedRuns);
  if (!runs) return storeFailure(res, runs.error(), false);
  // A well-formed key without runs cannot be told from a guess, so it counts as an attempt, yet
  // the page is still sent with an empty list. With 30 attempts in 10 minutes, a few reloads by a
  // new key's holder do no harm.
  if (runs->empty()) keyAttempts_.failed(network, now);
  auto records = store_.recordsOfAccount(account, kHistoryRuns);
  if (!records) return storeFailure(res, records.error(), false);
  std::vector<pages::HistoryRun> history;
  // Walked from the back, so the history runs opposite to the store's order.
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    pages::HistoryRun h{it->id, it->receivedAt, it->status, {}};
    // A record that does not decode is left out of the history only; the run stays in the list
    // above, which needs no record.
    if (result::decodeJSON(it->record, h.run)) history.push_back(std::move(h));
  }
  sendPage(res, 200, pages::accountPage(&*runs, &history, false));
}

bool Service::crossSite(const Request& req) const {
  // Browsers say where a request comes from: Sec-Fetch-Site, or at least Origin. Other
  // clients say neither, and cannot carry a visitor's network along.
  if (req.hasHeader("Sec-Fetch-Site")) {
    auto site = toLower(trim(req.header("Sec-Fetch-Site")));
    // "none" is a request the user started, such as a typed address. "same-site", another host of
    // the same domain, counts as another site. Passing here is not enough: an Origin header, if
    // sent, is checked as well.
    if (site != "same-origin" && site != "none") return true;
  }
  if (!req.hasHeader("Origin")) return false;
  auto origin = trim(req.header("Origin"));
  auto authority = [](std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string();
    url.remove_prefix(scheme + 3);
    return toLower(url.substr(0, url.find('/')));
  };
  auto own = authority(baseURL_);
  auto from = authority(origin);
  // The Origin "null", which browsers send for opaque origins, has no authority and so counts as
  // another site. The Host header is accepted beside baseURL_ because the service may be reached
  // under a name other than the one its links use.
  return from.empty() || (from != own && from != toLower(trim(req.header("Host"))));
}

void Service::showIndex(const Request&, Response& res) {
  auto recent = store_.recentRuns(20);
  if (!recent) return storeFailure(res, recent.error(), false);
  // Every name starts with the empty prefix, so this gives the most measured models of each kind,
  // up to eight.
  auto common = modelsStarting("", kCommonModels);
  if (!common) return storeFailure(res, common.error(), false);
  sendPage(res, 200, pages::indexPage(*recent, *common));
}

}  // namespace pelmora::server
