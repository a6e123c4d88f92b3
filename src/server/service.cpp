/*
 * Runs the benchmark service over HTTP: it takes in run records, stores them, and answers pages
 * and JSON from the store. Serve prepares signals, store, key secrets, routes and listener in that
 * order, then blocks until it is told to stop. Service::install ties each path to a handler;
 * submit is the one that stores runs, and the read handlers fetch from store_ and pass the data to
 * the page functions. Handlers share the store, the two limiters and baseURL_, which has to be set
 * before requests are served. A failing store is answered with 503, and its error text goes to the
 * log alone.
 */
#include "server/service.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/service_answers.hpp"
#include "result/json.hpp"
#include "result/measured.hpp"
#include "server/html.hpp"
#include "server/keys.hpp"
#include "server/pages.hpp"
#include "server/timefmt.hpp"
#include "server/validate.hpp"

namespace pelmora::server {

namespace {

constexpr const char* kRunsPath = "/api/v1/runs";
// The refusal in submit spells this header name out in its text, so the two must change together.
constexpr const char* kKeyHeader = "X-Pelmora-Key";
constexpr const char* kRateMessage = "too many submissions from your network";
// Upper limit on the processor models, and on the disk models, offered as filters on the
// comparison page.
constexpr int kModelChoices = 200;
// Larger than kHistoryRuns, so a key with 120 runs has all 120 listed while its history draws on
// at most 50.
constexpr int kListedRuns = 200;
// The runs of a key whose records the history reads.
constexpr int kHistoryRuns = 50;
// Results on each side of the marked one in the nearest list (twice this in the best list).
constexpr int kNeighbours = 5;

using Accepted = result::Response;
using Refusal = result::ErrorResponse;

// If the body cannot be encoded, a fixed error object is sent in its place, so the client still
// receives JSON.
template <class T>
void sendJSON(httplib::Response& res, int status, const T& body) {
  res.status = status;
  auto text = result::encodeJSON(body);
  res.set_content(text ? *text + "\n" : std::string("{\"error\":\"internal error\"}\n"), "application/json");
}

// Cuts a long list of problems and closes it with a count. With three problems over the limit, the
// list keeps the first ones up to the limit and ends with "and 3 more"; the surplus has to be
// counted before the resize drops it.
void refuse(httplib::Response& res, int status, std::string error, std::vector<std::string> problems = {}) {
  if (problems.size() > static_cast<std::size_t>(kMaxListedProblems)) {
    auto more = problems.size() - kMaxListedProblems;
    problems.resize(kMaxListedProblems);
    problems.push_back(format("and %zu more", more));
  }
  sendJSON(res, status, Refusal{std::move(error), std::move(problems)});
}

void sendPage(httplib::Response& res, int status, std::string html) {
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

// Set by the pre-routing handler and read by the logger, which relies on both running on the same
// thread for a request. The zero value means that no start was noted.
thread_local std::chrono::steady_clock::time_point requestStart{};

// An absent parameter and an empty one look the same to the callers.
std::string paramOf(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

}  // namespace

// Returns the text quoted and escaped, ready to be joined into JSON built by hand, as the log
// lines are.
std::string jsonString(std::string_view s) {
  std::string out;
  result::json_detail::appendString(out, s);
  return out;
}

// extra is inserted as it is, so it must hold complete JSON members without a leading comma, with
// their strings already passed through jsonString. The line goes out in a single fwrite, which
// keeps lines from different threads apart, and the flush makes it visible at once.
void logLine(std::FILE* log, const char* level, const std::string& msg, const std::string& extra) {
  std::string line = "{\"time\":" + jsonString(timeText(std::chrono::system_clock::now(), true)) +
                     ",\"level\":" + jsonString(level) + ",\"msg\":" + jsonString(msg);
  if (!extra.empty()) line += "," + extra;
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), log);
  std::fflush(log);
}

// Finds a field in a URL-encoded form body; the first match wins. In "x=1&key=a%2Bb" the name key
// gives "a+b". A missing field, a field without "=" and an empty field all give an empty string.
std::string formValue(std::string_view body, std::string_view name) {
  for (const auto& part : split(body, '&')) {
    auto eq = part.find('=');
    // Without an "=", eq is npos and substr takes the whole part as the name.
    if (percentDecode(std::string_view(part).substr(0, eq), true) != name) continue;
    return eq == std::string::npos ? "" : percentDecode(std::string_view(part).substr(eq + 1), true);
  }
  return "";
}

// The limiters and baseURL_ read cfg_ and not the parameter, which has been moved from by then.
// Members are initialised in the order the class declares them, so cfg_ must be declared before
// these.
Service::Service(Config cfg, Store& store, KeySecrets keys, std::FILE* log)
    : cfg_(std::move(cfg)),
      store_(store),
      keys_(std::move(keys)),
      log_(log),
      // Processes sharing a PostgreSQL database share the limits through it; a SQLite
      // file belongs to one process, which keeps them in memory.
      limiter_(cfg_.rateInterval, cfg_.v4Prefix, cfg_.v6Prefix, store.engine() == "postgres" ? &store : nullptr),
      keyAttempts_(kKeyAttempts, kKeyAttemptWindow, store.engine() == "postgres" ? &store : nullptr),
      baseURL_(cfg_.baseURL) {}

// The header is believed only when the direct peer is a trusted proxy, compared as exact text. Of
// its list the last entry counts, being the one the nearest proxy added; earlier ones may be
// whatever the client sent. For "A, B" the answer is B. With prefixes 32 and 128 networkOf clears
// no bits and serves as a test for an address: if B is not one, the peer's own address is used.
std::string Service::clientAddress(const httplib::Request& req) const {
  if (std::find(cfg_.trustedProxies.begin(), cfg_.trustedProxies.end(), req.remote_addr) != cfg_.trustedProxies.end()) {
    auto xff = req.get_header_value("X-Forwarded-For");
    auto hops = split(xff, ',');
    if (!hops.empty())
      if (auto last = trim(hops.back()); !networkOf(last, 32, 128).empty()) return last;
  }
  return req.remote_addr;
}

// The error's own text is written to the log only, and the client gets a general sentence. It also
// serves for failures to encode or decode a record, which the client likewise sees as 503.
void Service::storeFailure(httplib::Response& res, const Error& err, bool api) {
  logLine(log_, "error", "database", "\"error\":" + jsonString(err.text()));
  res.set_header("Retry-After", std::to_string(kStoreRetryAfter));
  if (api)
    refuse(res, 503, "the service cannot store runs at the moment");
  else
    sendPage(res, 503, messagePage("Service unavailable", "The results cannot be read at the moment."));
}

// The handlers capture this, so the Service must stay at its address and outlive the use of the
// router.
void Service::install(Router& srv) {
  srv.set_default_headers({
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  });

  // Unhandled lets the normal routing go on after the start time is noted.
  srv.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Method, path without query, status, size and time; never a header value or a body.
  srv.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // A request that did not pass the pre-routing handler has no start time and is logged with 0
    // ms.
    double ms = 0;
    if (requestStart != std::chrono::steady_clock::time_point{})
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart).count();
    // Cleared so that the next request on this thread cannot inherit the old start time.
    requestStart = {};
    // The path is cut to 256 characters, and the method below to 16, which bounds what one request
    // can add to the log.
    std::string path = req.path.substr(0, 256);
    logLine(log_, "info", "request",
            "\"remote\":" + jsonString(clientAddress(req)) + ",\"method\":" + jsonString(req.method.substr(0, 16)) +
                ",\"path\":" + jsonString(path) +
                format(",\"status\":%d,\"bytes\":%zu,\"ms\":%.2f", res.status, res.body.size(), ms));
  });
  srv.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // The library calls this handler for error statuses set by the route handlers as well. A body
    // means that the answer is already written, and replacing it would lose, for example, submit's
    // list of problems.
    if (!res.body.empty()) return;
    bool api = startsWith(req.path, "/api/");
    // The text for 413 is the same as in submit, so a body that is too large reads alike wherever
    // it is refused.
    std::string what = res.status == 413   ? "the request is larger than 1 MiB"
                       : res.status == 404 ? "no such page"
                       : res.status == 405 ? "method not allowed"
                       : res.status == 408 ? "the request did not arrive in time"
                       : res.status == 431 ? "the request headers are larger than 64 KiB"
                       : res.status == 400 ? "the request is malformed"
                                           : "the request was refused";
    if (api)
      refuse(res, res.status, what);
    else
      sendPage(res, res.status, messagePage(format("%d", res.status), what));
  });

  srv.Post(kRunsPath, [this](const httplib::Request& req, httplib::Response& res) { submit(req, res); });
  // The group captured here is what runPage reads as req.matches[1]. An id with other characters
  // or over 64 long does not match and gets the general 404.
  srv.Get(R"(/runs/([A-Za-z0-9]{1,64}))",
          [this](const httplib::Request& req, httplib::Response& res) { runPage(req, res); });
  srv.Get(R"(/api/v1/runs/([A-Za-z0-9]{1,64}))",
          [this](const httplib::Request& req, httplib::Response& res) { runAPI(req, res); });
  srv.Get("/api/v1/compare", [this](const httplib::Request& req, httplib::Response& res) { compareAPI(req, res); });
  srv.Get("/compare", [this](const httplib::Request& req, httplib::Response& res) {
    // Either parameter alone is enough to choose this page, which then answers 400 for the missing
    // id instead of showing a comparison.
    if (req.has_param("a") || req.has_param("b")) return sideBySidePage(req, res);
    comparePage(req, res);
  });
  srv.Get("/account", [this](const httplib::Request& req, httplib::Response& res) { accountPage(req, res); });
  srv.Post("/account", [this](const httplib::Request& req, httplib::Response& res) { accountPage(req, res); });
  srv.Get("/healthz", [this](const httplib::Request& req, httplib::Response& res) { health(req, res); });
  srv.Get("/", [this](const httplib::Request& req, httplib::Response& res) { indexPage(req, res); });
  srv.Get("/static/style.css", [](const httplib::Request&, httplib::Response& res) {
    // Browsers may keep the sheet for 3600 seconds, so a changed one can take an hour to reach
    // them.
    res.set_header("Cache-Control", "public, max-age=3600");
    res.set_content(std::string(styleSheet()), "text/css; charset=utf-8");
  });
}

// The checks run from cheap to costly. Type and size come first, then the rate slot, and only then
// is the key hashed and the body parsed, so a network over its limit causes neither. After that
// the text, the decoded run and its contents are checked in turn; the first stage that finds
// problems answers, and later ones do not add theirs.
void Service::submit(const httplib::Request& req, httplib::Response& res) {
  auto ctype = req.get_header_value("Content-Type");
  // Compared in lower case and as a prefix, so that "Application/JSON; charset=utf-8" passes too.
  if (!startsWith(toLower(ctype), "application/json")) {
    refuse(res, 415, "the run record must be sent as application/json");
    return;
  }
  if (req.body.size() > kMaxBody) {
    refuse(res, 413, "the request is larger than 1 MiB");
    return;
  }
  auto slot = limiter_.acquire(clientAddress(req), RateLimiter::Clock::now());
  // Must be tested before granted: a slot that could not be asked for is not granted either, and
  // would be answered as 429 instead of 503.
  if (slot.failure) {
    storeFailure(res, *slot.failure, true);
    return;
  }
  if (!slot.granted) {
    res.set_header("Retry-After", std::to_string(slot.retryAfter.count()));
    refuse(res, 429, kRateMessage);
    return;
  }
  // The slot stays taken only when the run is stored.
  bool stored = false;
  // The destructor gives the slot back on every way out that leaves stored false, so the returns
  // below need no call of their own. It holds references, so it must be declared after slot and
  // stored, in order to be destroyed before them.
  struct Release {
    RateLimiter& l;
    const RateLimiter::Slot& s;
    const bool& stored;
    ~Release() {
      if (!stored) l.release(s);
    }
  } release{limiter_, slot, stored};

  std::optional<std::string> account;
  if (req.has_header(kKeyHeader)) {
    auto key = trim(req.get_header_value(kKeyHeader));
    // A header with nothing but blanks counts as no key, and the run is stored without an account.
    if (!key.empty()) {
      if (!validKey(key)) {
        refuse(res, 400, "invalid key", {"the X-Pelmora-Key header must hold 1 to 256 printable ASCII characters"});
        return;
      }
      account = accountHash(keys_, key);
    }
  }
  // Measured on the raw text, before the checker and the decoder below work through it.
  if (nestingDepth(req.body, kMaxNesting) > kMaxNesting) {
    refuse(res, 400, "invalid run", {format("the JSON nests deeper than %d levels", kMaxNesting)});
    return;
  }
  if (auto problems = CheckJSONText(req.body); !problems.empty()) {
    refuse(res, 400, "invalid run", std::move(problems));
    return;
  }
  result::Run run;
  if (auto st = result::decodeJSON(req.body, run); !st) {
    refuse(res, 400, "invalid run", {st.error().text()});
    return;
  }
  // One reading of the clock serves both the validation and the stored time of receipt, so the two
  // cannot disagree.
  auto now = std::chrono::system_clock::now();
  auto verdict = Validate(run, now);
  // Problems refuse the run; flags do not, and only change the status under which it is stored.
  if (!verdict.problems.empty()) {
    refuse(res, 400, "invalid run", std::move(verdict.problems));
    return;
  }
  // What is stored is the decoded run encoded again, not the client's own bytes. runJSON later
  // inserts this text as it is.
  auto record = result::encodeJSON(run);
  auto id = newRunId();
  if (!record || !id) {
    storeFailure(res, record ? id.error() : record.error(), true);
    return;
  }

  NewRun nr;
  nr.id = *id;
  nr.receivedAt = timeText(now, true);
  nr.account = account;
  // The exact text "ok" matters: the run page and comparison() treat any other status as unusual.
  nr.status = verdict.flags.empty() ? "ok" : "unusual";
  nr.flags = verdict.flags;
  nr.clientVersion = run.Client.Version;
  nr.cpuModel = run.Machine.CPU.Model;
  nr.memory = memorySummary(run.Machine);
  nr.startedAt = timeText(run.StartedAt, false);
  nr.record = std::move(*record);
  for (const auto& r : *run.Results) {
    auto [row, found] = result::Lookup(r.Test);
    // A storage result is filed under the drive it measured, which need not be the system disk;
    // other results go under the system disk's model. The comparison's disk filter therefore means
    // the measured drive for storage tests.
    std::string disk = row.isStorage() ? result::MeasuredModel(run.Machine, row.Component, r) : run.Machine.Disk.Model;
    nr.results.push_back({r.Test, r.Value, run.Machine.CPU.Model, disk, !r.Warnings.empty()});
  }
  if (auto st = store_.insertRun(nr); !st) {
    storeFailure(res, st.error(), true);
    return;
  }
  // Set only after the insert has succeeded. From here on the slot stays taken, and the network
  // must wait out its interval.
  stored = true;

  Accepted a;
  a.ID = nr.id;
  a.URL = baseURL_ + "/runs/" + nr.id;
  a.Status = nr.status;
  a.Flags = nr.flags;
  a.Latest = cfg_.latest;
  // The account link is sent only for a run that came with a key, since no account page could list
  // it otherwise.
  if (account) a.ClaimURL = baseURL_ + "/account";
  res.set_header("Location", a.URL);
  sendJSON(res, 201, a);
}

void Service::runPage(const httplib::Request& req, httplib::Response& res) {
  auto stored = store_.run(req.matches[1]);
  // The outer result tells of a failing store, the inner optional of a run that does not exist,
  // hence two tests with 503 and 404.
  if (!stored) return storeFailure(res, stored.error(), false);
  if (!*stored) return sendPage(res, 404, messagePage("Run not found", "There is no run with this address."));
  RunView v{(*stored)->id, (*stored)->receivedAt, (*stored)->status, (*stored)->flags, {}};
  if (auto st = result::decodeJSON((*stored)->record, v.run); !st) return storeFailure(res, st.error(), false);
  // The server:: prefix is needed because the member function of the same name hides the page
  // function.
  sendPage(res, 200, server::runPage(v));
}

// Gathers what both the comparison page and its JSON form show, so that the two agree. There are
// three outcomes: an error when the store fails, an empty optional for an unknown test, and a
// filled view. A marked run that is missing, cannot be decoded or lacks this test is no error; the
// view simply has no mark.
Result<std::optional<CompareView>> Service::comparison(const httplib::Request& req) {
  CompareView v;
  v.test = paramOf(req, "test");
  auto [row, found] = result::Lookup(v.test);
  if (!found) return std::optional<CompareView>();
  v.cpuFilter = paramOf(req, "cpu").substr(0, kMaxText);
  v.diskFilter = paramOf(req, "disk").substr(0, kMaxText);
  auto runId = paramOf(req, "run");
  // An id over 64 characters is ignored without asking the store.
  if (!runId.empty() && runId.size() <= 64) {
    auto stored = store_.run(runId);
    if (!stored) return fail(stored.error());
    result::Run run;
    if (*stored && result::decodeJSON((*stored)->record, run)) {
      auto device = paramOf(req, "device");
      for (const auto& r : run.Results ? *run.Results : std::vector<result::Result>{}) {
        if (r.Test != v.test) continue;
        // The device is compared as text, so "1" finds device 1 and "01" does not. Without the
        // parameter, the first result of the test is taken, whatever its device.
        if (!device.empty() && (!r.Device || std::to_string(*r.Device) != device)) continue;
        v.runId = (*stored)->id;
        v.runValue = r.Value;
        v.runName = resultName(run.Machine, r);
        v.runCpu = run.Machine.CPU.Model;
        v.runMemory = memorySummary(run.Machine);
        v.runReceivedAt = (*stored)->receivedAt;
        // Matches the list built below: runWhy gets an entry exactly when this is false.
        v.runCompared = (*stored)->status == "ok" && r.Warnings.empty();
        if ((*stored)->status != "ok") v.runWhy.push_back("the run looked unusual");
        for (const auto& w : r.Warnings) v.runWhy.push_back(w);
        break;
      }
    }
  }
  // A figure too large to be a measurement is not placed among the others.
  std::optional<double> mark = v.runValue && showable(*v.runValue) ? v.runValue : std::nullopt;
  // v.runId is filled only when a matching result was found, so otherwise it goes in empty along
  // with an empty mark.
  auto cmp = store_.compare({v.test, v.cpuFilter, v.diskFilter}, mark, v.runId, row.HigherIsBetter, kNeighbours);
  if (!cmp) return fail(cmp.error());
  v.cmp = std::move(*cmp);
  return std::optional<CompareView>(std::move(v));
}

void Service::comparePage(const httplib::Request& req, httplib::Response& res) {
  auto v = comparison(req);
  if (!v) return storeFailure(res, v.error(), false);
  if (!*v) return sendPage(res, 404, messagePage("Unknown test", "There is no test with this name."));
  // The current filters are not passed on, so the choices stay the same whichever model is
  // selected.
  auto cpus = store_.models((*v)->test, Store::ModelKind::Processor, kModelChoices);
  auto disks = store_.models((*v)->test, Store::ModelKind::Disk, kModelChoices);
  if (!cpus) return storeFailure(res, cpus.error(), false);
  if (!disks) return storeFailure(res, disks.error(), false);
  (*v)->cpuModels = std::move(*cpus);
  (*v)->diskModels = std::move(*disks);
  sendPage(res, 200, server::comparePage(**v));
}

void Service::compareAPI(const httplib::Request& req, httplib::Response& res) {
  auto v = comparison(req);
  // Answered here and not through storeFailure, whose JSON text speaks of storing runs, which does
  // not fit a read.
  if (!v) {
    logLine(log_, "error", "database", "\"error\":" + jsonString(v.error().text()));
    return refuse(res, 503, "the results cannot be read at the moment");
  }
  if (!*v) return refuse(res, 404, "there is no test with this name");
  res.set_content(compareJSON(**v), "application/json");
}

void Service::runAPI(const httplib::Request& req, httplib::Response& res) {
  auto stored = store_.run(req.matches[1]);
  if (!stored) {
    logLine(log_, "error", "database", "\"error\":" + jsonString(stored.error().text()));
    return refuse(res, 503, "the results cannot be read at the moment");
  }
  if (!*stored) return refuse(res, 404, "there is no run with this id");
  // The stored record is passed on without being decoded, unlike on the run page.
  res.set_content(runJSON(**stored, baseURL_ + "/runs/" + (*stored)->id), "application/json");
}

void Service::sideBySidePage(const httplib::Request& req, httplib::Response& res) {
  SideBySideView v{paramOf(req, "a"), paramOf(req, "b"), {}, {}};
  // The ids come from the query, where no route pattern has checked them, so the same rule of 1 to
  // 64 letters and digits is applied here. The cast is needed because isalnum is undefined for
  // negative char values.
  auto idOk = [](const std::string& id) {
    return !id.empty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  };
  if (!idOk(v.idA) || !idOk(v.idB))
    return sendPage(res, 400, messagePage("Two runs, please", "Give two run ids: /compare?a=ID&b=ID."));
  // The pairs hold pointers because the list copies its elements; this way the decoded runs land
  // in v itself. Run a is fetched first, so if both are missing the message names a.
  for (auto [id, run] : {std::pair{&v.idA, &v.a}, std::pair{&v.idB, &v.b}}) {
    auto stored = store_.run(*id);
    if (!stored) return storeFailure(res, stored.error(), false);
    if (!*stored) return sendPage(res, 404, messagePage("Run not found", "There is no run " + *id + "."));
    if (auto st = result::decodeJSON((*stored)->record, *run); !st) return storeFailure(res, st.error(), false);
  }
  sendPage(res, 200, server::sideBySidePage(v));
}

// GET shows the bare form. POST first asks whether the network must wait, then reads the key, and
// shows the runs filed under its hash.
void Service::accountPage(const httplib::Request& req, httplib::Response& res) {
  // The list of a key's runs is for the key's holder only: never kept by a cache.
  res.set_header("Cache-Control", "no-store");
  if (req.method != "POST") return sendPage(res, 200, server::accountPage(nullptr, nullptr, false));
  // Wrong keys are counted per network: a network that guessed too often waits, whatever
  // key it sends next, so the answer says nothing about the key.
  auto network = networkOf(clientAddress(req), cfg_.v4Prefix, cfg_.v6Prefix);
  auto now = AttemptLimiter::Clock::now();
  if (auto wait = keyAttempts_.wait(network, now); wait.count() > 0) {
    res.set_header("Retry-After", std::to_string(wait.count()));
    return sendPage(
        res, 429,
        messagePage("Too many attempts", "Too many wrong keys were sent from your network. Try again later."));
  }
  auto key = trim(formValue(req.body, "key"));
  if (!validKey(key)) {
    // A malformed key counts as a failed attempt as well.
    keyAttempts_.failed(network, now);
    return sendPage(res, 400, server::accountPage(nullptr, nullptr, true));
  }
  auto account = accountHash(keys_, key);
  auto runs = store_.runsOfAccount(account, kListedRuns);
  if (!runs) return storeFailure(res, runs.error(), false);
  // There is no register of keys, so finding no runs is the only sign of a wrong one. The holder
  // of a key that has not been used yet is counted too.
  if (runs->empty()) keyAttempts_.failed(network, now);
  auto records = store_.recordsOfAccount(account, kHistoryRuns);
  if (!records) return storeFailure(res, records.error(), false);
  std::vector<HistoryRun> history;
  // Walked backwards because the history section expects the oldest run first.
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    HistoryRun h{it->id, it->receivedAt, it->status, {}};
    // A record that cannot be decoded is left out of the history but does not spoil the page; the
    // run still appears in the list.
    if (result::decodeJSON(it->record, h.run)) history.push_back(std::move(h));
  }
  sendPage(res, 200, server::accountPage(&*runs, &history, false));
}

void Service::indexPage(const httplib::Request&, httplib::Response& res) {
  auto recent = store_.recentRuns(20);
  if (!recent) return storeFailure(res, recent.error(), false);
  sendPage(res, 200, server::indexPage(*recent));
}

// Neither answer may be cached, since an old "ok" would hide an outage.
void Service::health(const httplib::Request&, httplib::Response& res) {
  // Healthy means runs can be stored, not only read.
  auto version = store_.schemaVersion();
  if (!version || !store_.writable()) {
    res.status = 503;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Retry-After", std::to_string(kStoreRetryAfter));
    res.set_content("{\"status\":\"unavailable\"}\n", "application/json");
    return;
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(
      format("{\"status\":\"ok\",\"database\":%s,\"schema\":%d}\n", jsonString(store_.engine()).c_str(), *version),
      "application/json");
}

// Returns 2 when the settings cannot work (the listen address or a proxy of the wrong address
// family), 1 when a resource fails at the start, and 0 after an orderly stop. Requests are served
// only inside srv.run(), once all the steps before it have succeeded.
int Serve(const Config& cfg, std::FILE* log) {
  // SIGTERM and SIGINT are taken by one thread with sigwait; every other thread,
  // including the request workers created below, inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that closes early must not end the process.
  signal(SIGPIPE, SIG_IGN);

  // Split before the database is opened, so that a mistyped address is reported without touching
  // it.
  auto hp = splitHostPort(cfg.listen);
  if (!hp) {
    logLine(log, "error", "bad listen address", "\"error\":" + jsonString(hp.error().text()));
    return 2;
  }
  auto store = Store::Open(cfg.database, cfg.dbConnections);
  if (!store) {
    logLine(log, "error", "cannot open the database", "\"error\":" + jsonString(store.error().text()));
    return 1;
  }
  auto salt = (*store)->keySalt();
  if (!salt) {
    logLine(log, "error", "cannot read the key salt", "\"error\":" + jsonString(salt.error().text()));
    return 1;
  }
  auto pepper = loadPepper(cfg.pepper, cfg.pepperFile, pepperPath(cfg));
  if (!pepper) {
    logLine(log, "error", "cannot read the key pepper", "\"error\":" + jsonString(pepper.error().text()));
    return 1;
  }
  KeySecrets keys{*salt, *pepper};
  // Must come before the Service is built, because keys is moved into it.
  if (auto st = (*store)->usePepper(keys); !st) {
    logLine(log, "error", "cannot use the key pepper", "\"error\":" + jsonString(st.error().text()));
    return 1;
  }

  Router routes;
  // The Service keeps a reference to the store, which is declared earlier and so destroyed later.
  Service svc(cfg, **store, std::move(keys), log);
  svc.install(routes);
  HttpLimits limits;
  limits.maxBody = kMaxBody;
  limits.requestTimeout = cfg.requestTimeout;
  limits.maxConnections = cfg.maxConnections;
  limits.maxPerAddress = cfg.maxConnectionsPerAddress;
  limits.workers = cfg.threads;
  // All clients behind a proxy connect from its one address, so the trusted proxies are listed
  // here beside the limit per address.
  limits.unlimitedPeers = cfg.trustedProxies;
  HttpServer srv(routes, limits, log);
  bool tls = !cfg.tlsCert.empty();
  if (tls) {
    if (auto st = srv.useTLS(cfg.tlsCert, cfg.tlsKey); !st) {
      logLine(log, "error", "cannot load the TLS certificate or key",
              "\"cert\":" + jsonString(cfg.tlsCert) + ",\"key\":" + jsonString(cfg.tlsKey) +
                  ",\"error\":" + jsonString(st.error().text()));
      return 1;
    }
  }

  auto [host, port] = *hp;
  auto bound = srv.bind(host, port);
  if (!bound) {
    logLine(log, "error", "cannot listen",
            "\"address\":" + jsonString(cfg.listen) + ",\"error\":" + jsonString(bound.error().text()));
    return 1;
  }
  // The port in use may differ from the one asked for: with port 0 the system picks one. The
  // address logged and used as the base URL must show the real one.
  port = *bound;
  // A proxy of the other address family can never connect, so its X-Forwarded-For would
  // never be believed and every client would share the proxy's rate limit.
  for (const auto& proxy : cfg.trustedProxies) {
    // A colon occurs in IPv6 text and not in IPv4 text.
    bool v4 = proxy.find(':') == std::string::npos;
    if (v4 ? srv.takesIPv4() : srv.takesIPv6()) continue;
    logLine(log, "error",
            format("-trusted-proxy %s can never connect: %s takes only %s peers", proxy.c_str(), cfg.listen.c_str(),
                   v4 ? "IPv6" : "IPv4"),
            "\"proxy\":" + jsonString(proxy) + ",\"address\":" + jsonString(cfg.listen));
    return 2;
  }
  // An IPv6 host needs brackets in a URL, or its colons would run into the port.
  std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string own = format("%s://%s:%d", tls ? "https" : "http", shownHost.c_str(), port);
  // Possible only after bind, when the port is known, and needed before srv.run(), since submit
  // and runAPI build their links from it.
  svc.setBaseURL(cfg.baseURL.empty() ? own : cfg.baseURL);

  std::atomic<bool> finished{false};
  // Started after the signals were blocked, so it inherits the mask that sigwait needs. It stops
  // the server from outside while this thread is inside srv.run().
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Tells a real stop signal from the one sent below merely to wake this thread.
    if (!finished) {
      logLine(log, "info", "stopping",
              format("\"signal\":%s", jsonString(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?").c_str()));
      srv.stop();
    }
  });
  logLine(log, "info", "listening",
          "\"address\":" + jsonString(own) + ",\"database\":" + jsonString((*store)->engine()) +
              format(",\"rate_interval_s\":%lld", static_cast<long long>(cfg.rateInterval.count())));
  // Returns once the listening socket is closed and the requests in hand are answered
  // (an accepted run is stored and answered before exit), or the stop time has passed.
  bool drained = srv.run();
  // Must be set before the signal is sent, or the waiter would log a stop that nobody asked for.
  // The signal is needed because run() can return while the waiter still sits in sigwait, and join
  // would then block forever.
  finished = true;
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!drained) {
    // A request worker is still inside a handler: the store cannot be closed under it.
    logLine(log, "error", "stopped with requests still being handled");
    // _Exit runs no destructors and need not write out buffered output, so the log is flushed by
    // hand first.
    std::fflush(log);
    std::_Exit(1);
  }
  logLine(log, "info", "stopped");
  return 0;
}

}  // namespace pelmora::server
