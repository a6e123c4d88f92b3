// The model pages, the search over model names and the ranking of models, as pages and as
// JSON.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "server/log.hpp"
#include "server/pages/charts.hpp"
#include "server/pages/models.hpp"
#include "server/reply.hpp"
#include "server/service.hpp"
#include "server/validate.hpp"

namespace pelmora::server {

namespace {

using Hardware = Store::Hardware;

// Runs a model needs in a test to be ranked; the ranking reads the most measured models.
constexpr int64_t kRankMinRuns = 10;
// Bounds how many models a single standings call is asked for.
constexpr std::size_t kRankedModels = 100;
// Applies to each kind of hardware separately, so a search can list up to 150 models.
constexpr std::size_t kFoundModels = 50;
constexpr int kBestListed = 5;  // the best list holds twice this many
// The page length when no limit is given, and the largest one accepted; a larger limit is refused,
// not cut down.
constexpr int kRunPage = 50, kMaxRunPage = 500;

// The words are the ones kindName gives back, so a new kind has to be added to both.
std::optional<Hardware> hardwareOf(std::string_view kind) {
  if (kind == "processor") return Hardware::Processor;
  if (kind == "drive") return Hardware::Drive;
  if (kind == "graphics") return Hardware::Graphics;
  return std::nullopt;
}

std::string kindName(Hardware h) {
  return h == Hardware::Processor ? "processor" : h == Hardware::Drive ? "drive" : "graphics";
}

// Processor pages take the memory tests as well, so a ram result is ranked by processor model.
bool testOf(Hardware h, const result::TestInfo& t) {
  if (h == Hardware::Processor) return t.Component == "cpu" || t.Component == "ram";
  if (h == Hardware::Drive) return t.isStorage();
  return t.Component == "gpu";
}

// A processor's model goes in the second member of Scope; drive and graphics models both go in the
// third.
Scope scopeOf(Hardware h, const std::string& test, const std::string& model) {
  return h == Hardware::Processor ? Scope{test, model, ""} : Scope{test, "", model};
}

// A page's cursor: the last result's value (its 64 bits in hex, exact) and run id.
std::string cursorOf(const ModelRun& r) {
  // The hex is padded to 16 digits, so the dash is at index 16 for every value: 1.0 gives
  // 3ff0000000000000- and then the run id. Decimal text could round the value and make the next
  // page skip or repeat a run.
  return format("%016llx-", static_cast<unsigned long long>(std::bit_cast<uint64_t>(r.value))) + r.runId;
}

// The shortest cursor is 18 characters: 16 digits, the dash and one character of run id. The id
// must pass validRunId before it gets near the store.
std::optional<std::pair<double, std::string>> parseCursor(std::string_view c) {
  if (c.size() < 18 || c[16] != '-') return std::nullopt;
  auto bits = parseUint(c.substr(0, 16), 16);
  std::string id(c.substr(17));
  if (!bits || !validRunId(id)) return std::nullopt;
  return std::pair{std::bit_cast<double>(static_cast<uint64_t>(*bits)), id};
}

std::vector<pages::HistogramBar> barsOf(const Comparison& c) {
  std::vector<pages::HistogramBar> out;
  for (const auto& b : pages::histogramBins(c.buckets, std::nullopt, pages::kHistogramBars, c.bucketShift))
    out.push_back({b.from, b.to, b.n});
  return out;
}

// An empty prefix matches every name, so a search without a query lists the first models of each
// kind.
bool startsWithFolded(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// Answers with one model's figures in every test of its kind. A single summaries call reads all
// the tests, and the same ModelView is then sent as JSON or drawn as a page.
void Service::showModel(const Request& req, Response& res, bool api) {
  auto kind = hardwareOf(req.groups[0]);
  std::string name = req.param("name").substr(0, kMaxText);
  auto notFound = [&] {
    if (api) return refuse(res, 404, "name a model: ?name=MODEL");
    sendPage(res, 404, pages::messagePage("Model not found", "Name a model: ?name=MODEL."));
  };
  if (!kind || name.empty()) return notFound();
  pages::ModelView v{kindName(*kind), name, {}};
  // Filled in step with scopes, so index i means the same test in tests, scopes and the answer of
  // the store. Skipping an entry in only one of them would put figures under the wrong test.
  std::vector<const result::TestInfo*> tests;
  std::vector<Store::Ranked> scopes;
  for (const auto& t : result::Catalogue()) {
    if (!testOf(*kind, t)) continue;
    tests.push_back(&t);
    scopes.push_back({scopeOf(*kind, t.ID, name), t.HigherIsBetter});
  }
  auto read = store_.summaries(scopes, kBestListed, pages::kHistogramBars);
  if (!read) return storeFailure(res, read.error(), api);
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const auto& t = *tests[i];
    const auto& c = (*read)[i];
    // Tests without results are left out. A name nobody has measured therefore gets a 200 with no
    // tests, not a 404.
    if (c.n == 0) continue;
    pages::ModelTest mt{t.ID, t.Label, t.Unit, t.HigherIsBetter, c.n, c.median, c.p10, c.p90, barsOf(c), {}};
    for (const auto& b : c.best) mt.Best.push_back({b.runId, runURL(b.runId), b.value, b.receivedAt});
    v.Tests.push_back(std::move(mt));
  }
  if (api) return sendJSON(res, 200, v);
  sendPage(res, 200, pages::modelPage(v));
}

// Reads the counts of each kind and filters the names here, keeping the store's order, so the
// limit cuts off the later ones. The first store error ends the search with no partial answer. The
// query is moved into v, so from there on it must be read as v.Query.
Result<pages::ModelSearch> Service::modelsStarting(std::string query, std::size_t most) {
  pages::ModelSearch v{std::move(query), {}, {}, {}};
  for (auto [kind, list] : {std::pair{Hardware::Processor, &v.Processor}, std::pair{Hardware::Drive, &v.Drive},
                            std::pair{Hardware::Graphics, &v.Graphics}}) {
    auto models = store_.modelCounts(kind, "");
    if (!models) return fail(models.error());
    for (const auto& m : *models) {
      if (list->size() >= most) break;
      if (startsWithFolded(m.name, v.Query)) list->push_back({m.name, m.runs});
    }
  }
  return v;
}

void Service::showModelSearch(const Request& req, Response& res, bool api) {
  // Trimmed before the cut, so white space in front doesn't use up the 100 bytes.
  auto v = modelsStarting(trim(req.param("q")).substr(0, 100), kFoundModels);
  if (!v) return storeFailure(res, v.error(), api);
  if (api) return sendJSON(res, 200, *v);
  sendPage(res, 200, pages::modelSearchPage(*v));
}

// Ranks the models of one test by median in two reads: modelCounts picks the candidates, then
// standings gives the figures for all of them.
void Service::showRanking(const Request& req, Response& res, bool api) {
  auto [row, found] = result::Lookup(req.param("test"));
  if (!found) {
    if (api) return refuse(res, 404, "there is no test with this name");
    return sendPage(res, 404, pages::messagePage("Unknown test", "There is no test with this name."));
  }
  // The kind follows from the test, so the address needs only the test's name; a test of neither
  // processor nor storage counts as graphics.
  Hardware kind = testOf(Hardware::Processor, row) ? Hardware::Processor
                  : row.isStorage()                ? Hardware::Drive
                                                   : Hardware::Graphics;
  pages::Ranking v{row.ID, row.Label, row.Unit, kindName(kind), row.HigherIsBetter, kRankMinRuns, {}};
  auto models = store_.modelCounts(kind, row.ID);
  if (!models) return storeFailure(res, models.error(), api);
  // The most measured models with enough runs, read at once.
  std::vector<Store::Marked> marks;
  // Relies on modelCounts giving the most measured models first: with counts 40, 12, 9 and 3 it
  // stops at the 9 and marks two models.
  for (const auto& m : *models) {
    if (m.runs < kRankMinRuns || marks.size() >= kRankedModels) break;
    marks.push_back({scopeOf(kind, row.ID, m.name), 0});
  }
  auto read = store_.standings(marks);
  if (!read) return storeFailure(res, read.error(), api);
  // marks[i] belongs to (*models)[i] because the loop above stops at the first model it doesn't
  // want and never skips one.
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto& c = (*read)[i];
    // The minimum is tested again on the count that standings returns, as that is the number shown
    // beside the figures.
    if (c.n >= kRankMinRuns) v.Models.push_back({(*models)[i].name, c.n, c.median, c.p10, c.p90});
  }
  // Models with equal medians keep the order of the store's list, with the more measured first.
  std::stable_sort(v.Models.begin(), v.Models.end(), [&](const pages::RankedModel& a, const pages::RankedModel& b) {
    return row.HigherIsBetter ? a.Median > b.Median : a.Median < b.Median;
  });
  if (api) return sendJSON(res, 200, v);
  sendPage(res, 200, pages::rankingPage(v));
}

// Gives one model's results in one test, page by page, as JSON only. The cursor holds just a value
// and a run id, so the client must send the same name and test with each page.
void Service::modelRunsAPI(const Request& req, Response& res) {
  auto kind = hardwareOf(req.groups[0]);
  std::string name = req.param("name").substr(0, kMaxText);
  auto [row, found] = result::Lookup(req.param("test"));
  // The testOf check refuses a test of another kind, such as a gpu test asked of a processor.
  if (!kind || name.empty() || !found || !testOf(*kind, row))
    return refuse(res, 400, "name a model and one of its tests: ?name=MODEL&test=TEST");
  std::optional<std::pair<double, std::string>> after;
  if (auto c = req.param("after"); !c.empty()) {
    after = parseCursor(c);
    if (!after) return refuse(res, 400, "the after cursor is not one this service gave");
  }
  int limit = kRunPage;
  if (auto l = req.param("limit"); !l.empty()) {
    auto n = parseUint(l);
    // The range is checked before the cast, so the number fits an int; 0 and 501 are both refused.
    if (!n || *n < 1 || *n > kMaxRunPage) return refuse(res, 400, format("limit must be 1 to %d", kMaxRunPage));
    limit = static_cast<int>(*n);
  }
  // One more than asked: whether a next page exists.
  auto runs = store_.modelRuns(*kind, name, row.ID, row.HigherIsBetter, after, limit + 1);
  if (!runs) return storeFailure(res, runs.error(), true);
  pages::ModelRunPage v;
  // Stops at limit, so the extra row read to detect a next page is not sent.
  for (std::size_t i = 0; i < runs->size() && i < static_cast<std::size_t>(limit); ++i) {
    const auto& r = (*runs)[i];
    v.Runs.push_back({r.runId, runURL(r.runId), r.value, r.receivedAt});
  }
  // The cursor names the last row sent, not the extra one, which would otherwise be skipped. With
  // a limit of 50 and 51 rows read, rows 0 to 49 are sent and row 49 makes the cursor; with 50
  // rows or fewer, Next is left unset.
  if (std::ssize(*runs) > limit) v.Next = cursorOf((*runs)[static_cast<std::size_t>(limit) - 1]);
  sendJSON(res, 200, v);
}

}  // namespace pelmora::server
