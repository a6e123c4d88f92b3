#include "server/service.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/service_answers.hpp"
#include "server/log.hpp"
#include "server/pages/frame.hpp"
#include "server/pages/pages.hpp"
#include "server/reply.hpp"
#include "server/standings.hpp"
#include "server/timefmt.hpp"
#include "server/validate.hpp"

namespace pelmora::server {

namespace {

constexpr const char* kRateMessage = "too many submissions from your network";
// How long a record sent again counts as the run already stored.
constexpr std::chrono::hours kSameRecordWindow{24};

using Accepted = result::Response;

// The health answer: "ok" with the engine and schema version, or "unavailable" alone.
struct HealthAnswer {
  std::string Status, Database;
  std::optional<int> Schema;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("status", s.Status, result::Keep);
    f("database", s.Database, result::OmitEmpty);
    f("schema", s.Schema, result::OmitEmpty);
  }
};

}  // namespace

namespace {

// The run record of a body, or false with the refusal written.
bool readRun(const std::string& body, Response& res, result::Run& run) {
  if (nestingDepth(body, kMaxNesting) > kMaxNesting) {
    refuse(res, 400, "invalid run", {format("the JSON nests deeper than %d levels", kMaxNesting)});
    return false;
  }
  if (auto problems = CheckJSONText(body); !problems.empty()) {
    refuse(res, 400, "invalid run", std::move(problems));
    return false;
  }
  if (auto st = result::decodeJSON(body, run); !st) {
    refuse(res, 400, "invalid run", {st.error().text()});
    return false;
  }
  return true;
}

// What is stored of a valid run received at now: record is its compact encoding.
NewRun newRun(const result::Run& run, const Verdict& verdict, std::chrono::system_clock::time_point now,
              const std::string& id, std::string record) {
  NewRun nr;
  nr.id = id;
  nr.receivedAt = timeText(now, true);
  nr.status = verdict.flags.empty() ? RunStatus::OK : RunStatus::Unusual;
  nr.flags = verdict.flags;
  nr.clientVersion = run.Client.Version;
  nr.cpuModel = run.Machine.CPU.Model;
  nr.memory = memorySummary(run.Machine);
  nr.startedAt = timeText(run.StartedAt, false);
  nr.record = std::move(record);
  nr.results = resultRowsOf(run);
  // The same record again within a day is the run already stored (a client sending
  // again after a lost answer): answered with that run, counted once.
  nr.digest = sha256Hex(nr.record);
  nr.sameSince = timeText(now - kSameRecordWindow, true);
  return nr;
}

}  // namespace

bool Service::acceptable(const Request& req, Response& res) {
  if (!startsWith(toLower(req.header("Content-Type")), "application/json")) {
    metrics_.runRefused("media_type");
    refuse(res, 415, "the run record must be sent as application/json");
    return false;
  }
  if (req.body.size() > kMaxBody) {
    metrics_.runRefused("too_large");
    refuse(res, 413, tooLargeText());
    return false;
  }
  return true;
}

bool Service::senderAccount(const Request& req, Response& res, std::optional<std::string>& account) {
  if (!req.hasHeader(result::kKeyHeader)) return true;
  auto key = trim(req.header(result::kKeyHeader));
  if (key.empty()) return true;
  if (!validKey(key) || key.size() < kMinNewKey) {
    metrics_.runRefused("bad_key");
    refuse(
        res, 400, "invalid key",
        {"the " + std::string(result::kKeyHeader) + " header must hold " + keyShape(kMinNewKey) + " ASCII characters"});
    return false;
  }
  account = accountHash(keys_, key);
  return true;
}

void Service::submit(const Request& req, Response& res) {
  if (!acceptable(req, res)) return;
  auto slot = limiter_.acquire(clientAddress(req), RateLimiter::Clock::now());
  if (slot.failure) {
    storeFailure(res, *slot.failure, true);
    return;
  }
  if (!slot.granted) {
    res.setHeader("Retry-After", std::to_string(slot.retryAfter.count()));
    metrics_.runRefused("rate_limited");
    metrics_.rateLimited();
    refuse(res, 429, kRateMessage);
    return;
  }
  // The slot stays taken only when the run is stored.
  bool stored = false;
  struct Release {
    RateLimiter& l;
    const RateLimiter::Slot& s;
    const bool& stored;
    ~Release() {
      if (!stored) l.release(s);
    }
  } release{limiter_, slot, stored};

  std::optional<std::string> account;
  if (!senderAccount(req, res, account)) return;
  result::Run run;
  if (!readRun(req.body, res, run)) {
    metrics_.runRefused("invalid");
    return;
  }
  auto now = std::chrono::system_clock::now();
  auto verdict = Validate(run, now);
  if (!verdict.problems.empty()) {
    metrics_.runRefused("invalid");
    refuse(res, 400, "invalid run", std::move(verdict.problems));
    return;
  }
  auto record = result::encodeJSON(run);
  auto id = newRunId();
  // The sender's claim on the run: a secret handed out once, kept only as its hash.
  auto token = randomHex(kClaimTokenBytes);
  if (!record || !id || !token) {
    storeFailure(res, !record ? record.error() : !id ? id.error() : token.error(), true);
    return;
  }

  NewRun nr = newRun(run, verdict, now, *id, std::move(*record));
  nr.account = account;
  nr.claimHash = sha256Hex(*token);
  auto storedAs = store_.insertRun(nr);
  if (!storedAs) {
    storeFailure(res, storedAs.error(), true);
    return;
  }
  Accepted a;
  a.Status = statusText(nr.status);
  a.Flags = nr.flags;
  if (*storedAs != nr.id) {
    // The earlier run may be hidden: it is still the run this record is stored as.
    auto earlier = store_.run(*storedAs, true);
    if (!earlier || !*earlier) {
      storeFailure(res, earlier ? Error("the stored run went away") : earlier.error(), true);
      return;
    }
    a.Status = statusText((*earlier)->status);
    a.Flags = (*earlier)->flags;
    metrics_.runRepeated();
  } else {
    stored = true;
    metrics_.runAccepted();
  }
  a.ID = *storedAs;
  a.URL = runURL(a.ID);
  a.Latest = cfg_.latest;
  a.ClaimToken = *token;
  a.ClaimURL = baseURL_ + kClaimPath + *token;
  // The run is stored whatever happens here: a standing that cannot be read is left out.
  if (auto standings = standingsOf(store_, run, false))
    a.Standings = std::move(*standings);
  else
    logLine(log_, "error", "database", {{"error", standings.error().text()}});
  res.setHeader("Location", a.URL);
  sendJSON(res, 201, a);
}

void Service::compareAPI(const Request& req, Response& res) {
  auto v = comparison(req);
  if (!v) return storeFailure(res, v.error(), true, kCannotRead);
  if (!*v) return refuse(res, 404, "there is no test with this name");
  res.setContent(pages::compareJSON(**v), "application/json");
}

void Service::runAPI(const Request& req, Response& res) {
  auto stored = store_.run(req.groups[0]);
  if (!stored) return storeFailure(res, stored.error(), true, kCannotRead);
  if (!*stored) {
    if (wasDeleted(req.groups[0])) return refuse(res, 410, "this run was deleted");
    return refuse(res, 404, "there is no run with this id");
  }
  res.setContent(pages::runJSON(**stored, runURL((*stored)->id)), "application/json");
}

void Service::health(const Request&, Response& res) {
  // Healthy means runs can be stored, not only read; answered from the store's last
  // probe, without waiting for the database.
  auto h = store_.health();
  res.setHeader("Cache-Control", "no-store");
  if (!h.ok) {
    res.setHeader("Retry-After", std::to_string(kStoreRetryAfter));
    return sendJSON(res, 503, HealthAnswer{"unavailable", "", std::nullopt});
  }
  sendJSON(res, 200, HealthAnswer{"ok", std::string(engineName(store_.engine())), h.schema});
}

}  // namespace pelmora::server
