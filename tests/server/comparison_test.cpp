// Comparisons checked against the values the test stored: the bucket arithmetic, then
// 25,000 runs plus 300 faster ones stored in one transaction, read through the store and
// through the built service's page and JSON answer, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/text.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "server/pages/charts.hpp"
#include "server/pages/figures.hpp"
#include "server/store/comparison.hpp"
#include "server/store/store.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

using namespace pages;

using nlohmann::json;
using testing::PgCluster;
using testing::TempDir;

TEST(Buckets, FollowTheOrderOfValuesExactly) {
  std::mt19937_64 rng(7);
  // The list holds the hard cases: zero, values near both ends of the double range, and 1 next to
  // the double that follows it. The random values around e^5, about 148, spread over many decades.
  std::vector<double> values = {0, 1e-300, 0.01, 0.5, 1, 1.0000000000000002, 2, 3, 117.9, 118.5, 14338, 1e15, 1e300};
  std::lognormal_distribution<double> spread(5, 4);
  for (int i = 0; i < 20000; ++i) values.push_back(spread(rng));
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The values are sorted, so comparing each bucket with the one before it proves the order for
    // all pairs. A bucket holds the values from its start up to, but not including, the start of
    // the next one. Zero has a bucket of its own and is left out of the upper bound check.
    int64_t b = bucketOf(values[i]);
    if (i > 0) {
      EXPECT_LE(bucketOf(values[i - 1]), b) << values[i - 1] << " " << values[i];
    }
    EXPECT_LE(bucketStart(b), values[i]) << values[i];
    if (values[i] > 0) {
      EXPECT_GT(bucketStart(b + 1), values[i]) << values[i];
    }
  }
  EXPECT_EQ(bucketOf(0), kZeroBucket);
  // A bucket is narrow: at most 1/256 of an octave.
  EXPECT_LT(bucketStart(bucketOf(1000) + 1) / bucketStart(bucketOf(1000)), 1.004);
}

// Positions count from 0: the rank is n * p / 100 rounded up, less one. For n = 11 and p = 10 that
// is 1.1, rounded up to 2, so position 1; for n = 10 it is exactly 1, so position 0. The result is
// always the index of a stored value, with no interpolation between two.
TEST(Buckets, PercentilePositionsAreNearestRank) {
  struct Case {
    int64_t n;
    int p;
    int64_t want;
  } cases[] = {{1, 10, 0},  {1, 90, 0},   {10, 10, 0},   {10, 90, 8},
               {11, 10, 1}, {100, 10, 9}, {101, 90, 90}, {25300, 90, 22769}};
  for (const auto& c : cases) EXPECT_EQ(percentilePosition(c.n, c.p), c.want) << c.n << " " << c.p;
}

TEST(Figures, WrittenAsTheReportWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{14337.700499999999, "14338"}, {54.54, "54.5"}, {9.876, "9.88"}, {1.7e308, "–"},
               {std::nan(""), "–"},           {INFINITY, "–"}, {100, "100"}};
  for (const auto& c : cases) EXPECT_EQ(figure(c.v), c.want) << c.v;
  EXPECT_EQ(grouped(25300), "25,300");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000000), "1,000,000");
}

// The percentage is rounded down, so 1,199 of 1,200 is 99 % and not 100 %. A share above zero that
// would round down to 0 % is written as "fewer than 1 %", as with 2 of 1,200, so that the text
// does not say 0 % beside a count of 2.
TEST(Figures, FasterThanNeverContradictsItself) {
  struct Case {
    int64_t beaten, n;
    const char* want;
  } cases[] = {{0, 1200, "faster than 0 % of 1,200 runs (0 of them)"},
               {2, 1200, "faster than fewer than 1 % of 1,200 runs (2 of them)"},
               {12, 1200, "faster than 1 % of 1,200 runs (12 of them)"},
               {1199, 1200, "faster than 99 % of 1,200 runs (1,199 of them)"},
               {0, 1, "faster than 0 % of 1 run (0 of them)"}};
  for (const auto& c : cases) EXPECT_EQ(fasterThan(c.beaten, c.n), c.want) << c.beaten << " of " << c.n;
}

// Seconds are cut off, not rounded. A stamp that cannot be read, such as one with month 13, comes
// back unchanged instead of as a wrong date.
TEST(Figures, TimesAsAPersonReadsThem) {
  struct Case {
    const char* stamp;
    bool timeOfDay;
    const char* want;
  } cases[] = {{"2027-01-02T21:59:07.123Z", true, "2 Jan 2027, 21:59 UTC"},
               {"2026-12-31T00:05:00Z", true, "31 Dec 2026, 00:05 UTC"},
               {"2026-12-31T00:05:00Z", false, "31 Dec 2026"},
               {"2026-13-01T00:00:00Z", true, "2026-13-01T00:00:00Z"},
               {"yesterday", true, "yesterday"},
               {"", true, ""}};
  for (const auto& c : cases) EXPECT_EQ(readableTime(c.stamp, c.timeOfDay), c.want) << c.stamp;
  // The tag keeps the full stamp in its attributes and shows the short form as text.
  EXPECT_EQ(timeTag("2027-01-02T21:59:07.123Z"),
            "<time datetime=\"2027-01-02T21:59:07.123Z\" title=\"2027-01-02T21:59:07.123Z\">2 Jan 2027, 21:59 "
            "UTC</time>");
  // An unreadable stamp is passed through as text, so it must be escaped in both attributes and in
  // the content.
  EXPECT_EQ(timeTag("<b>"), "<time datetime=\"&lt;b&gt;\" title=\"&lt;b&gt;\">&lt;b&gt;</time>");
}

TEST(Figures, HistogramBinsCountEveryValueOnce) {
  std::vector<BucketCount> buckets = {{bucketOf(100), 3}, {bucketOf(150), 2}, {bucketOf(900), 5}};
  // The mark of 50 lies below every bucket, so the first bin has to reach down to it for the chart
  // to show it. The bins must join without gap or overlap, and together hold 3 + 2 + 5 = 10
  // values.
  auto bins = histogramBins(buckets, 50.0, 24);
  ASSERT_FALSE(bins.empty());
  ASSERT_LE(bins.size(), 24u);
  int64_t total = 0;
  for (std::size_t i = 0; i < bins.size(); ++i) {
    total += bins[i].n;
    EXPECT_LT(bins[i].from, bins[i].to);
    if (i) {
      EXPECT_EQ(bins[i].from, bins[i - 1].to);
    }
  }
  EXPECT_EQ(total, 10);
  EXPECT_LE(bins.front().from, 50);
  // The upper edge of a bin is not part of it, so the last one must end above 900.
  EXPECT_GT(bins.back().to, 900);
  std::string svg = distributionChart(bins, 50.0, "MiB/s");
  for (const char* bad : {"nan", "inf"}) EXPECT_EQ(svg.find(bad), std::string::npos) << bad;
}

// What the test stores, and the values it expects the store to compare.
struct Stored {
  // The expected lists below are filled from the same values that go into these runs, so the
  // checks do not depend on which numbers the random generator yields.
  std::vector<NewRun> runs;
  std::string fastId;  // one of the faster runs
  double fastValue = 0;
  std::vector<double> compared;   // mem.copy/v1 values that count
  std::vector<double> latencies;  // mem.latency/v1 values that count
  // Counts the disturbed copy results, which the page and the JSON answer report as left out.
  int disturbed = 0;
};

constexpr const char* kCopy = "mem.copy/v1";
constexpr const char* kLatency = "mem.latency/v1";
// This is also the median of the distribution the other copy values are drawn from, so the bucket
// full of ties lies in the middle of the data.
constexpr double kTiedValue = 14000;

// Four significant digits, as the client rounds its samples.
double round4(double v) {
  // For 14337.7 the logarithm rounds down to 4, the scale is 0.1, and 1433.77 rounds to 1434,
  // giving 14340. The value must be above 0, since zero has no finite logarithm.
  double scale = std::pow(10, 3 - std::floor(std::log10(v)));
  return std::round(v * scale) / scale;
}

// Builds 28,300 runs in three blocks by index: 25,000 ordinary ones, 300 with a tripled copy
// figure, and 3,000 that share one figure. Alongside each run it notes the values that should
// count, under the rules the store has to follow: the run is OK and the result is not disturbed.
Stored makeRuns() {
  Stored s;
  std::mt19937_64 rng(2026);
  std::lognormal_distribution<double> copy(std::log(14000), 0.25), latency(std::log(80), 0.2);
  result::Run fixtureRun;
  // The function returns a value, and the ASSERT macros work only in functions returning void, so
  // a failure here is recorded without stopping.
  EXPECT_TRUE(result::decodeJSON(testing::fixture("run-desktop.json"), fixtureRun));
  // The tied runs: one processor model measured again and again with the same figure,
  // which fills one bucket with equal values.
  const int base = 25000, faster = 300, tied = 3000;
  s.runs.reserve(base + faster + tied);
  for (int i = 0; i < base + faster + tied; ++i) {
    NewRun r;
    r.id = format("r%06d", i);
    r.receivedAt = format("2026-11-%02dT10:00:00.000Z", 1 + i % 28);
    // Indexes 0, 997, 1994 and so on up to 24,925 give 26 unusual runs, whose results must count
    // nowhere.
    r.status = i < base && i % 997 == 0 ? RunStatus::Unusual : RunStatus::OK;
    r.clientVersion = "0.30.1";
    bool fast = i >= base && i < base + faster, same = i >= base + faster;
    // The tied runs share the model "CPU 3" with ordinary runs, so that scope mixes ties and
    // spread values. Twenty ordinary models and two fast ones make 22.
    r.cpuModel = fast ? format("Fast CPU %d", i % 2) : same ? "CPU 3" : format("CPU %d", i % 20);
    r.memory = "32 GB DDR4-3200";
    r.startedAt = "2026-11-01T09:59:00Z";
    r.record = "{}";
    double v = same ? kTiedValue : round4(copy(rng) * (fast ? 3 : 1));
    std::string disk = format("Disk %d", i % 5);
    // This marks 41 results as disturbed. No index below 25,000 is both disturbed and unusual, so
    // a result is left out for one reason only, and 28,300 - 26 - 41 = 28,233 copy values count.
    // Check this again when changing the divisors or the number of runs.
    bool disturbed = i < base && i % 613 == 5;
    r.results.push_back({kCopy, v, r.cpuModel, disk, disturbed});
    if (r.status == RunStatus::OK && !disturbed) s.compared.push_back(v);
    if (disturbed) ++s.disturbed;
    // Only every fifth run has a latency result, so the two tests have different counts and a
    // mix-up between them would show.
    if (i % 5 == 0) {
      double l = round4(latency(rng));
      r.results.push_back({kLatency, l, r.cpuModel, disk, false});
      if (r.status == RunStatus::OK) s.latencies.push_back(l);
    }
    // Index 25,150 lies in the fast block. The other runs keep "{}" as their record, as only this
    // run's page is opened.
    if (i == base + 150) {
      // The run whose page is read: a full record, its copy figure the stored one.
      s.fastId = r.id;
      s.fastValue = v;
      auto run = fixtureRun;
      (*run.Results)[4].Value = v;
      (*run.Results)[4].Samples = std::vector<double>{v, v, v};
      r.record = *result::encodeJSON(run);
    }
    // The run is moved away here, so whatever reads r has to come before.
    s.runs.push_back(std::move(r));
  }
  // The checks read percentiles, extremes and neighbours by index, which needs sorted lists.
  std::sort(s.compared.begin(), s.compared.end());
  std::sort(s.latencies.begin(), s.latencies.end());
  return s;
}

int64_t countIf(const std::vector<double>& v, auto pred) { return std::count_if(v.begin(), v.end(), pred); }

// The store's numbers for one scope against the sorted values the test kept.
void expectComparison(Store& st, const Scope& scope, const std::vector<double>& sorted, double mark, bool higher) {
  // Many calls share these checks; the trace names the scope in each failure message.
  SCOPED_TRACE(scope.test + " cpu=" + scope.cpu + " disk=" + scope.disk);
  auto c = st.compare(scope, mark, "", higher, 5);
  ASSERT_TRUE(c) << c.error().text();
  auto n = static_cast<int64_t>(sorted.size());
  // A wrong count stops the check, because the positions below are worked out from n. An empty
  // scope ends here too: there is no first or last value to look at.
  ASSERT_EQ(c->n, n);
  if (n == 0) return;
  EXPECT_EQ(c->median, result::Median(sorted));
  EXPECT_EQ(c->p10, sorted[static_cast<std::size_t>(percentilePosition(n, 10))]);
  EXPECT_EQ(c->p90, sorted[static_cast<std::size_t>(percentilePosition(n, 90))]);
  EXPECT_EQ(c->lowest, sorted.front());
  EXPECT_EQ(c->highest, sorted.back());
  ASSERT_TRUE(c->standing);
  // Values equal to the mark count on neither side, so below and above add up to n less the ties.
  EXPECT_EQ(c->standing->below, countIf(sorted, [&](double v) { return v < mark; }));
  EXPECT_EQ(c->standing->above, countIf(sorted, [&](double v) { return v > mark; }));
  int64_t inBuckets = 0;
  for (const auto& b : c->buckets) inBuckets += b.n;
  EXPECT_EQ(inBuckets, n);
  // The best list is the top of the sorted values, best first.
  ASSERT_EQ(c->best.size(), std::min<std::size_t>(10, sorted.size()));
  // When higher is better the best values are read from the end of the sorted list, otherwise from
  // its start.
  for (std::size_t i = 0; i < c->best.size(); ++i)
    EXPECT_EQ(c->best[i].value, higher ? sorted[sorted.size() - 1 - i] : sorted[i]) << i;
  // The nearest list: the five values at or above the mark and the five below.
  auto at = std::lower_bound(sorted.begin(), sorted.end(), mark) - sorted.begin();
  // Both loops stop at the ends of the list. With a mark above every value, the first position is
  // n, the first loop adds nothing, and only the five highest values remain.
  std::vector<double> want;
  for (auto i = at; i < std::min<decltype(at)>(at + 5, n); ++i) want.push_back(sorted[static_cast<std::size_t>(i)]);
  for (auto i = at - 1; i >= std::max<decltype(at)>(at - 5, 0); --i)
    want.push_back(sorted[static_cast<std::size_t>(i)]);
  // The store lists the nearest runs best first, so the order depends on the direction of the
  // test.
  std::sort(want.begin(), want.end(), [&](double a, double b) { return higher ? a > b : a < b; });
  std::vector<double> got;
  // Only the values are compared: with equal figures, which of the tied runs is listed is left
  // open.
  for (const auto& x : c->nearest) got.push_back(x.value);
  EXPECT_EQ(got, want);
}

// Works out the expected values of a narrower scope from the stored runs themselves. An empty
// processor or disk matches every run, as in the store's scopes, and the rule for what counts must
// stay the same as in makeRuns.
std::vector<double> filtered(const Stored& s, const std::string& cpu, const std::string& disk) {
  std::vector<double> out;
  for (const auto& r : s.runs)
    for (const auto& x : r.results)
      if (x.test == kCopy && r.status == RunStatus::OK && !x.disturbed && (cpu.empty() || x.cpuModel == cpu) &&
          (disk.empty() || x.diskModel == disk))
        out.push_back(x.value);
  std::sort(out.begin(), out.end());
  return out;
}

// Every number of the faster run's comparison page and JSON answer, read from the built
// service, against the stored values.
void expectPage(const std::string& dir, const std::string& db, const Stored& s) {
  testing::ServerProcess srv(dir, db, {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  const auto& v = s.compared;
  auto n = static_cast<int64_t>(v.size());
  // The expected standing comes from the kept values alone, so the answer of the service is
  // checked against numbers it had no part in.
  int64_t below = countIf(v, [&](double x) { return x < s.fastValue; });
  int64_t above = countIf(v, [&](double x) { return x > s.fastValue; });

  auto api = testing::get(srv.url(), "/api/v1/compare?test=mem.copy%2Fv1&run=" + s.fastId);
  ASSERT_EQ(api->status, 200) << api->body;
  auto j = json::parse(api->body);
  EXPECT_EQ(j["compared"], n);
  EXPECT_EQ(j["disturbed_left_out"], s.disturbed);
  EXPECT_EQ(j["median"].get<double>(), result::Median(v));
  EXPECT_EQ(j["p10"].get<double>(), v[static_cast<std::size_t>(percentilePosition(n, 10))]);
  EXPECT_EQ(j["p90"].get<double>(), v[static_cast<std::size_t>(percentilePosition(n, 90))]);
  EXPECT_EQ(j["run"]["value"].get<double>(), s.fastValue);
  EXPECT_EQ(j["run"]["below"], below);
  EXPECT_EQ(j["run"]["above"], above);
  // Integer division rounds down, as the text of the page does.
  EXPECT_EQ(j["run"]["faster_than_pct"], below * 100 / n);
  int64_t inBars = 0;
  for (const auto& b : j["histogram"]) inBars += b["runs"].get<int64_t>();
  EXPECT_EQ(inBars, n);
  ASSERT_EQ(j["best"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(j["best"][i]["value"].get<double>(), v[v.size() - 1 - i]);

  auto page = testing::get(srv.url(), "/compare?test=mem.copy%2Fv1&run=" + s.fastId);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  EXPECT_NE(html.find("<dd class=\"n\">" + grouped(n) + "</dd>"), std::string::npos);
  EXPECT_NE(html.find("<dd class=\"median\">" + figure(result::Median(v)) + " MiB/s</dd>"), std::string::npos);
  EXPECT_NE(html.find("<dd class=\"band\">" + figure(j["p10"].get<double>()) + " to " + figure(j["p90"].get<double>()) +
                      " MiB/s (10th to 90th percentile)</dd>"),
            std::string::npos);
  EXPECT_NE(html.find(": " + figure(s.fastValue) + " MiB/s, faster than " + std::to_string(below * 100 / n) + " % of " +
                      grouped(n) + " runs (" + grouped(below) + " of them)."),
            std::string::npos)
      << html.substr(html.find("class=\"this-run\""), 400);
  EXPECT_NE(html.find(grouped(s.disturbed) + " results were left out"), std::string::npos);
  // The best list shows the ten highest stored figures, highest first.
  auto best = html.substr(html.find("<table class=\"best\">"));
  // Each search starts behind the cell found before it. This checks the order, and two runs with
  // equal figures need two cells.
  std::size_t from = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    auto cell = "<td class=\"num\">" + figure(v[v.size() - 1 - i]) + "</td>";
    auto at = best.find(cell, from);
    ASSERT_NE(at, std::string::npos) << i << " " << cell;
    from = at + cell.size();
  }
  // This is a plain text search over the whole page, so a word containing one of these strings
  // would fail it as well.
  for (const char* bad : {"nan", "inf", "e+"}) EXPECT_EQ(html.find(bad), std::string::npos) << bad;
}

// The store lives in the inner block and is closed before expectPage starts a server on the same
// database.
void exerciseLarge(const std::string& address, const std::string& dir) {
  auto s = makeRuns();
  {
    auto st = Store::Open(address, 2);
    ASSERT_TRUE(st) << st.error().text();
    auto done = (*st)->insertRuns(s.runs);
    ASSERT_TRUE(done) << done.error().text();

    expectComparison(**st, {kCopy, "", ""}, s.compared, s.fastValue, true);
    // A run in the middle, and marks below and above everything.
    expectComparison(**st, {kCopy, "", ""}, s.compared, s.compared[s.compared.size() / 2], true);
    // A mark outside all values leaves one side of the standing and of the nearest list empty.
    expectComparison(**st, {kCopy, "", ""}, s.compared, 1, true);
    expectComparison(**st, {kCopy, "", ""}, s.compared, 1e6, true);
    // A lower latency is better, so this call checks the lists in the opposite direction.
    expectComparison(**st, {kLatency, "", ""}, s.latencies, s.latencies[100], false);
    // The scopes cover a processor alone, a disk alone, both together (30 of the fast runs) and
    // one without any runs.
    for (const auto& [cpu, disk] : std::vector<std::pair<std::string, std::string>>{
             {"CPU 3", ""}, {"", "Disk 2"}, {"Fast CPU 1", "Disk 4"}, {"No such CPU", ""}})
      expectComparison(**st, {kCopy, cpu, disk}, filtered(s, cpu, disk), s.fastValue, true);
    // Marks on, just below and just above a bucket full of equal values.
    for (double mark : {kTiedValue, std::nextafter(kTiedValue, 0.0), std::nextafter(kTiedValue, 1e9)}) {
      // On the mark, the 3,000 tied values count on neither side. One double lower they all count
      // as above, one double higher as below. Counting by whole buckets alone could not tell these
      // marks apart where they share a bucket.
      expectComparison(**st, {kCopy, "", ""}, s.compared, mark, true);
      expectComparison(**st, {kCopy, "CPU 3", ""}, filtered(s, "CPU 3", ""), mark, true);
    }
    auto cpus = (*st)->models(kCopy, Store::ModelKind::Processor, 100);
    ASSERT_TRUE(cpus);
    // The 20 ordinary models and the 2 fast ones; the tied runs add none.
    EXPECT_EQ(cpus->size(), 22u);
  }
  expectPage(dir, address, s);
}

TEST(Comparison, ExactOverManyRunsSQLite) {
  TempDir dir;
  exerciseLarge(dir / "runs.db", dir.path());
}

TEST(Comparison, ExactOverManyRunsPostgreSQL) {
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  TempDir dir;
  exerciseLarge(pg.address(), dir.path());
}

// While servers of two versions share one database, runs stored by the older one have
// no value counts: their buckets are read from the results, and every number stays exact.
TEST(Comparison, RunsStoredWithoutValueCountsStillCompareExactly) {
  TempDir dir;
  auto st = Store::Open(dir / "runs.db", 1);
  ASSERT_TRUE(st) << st.error().text();
  auto run = [](const std::string& id, double v) {
    NewRun r;
    r.id = id;
    r.receivedAt = "2026-11-01T10:00:00.000Z";
    r.status = RunStatus::OK;
    r.clientVersion = "0.30.1";
    r.startedAt = "2026-11-01T09:59:00Z";
    r.record = "{}";
    r.results.push_back({kCopy, v, "", "", false});
    return r;
  };
  // The store must write these runs first: the UPDATE of result_scopes below changes a row that
  // already has to exist, and would otherwise match nothing.
  for (auto [id, v] : {std::pair{"new1", 100.0}, {"new2", 200.0}, {"new3", 300.0}})
    ASSERT_TRUE((*st)->insertRun(run(id, v)));
  {
    // What an older server writes: the run, its result, the scope and bucket counts.
    auto db = Db::Open(dir / "runs.db", 1);
    ASSERT_TRUE(db) << db.error().text();
    auto w = (*db)->writer();
    // 200 is also the figure of new2, so its bucket then counts two runs of which only one has a
    // value count. 250 falls into a bucket that holds no run with value counts.
    for (auto [id, v] : {std::pair{"old1", 200.0}, {"old2", 250.0}}) {
      ASSERT_TRUE(
          w->query("INSERT INTO runs (id, received_at, status, flags, client_version, cpu_model, memory, "
                   "started_at, record) VALUES (?, 'x', 'ok', '', '0.30.1', '', '', 'x', '{}')",
                   std::vector<Value>{std::string(id)}));
      // The bucket is computed with bucketOf, the same function the store uses, so the row fits
      // the bucket counts written below.
      ASSERT_TRUE(
          w->query("INSERT INTO results (run_id, position, test, value, counted, cpu_model, disk_model, "
                   "bucket, disturbed) VALUES (?, 0, ?, ?, 1, '', '', ?, 0)",
                   std::vector<Value>{std::string(id), std::string(kCopy), v, bucketOf(v)}));
      ASSERT_TRUE(w->query("UPDATE result_scopes SET counted = counted + 1 WHERE test = ? AND cpu = '' AND disk = ''",
                           std::vector<Value>{std::string(kCopy)}));
      // For 200 the bucket row exists and its count goes from 1 to 2; for 250 a new row is added.
      ASSERT_TRUE(
          w->query("INSERT INTO result_buckets (test, cpu, disk, bucket, n) VALUES (?, '', '', ?, 1) "
                   "ON CONFLICT (test, cpu, disk, bucket) DO UPDATE SET n = result_buckets.n + 1",
                   std::vector<Value>{std::string(kCopy), bucketOf(v)}));
    }
  }
  const std::vector<double> sorted = {100, 200, 200, 250, 300};
  // With the mark at 200, one value is below and two are above, since both 200s are ties. At 250
  // it is three and one, and at 99 none and five.
  for (double mark : {200.0, 250.0, 99.0}) expectComparison(**st, {kCopy, "", ""}, sorted, mark, true);
  // Standings read many scopes at once from the value counts, and such buckets as
  // compare() reads them.
  std::vector<Store::Marked> marks = {{{kCopy, "", ""}, 200}, {{kCopy, "", ""}, 250}, {{kCopy, "", ""}, 99}};
  auto many = (*st)->standings(marks);
  ASSERT_TRUE(many) << many.error().text();
  ASSERT_EQ(many->size(), marks.size());
  for (std::size_t i = 0; i < marks.size(); ++i) {
    // compare() was checked against the sorted list just above, so here it serves as the reference
    // for standings() with the same scope and mark.
    auto one = (*st)->compare(marks[i].scope, marks[i].mark, "", true, 0);
    ASSERT_TRUE(one);
    const auto& m = (*many)[i];
    EXPECT_EQ(m.n, one->n);
    EXPECT_EQ(m.median, one->median);
    EXPECT_EQ(m.p10, one->p10);
    EXPECT_EQ(m.p90, one->p90);
    EXPECT_EQ(m.standing->below, one->standing->below);
    EXPECT_EQ(m.standing->above, one->standing->above);
  }
}

// Standings of many scopes read at once, over figures that span eight decades (buckets
// below and above 1, and 0), against the sorted stored values: marks at the extremes,
// beyond them, at a middle value, and on either side of a group's first bucket.
void exerciseStandings(const std::string& address) {
  auto st = Store::Open(address, 1);
  ASSERT_TRUE(st) << st.error().text();
  std::mt19937_64 rng(38);
  std::lognormal_distribution<double> spread(0, 2.5);
  const std::vector<std::string> cpus = {"CPU A", "CPU B", "CPU C"};
  std::map<std::string, std::vector<double>> sorted;  // by processor; "" all
  std::vector<NewRun> runs;
  for (int i = 0; i < 4000; ++i) {
    NewRun r;
    r.id = format("s%05d", i);
    r.receivedAt = "2026-11-01T10:00:00.000Z";
    r.status = RunStatus::OK;
    r.clientVersion = "0.30.1";
    // Every tenth run is of a processor whose figures lie within 1 % of each other.
    const bool narrow = i % 10 == 9;
    r.cpuModel = narrow ? "CPU N" : cpus[static_cast<std::size_t>(i % 3)];
    r.startedAt = "2026-11-01T09:59:00Z";
    r.record = "{}";
    // Some zeros and a run of ties among the spread figures.
    double v = narrow ? 1000 + i % 7 : i % 101 == 0 ? 0 : i % 7 == 0 ? 2.5 : round4(spread(rng));
    // Zeros are set directly and do not pass through round4, which cannot take them.
    r.results.push_back({kCopy, v, r.cpuModel, "", false});
    sorted[r.cpuModel].push_back(v);
    // Each value is kept twice, under its processor and under the empty name, which as a scope
    // means all processors.
    sorted[""].push_back(v);
    runs.push_back(std::move(r));
  }
  ASSERT_TRUE((*st)->insertRuns(runs));
  for (auto& [cpu, v] : sorted) std::sort(v.begin(), v.end());
  std::vector<Store::Marked> marks;
  for (const auto& [cpu, v] : sorted) {
    double middle = v[v.size() / 2];
    // Shifting the group number back gives the first bucket of the group, whose start is the
    // lowest value the group can hold. The next lower double therefore belongs to the group
    // before, and the two marks test both sides of that border.
    double groupStart = bucketStart(groupOf(bucketOf(middle)) << kGroupShift);
    for (double mark : {v.front(), v.back(), 0.0, 1e-300, 1e9, middle, 2.5, groupStart, std::nextafter(groupStart, 0.0),
                        v[v.size() / 10]})
      marks.push_back({{kCopy, cpu, ""}, mark});
  }
  // A scope without runs must still get its entry, in its place, or the answers after it would be
  // matched with the wrong marks.
  marks.push_back({{kCopy, "No such CPU", ""}, 1.0});
  auto got = (*st)->standings(marks);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), marks.size());
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto& m = marks[i];
    const auto& c = (*got)[i];
    // For the unknown processor this lookup adds an empty list to the map, which gives the
    // expected n of 0. The loop that builds the summary scopes has to skip that entry.
    const auto& v = sorted[m.scope.cpu];
    SCOPED_TRACE(m.scope.cpu + " mark " + shortestG(m.mark));
    auto n = static_cast<int64_t>(v.size());
    ASSERT_EQ(c.n, n);
    ASSERT_TRUE(c.standing);
    EXPECT_EQ(c.standing->below, countIf(v, [&](double x) { return x < m.mark; }));
    EXPECT_EQ(c.standing->above, countIf(v, [&](double x) { return x > m.mark; }));
    // An empty scope still has a standing, with 0 below and 0 above, but no median or percentiles
    // to compare.
    if (n == 0) continue;
    EXPECT_EQ(c.median, result::Median(v));
    EXPECT_EQ(c.p10, v[static_cast<std::size_t>(percentilePosition(n, 10))]);
    EXPECT_EQ(c.p90, v[static_cast<std::size_t>(percentilePosition(n, 90))]);
  }
  // The standing comes from the group counts and the buckets of the groups it needs: a
  // bucket row that no group counts is never read (reading every bucket would count it).
  {
    auto db = Db::Open(address, 1);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(
        (*db)->writer()->query("INSERT INTO result_buckets (test, cpu, disk, bucket, n) VALUES (?, '', '', ?, 5)",
                               std::vector<Value>{std::string(kCopy), int64_t{1} << 30}));
  }
  // The empty name sorts first in the map, so the first mark is in the scope of all processors,
  // where the extra row was added. The count must stay at 4,000; reading that row would make it
  // 4,005.
  auto again = (*st)->standings(std::span(marks).first(1));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)[0].n, static_cast<int64_t>(sorted[""].size()));

  // A model page's summaries: the figures, the best results and every bar of the
  // histogram against the stored values; wide scopes are counted in whole groups.
  std::vector<Store::Ranked> scopes;
  for (const auto& [cpu, v] : sorted)
    if (!v.empty()) scopes.push_back({{kCopy, cpu, ""}, cpu != "CPU B"});
  // One scope is ranked lowest first and the others highest first, so a single call has to handle
  // both directions.
  auto sums = (*st)->summaries(scopes, 5, 24);
  ASSERT_TRUE(sums) << sums.error().text();
  ASSERT_EQ(sums->size(), scopes.size());
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const auto& c = (*sums)[i];
    const auto& v = sorted[scopes[i].scope.cpu];
    const bool higher = scopes[i].higherIsBetter;
    SCOPED_TRACE("summary of " + scopes[i].scope.cpu);
    auto n = static_cast<int64_t>(v.size());
    ASSERT_EQ(c.n, n);
    EXPECT_EQ(c.median, result::Median(v));
    EXPECT_EQ(c.p10, v[static_cast<std::size_t>(percentilePosition(n, 10))]);
    EXPECT_EQ(c.p90, v[static_cast<std::size_t>(percentilePosition(n, 90))]);
    // A shift of 0 means that single buckets were counted. The figures of CPU N lie so close
    // together that whole groups would be too coarse for a histogram; the other scopes are wide
    // enough for groups.
    EXPECT_EQ(c.bucketShift, scopes[i].scope.cpu == "CPU N" ? 0 : kGroupShift);
    ASSERT_EQ(c.best.size(), 10u);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(c.best[k].value, higher ? v[v.size() - 1 - k] : v[k]) << k;
    // The shift has to be passed on, as it tells whether the numbers in c.buckets are buckets or
    // groups. No mark is given here.
    auto bins = histogramBins(c.buckets, std::nullopt, 24, c.bucketShift);
    ASSERT_FALSE(bins.empty());
    EXPECT_LE(bins.size(), 24u);
    int64_t inBars = 0;
    for (const auto& b : bins) {
      // A bin holds its lower edge but not its upper one, so a value on a border counts once, in
      // the upper bin. Checking each bar against the values also shows that no group was split
      // between two bars.
      EXPECT_EQ(b.n, countIf(v, [&](double x) { return x >= b.from && x < b.to; })) << b.from << " to " << b.to;
      inBars += b.n;
    }
    EXPECT_EQ(inBars, n);
  }
}

PELMORA_ON_BOTH_ENGINES(Comparison, StandingsOfManyScopesAreExact, exerciseStandings)

// Two servers writing to one PostgreSQL database at once: the counts they share stay exact.
TEST(Comparison, SeveralWritersKeepTheCountsExactPostgreSQL) {
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  // Each writer has a Store of its own on the same database, so the two can only agree on the
  // counts through the database.
  auto first = Store::Open(pg.address(), 1);
  auto second = Store::Open(pg.address(), 1);
  ASSERT_TRUE(first && second);
  // The number must be divisible by 3, or the runs would not split evenly among the three
  // processors and the last check would expect a wrong count.
  constexpr int kEach = 150;
  auto write = [&](Store& st, int writer) {
    for (int i = 0; i < kEach; ++i) {
      NewRun r;
      r.id = format("w%dr%d", writer, i);
      r.receivedAt = "2026-12-01T10:00:00.000Z";
      r.status = RunStatus::OK;
      r.clientVersion = "0.30.1";
      r.cpuModel = format("CPU %d", i % 3);
      r.startedAt = "2026-12-01T09:59:00Z";
      r.record = "{}";
      // Both writers hit the same buckets and scopes, in opposite orders.
      double v = 1000 + (writer == 0 ? i : kEach - 1 - i);
      // Writer 0 goes up from 1000 to 1149 and writer 1 comes down from 1149 to 1000, so every
      // value is stored twice, once by each.
      r.results = {{kCopy, v, r.cpuModel, "Disk", false}, {kLatency, v / 10, r.cpuModel, "Disk", false}};
      auto done = st.insertRun(r);
      // A failed ASSERT leaves only this lambda; the other writer goes on, and the counts checked
      // below then fail too.
      ASSERT_TRUE(done) << done.error().text();
    }
  };
  std::thread a([&] { write(**first, 0); });
  std::thread b([&] { write(**second, 1); });
  // Both writers must be done before the counts are read.
  a.join();
  b.join();
  std::vector<double> all;
  for (int i = 0; i < kEach; ++i) all.insert(all.end(), {1000.0 + i, 1000.0 + i});
  std::sort(all.begin(), all.end());
  // With the mark at 1050, the 50 lower values count twice, making 100 below, and the 99 higher
  // ones make 198 above. A lost or doubled update would change n or one of these sums.
  expectComparison(**first, {kCopy, "", ""}, all, 1050, true);
  auto perCpu = (*first)->compare({kCopy, "CPU 1", "Disk"}, std::nullopt, "", true, 5);
  ASSERT_TRUE(perCpu);
  // Each writer gives this processor 50 of its 150 runs, so together they make 100.
  EXPECT_EQ(perCpu->n, 2 * kEach / 3);
}

}  // namespace
}  // namespace pelmora::server
