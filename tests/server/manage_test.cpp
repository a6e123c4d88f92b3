// Runs leaving the store: a deletion or a hidden run leaves every comparison number
// exactly as in a database that never had the run; the counts are recounted and mended
// from the stored results; an identical record is stored once; a noisy result is left
// out on its own. On SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "server/store/store.hpp"
#include "store_support.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

using testing::PgCluster;
using testing::TempDir;

constexpr const char* kCopy = "mem.copy/v1";
constexpr const char* kFlate = "cpu.single.flate/v1";

// A small but varied set of runs: processors and drives that repeat, equal values in one
// bucket, a result with warnings, a noisy result and a run that looked unusual.
std::vector<NewRun> someRuns() {
  std::vector<NewRun> out;
  for (int i = 0; i < 24; ++i) {
    NewRun r;
    r.id = format("run%02d", i);
    r.receivedAt = format("2026-12-01T10:%02d:00.000Z", i);
    r.status = i == 7 ? RunStatus::Unusual : RunStatus::OK;
    r.clientVersion = "0.30.1";
    r.cpuModel = format("CPU %d", i % 3);
    r.startedAt = "2026-12-01T09:59:00Z";
    r.record = format("{\"n\":%d}", i);
    r.digest = format("digest%d", i);
    double copy = i % 5 == 0 ? 1000 : 900 + 10 * i;
    r.results = {{kCopy, copy, r.cpuModel, format("Disk %d", i % 2)}, {kFlate, 100.0 + i, r.cpuModel, "Disk 0"}};
    if (i == 3) r.results[0].disturbed = true;
    if (i == 4) r.results[1].noisy = true;
    out.push_back(std::move(r));
  }
  return out;
}

// Everything a comparison shows, for every scope the runs are in and a few marks, and
// the filter choices: equal texts mean equal pages.
std::string numbers(Store& st) {
  std::string out;
  std::vector<Scope> scopes;
  for (const char* test : {kCopy, kFlate})
    for (std::string cpu : {"", "CPU 0", "CPU 1", "CPU 2"})
      for (std::string disk : {"", "Disk 0", "Disk 1"}) scopes.push_back({test, cpu, disk});
  for (const auto& scope : scopes) {
    for (std::optional<double> mark :
         {std::optional<double>(), std::optional<double>(1000), std::optional<double>(105)}) {
      auto c = st.compare(scope, mark, "", true, 5);
      EXPECT_TRUE(c) << c.error().text();
      if (!c) continue;
      out +=
          format("%s|%s|%s n=%lld disturbed=%lld noisy=%lld", scope.test.c_str(), scope.cpu.c_str(), scope.disk.c_str(),
                 static_cast<long long>(c->n), static_cast<long long>(c->disturbed), static_cast<long long>(c->noisy));
      if (c->n > 0)
        out += format(" median=%g p10=%g p90=%g lo=%g hi=%g", c->median, c->p10, c->p90, c->lowest, c->highest);
      for (const auto& b : c->buckets)
        out += format(" b%lld:%lld", static_cast<long long>(b.bucket), static_cast<long long>(b.n));
      if (c->standing)
        out += format(" at %g below=%lld above=%lld", c->standing->value, static_cast<long long>(c->standing->below),
                      static_cast<long long>(c->standing->above));
      // Which of several equal values a list names first is not fixed: the values are.
      for (const auto* list : {&c->nearest, &c->best})
        for (const auto& x : *list) out += " " + shortestG(x.value);
      out += "\n";
    }
  }
  for (const char* test : {kCopy, kFlate}) {
    for (auto kind : {Store::ModelKind::Processor, Store::ModelKind::Disk}) {
      auto m = st.models(test, kind, 100);
      EXPECT_TRUE(m);
      if (m)
        for (const auto& x : *m) out += x + ",";
      out += "\n";
    }
  }
  return out;
}

// The count tables row by row.
std::string countRows(const std::string& address) {
  auto db = Db::Open(address, 1);
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return "";
  std::string out;
  for (const char* sql : {
           "SELECT test, cpu, disk, counted, disturbed, noisy FROM result_scopes ORDER BY test, cpu, disk",
           "SELECT test, cpu, disk, bucket, n FROM result_buckets ORDER BY test, cpu, disk, bucket",
           "SELECT test, cpu, disk, bucket, value, n FROM result_values ORDER BY test, cpu, disk, bucket, value",
           "SELECT test, cpu, disk, grp, n FROM result_groups ORDER BY test, cpu, disk, grp",
       }) {
    auto rows = (*db)->reader()->query(sql, {});
    EXPECT_TRUE(rows) << sql;
    if (!rows) continue;
    for (const auto& r : *rows) {
      for (std::size_t i = 0; i < r.size(); ++i) out += cellText(r, i) + " ";
      out += "\n";
    }
  }
  return out;
}

std::unique_ptr<Store> openWith(const std::string& address, const std::vector<NewRun>& runs) {
  auto st = Store::Open(address, 2);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return nullptr;
  for (const auto& r : runs) {
    auto done = (*st)->insertRun(r);
    EXPECT_TRUE(done) << done.error().text();
  }
  return std::move(*st);
}

// The ids removed from the full set, and the set without them.
const std::vector<std::string> kGone = {"run00", "run03", "run04", "run07", "run11"};
std::vector<NewRun> without(const std::vector<std::string>& ids) {
  std::vector<NewRun> out;
  for (auto& r : someRuns())
    if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) out.push_back(std::move(r));
  return out;
}

// Three databases: A with every run, from which some are deleted; B that never had them;
// C from which the same runs are hidden, then shown again.
void deletionLeavesNoTrace(const std::string& a, const std::string& b, const std::string& c) {
  auto full = openWith(a, someRuns());
  auto never = openWith(b, without(kGone));
  auto hiding = openWith(c, someRuns());
  ASSERT_TRUE(full && never && hiding);
  const std::string before = numbers(*full), beforeRows = countRows(a);
  const std::string want = numbers(*never), wantRows = countRows(b);
  ASSERT_NE(before, want);

  for (const auto& id : kGone) {
    auto gone = full->deleteRun(id);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_TRUE(*gone) << id;
  }
  EXPECT_EQ(numbers(*full), want);
  EXPECT_EQ(countRows(a), wantRows);
  for (const auto& id : kGone) {
    auto st = full->runState(id);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, Store::RunState::Deleted) << id;
    EXPECT_FALSE(*full->run(id)) << id;
  }
  EXPECT_EQ(*full->runState("run01"), Store::RunState::Shown);
  EXPECT_EQ(*full->runState("nosuchrun"), Store::RunState::Missing);
  EXPECT_FALSE(*full->deleteRun("run00"));  // already gone
  EXPECT_FALSE(*full->deleteRun("nosuchrun"));
  auto recent = full->recentRuns(100);
  ASSERT_TRUE(recent);
  for (const auto& r : *recent) EXPECT_EQ(std::find(kGone.begin(), kGone.end(), r.id), kGone.end()) << r.id;

  // Hidden: kept, counted as for a deletion; shown again: counted as before.
  for (const auto& id : kGone) {
    auto hidden = hiding->setHidden(id, true);
    ASSERT_TRUE(hidden) << hidden.error().text();
    EXPECT_TRUE(*hidden) << id;
    EXPECT_FALSE(*hiding->setHidden(id, true)) << "already hidden: " << id;
    EXPECT_EQ(*hiding->runState(id), Store::RunState::Hidden);
  }
  EXPECT_EQ(numbers(*hiding), want);
  EXPECT_EQ(countRows(c), wantRows);
  EXPECT_EQ(hiding->recentRuns(100)->size(), someRuns().size() - kGone.size());
  auto clean = hiding->verifyCounts(false);
  ASSERT_TRUE(clean) << clean.error().text();
  EXPECT_TRUE(clean->empty()) << clean->front();
  for (const auto& id : kGone) ASSERT_TRUE(*hiding->setHidden(id, false)) << id;
  EXPECT_EQ(numbers(*hiding), before);
  EXPECT_EQ(countRows(c), beforeRows);
}

TEST(Manage, DeletionLeavesNoTraceSQLite) {
  TempDir dir;
  deletionLeavesNoTrace(dir / "a.db", dir / "b.db", dir / "c.db");
}

TEST(Manage, DeletionLeavesNoTracePostgreSQL) {
  PgCluster a, b, c;
  if (a.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << a.why();
  ASSERT_FALSE(b.address().empty() || c.address().empty());
  deletionLeavesNoTrace(a.address(), b.address(), c.address());
}

// Runs past the retention go a few at a time, and every number is as if they had never
// come.
void retentionKeepsTheCountsExact(const std::string& a, const std::string& b) {
  std::vector<std::string> old;
  for (int i = 0; i < 10; ++i) old.push_back(format("run%02d", i));
  auto full = openWith(a, someRuns());
  auto never = openWith(b, without(old));
  ASSERT_TRUE(full && never);
  std::vector<int> batches;
  for (;;) {
    auto n = full->deleteOlderThan("2026-12-01T10:10:00.000Z", 3);
    ASSERT_TRUE(n) << n.error().text();
    batches.push_back(*n);
    if (*n < 3) break;
  }
  EXPECT_EQ(batches, (std::vector<int>{3, 3, 3, 1}));
  EXPECT_EQ(numbers(*full), numbers(*never));
  EXPECT_EQ(countRows(a), countRows(b));
  EXPECT_EQ(*full->runState("run09"), Store::RunState::Deleted);
  EXPECT_EQ(*full->runState("run10"), Store::RunState::Shown);
}

TEST(Manage, RetentionKeepsTheCountsExactSQLite) {
  TempDir dir;
  retentionKeepsTheCountsExact(dir / "a.db", dir / "b.db");
}

TEST(Manage, RetentionKeepsTheCountsExactPostgreSQL) {
  PgCluster a, b;
  if (a.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << a.why();
  ASSERT_FALSE(b.address().empty());
  retentionKeepsTheCountsExact(a.address(), b.address());
}

// verify recounts every count table from the stored results: a database whose counts
// were damaged (or written by an older server without value counts) is reported, and
// mended with repair.
void verifyMendsCounts(const std::string& address) {
  auto st = openWith(address, someRuns());
  ASSERT_TRUE(st);
  const std::string want = numbers(*st), wantRows = countRows(address);
  {
    auto db = Db::Open(address, 1);
    ASSERT_TRUE(db);
    auto w = (*db)->writer();
    ASSERT_TRUE(w->exec("UPDATE result_scopes SET counted = counted + 2 WHERE test = 'mem.copy/v1' AND cpu = ''"));
    ASSERT_TRUE(w->exec("DELETE FROM result_values WHERE test = 'cpu.single.flate/v1'"));
    ASSERT_TRUE(w->exec("INSERT INTO result_buckets (test, cpu, disk, bucket, n) VALUES ('nope', '', '', 1, 3)"));
  }
  auto found = st->verifyCounts(false);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_GE(found->size(), 3u);
  std::string all;
  for (const auto& f : *found) all += f + "\n";
  EXPECT_NE(all.find("result_scopes"), std::string::npos) << all;
  EXPECT_NE(all.find("result_values"), std::string::npos) << all;
  EXPECT_NE(all.find("result_buckets"), std::string::npos) << all;
  EXPECT_NE(countRows(address), wantRows) << "reporting changes nothing";

  auto mended = st->verifyCounts(true);
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->size(), found->size());
  EXPECT_EQ(countRows(address), wantRows);
  EXPECT_EQ(numbers(*st), want);
  EXPECT_TRUE(st->verifyCounts(false)->empty());
}

PELMORA_ON_BOTH_ENGINES(Manage, VerifyMendsTheCounts, verifyMendsCounts)

// The same record sent again within a day is the run already stored; later, or another
// record, is a run of its own.
void identicalRecordsStoredOnce(const std::string& address) {
  auto st = Store::Open(address, 2);
  ASSERT_TRUE(st) << st.error().text();
  auto runs = someRuns();
  NewRun first = runs[1];
  first.receivedAt = "2026-12-01T10:00:00.000Z";
  auto stored = (*st)->insertRun(first);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, "run01");

  NewRun again = first;
  again.id = "again";
  again.receivedAt = "2026-12-01T11:00:00.000Z";
  again.sameSince = "2026-11-30T11:00:00.000Z";
  EXPECT_EQ(*(*st)->insertRun(again), "run01");
  EXPECT_FALSE(*(*st)->run("again"));

  NewRun later = again;
  later.id = "later";
  later.receivedAt = "2026-12-02T10:00:01.000Z";
  later.sameSince = "2026-12-01T10:00:01.000Z";
  EXPECT_EQ(*(*st)->insertRun(later), "later");

  NewRun other = again;
  other.id = "other";
  other.digest = "another digest";
  EXPECT_EQ(*(*st)->insertRun(other), "other");
  auto c = (*st)->compare({kCopy, "", ""}, std::nullopt, "", true, 5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n, 3);
  EXPECT_EQ((*st)->recentRuns(10)->size(), 3u);

  // Two copies arriving together are stored once too.
  NewRun x = runs[2], y = runs[2];
  x.sameSince = y.sameSince = "2026-11-01T00:00:00.000Z";
  y.id = "twin";
  std::string gotX, gotY;
  std::thread tx([&] { gotX = *(*st)->insertRun(x); });
  std::thread ty([&] { gotY = *(*st)->insertRun(y); });
  tx.join();
  ty.join();
  EXPECT_EQ(gotX, gotY);
  EXPECT_EQ((*st)->recentRuns(10)->size(), 4u);

  // Copies of several records arriving at once, written in groups of any make-up: each
  // record is stored once, as the run already stored when there is one since the copy's
  // window opened, and as a new run when the stored one is older than that.
  NewRun old = runs[5];
  old.digest = "stored before";
  old.receivedAt = "2026-11-20T10:00:00.000Z";
  ASSERT_EQ(*(*st)->insertRun(old), old.id);
  const std::vector<std::string> digests = {"stored before", "stored long before", "new 1", "new 2", "new 3"};
  NewRun oldest = runs[6];
  oldest.digest = "stored long before";
  oldest.receivedAt = "2026-10-01T10:00:00.000Z";
  ASSERT_EQ(*(*st)->insertRun(oldest), oldest.id);
  std::vector<NewRun> copies;
  for (int i = 0; i < 20; ++i) {
    NewRun r = runs[static_cast<std::size_t>(8 + i % 5)];
    r.id = format("copy%02d", i);
    r.digest = digests[static_cast<std::size_t>(i % 5)];
    r.receivedAt = "2026-12-03T10:00:00.000Z";
    r.sameSince = "2026-11-01T00:00:00.000Z";
    copies.push_back(r);
  }
  std::vector<std::string> got(copies.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < copies.size(); ++i)
    senders.emplace_back([&, i] { got[i] = *(*st)->insertRun(copies[i]); });
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(copies[i].id + " " + copies[i].digest);
    EXPECT_EQ(got[i], got[i % 5]) << "every copy of a record is one run";
    if (i % 5 == 0) EXPECT_EQ(got[i], old.id);
    if (i % 5 == 1) EXPECT_NE(got[i], oldest.id);
  }
  EXPECT_EQ((*st)->recentRuns(20)->size(), 4u + 2 + 4);
}

PELMORA_ON_BOTH_ENGINES(Manage, IdenticalRecordsAreStoredOnce, identicalRecordsStoredOnce)

// A noisy result is left out of its scopes and counted as such; the other result of its
// run is compared.
TEST(Manage, ANoisyResultIsLeftOutAlone) {
  TempDir dir;
  auto st = openWith(dir / "runs.db", someRuns());
  ASSERT_TRUE(st);
  auto flate = st->compare({kFlate, "CPU 1", ""}, std::nullopt, "", true, 5);
  ASSERT_TRUE(flate);
  EXPECT_EQ(flate->noisy, 1);  // run04's
  EXPECT_EQ(flate->n, 6);      // 8 runs of CPU 1, less run04's noisy result and run07
  EXPECT_EQ(flate->disturbed, 0);
  auto copy = st->compare({kCopy, "CPU 1", ""}, std::nullopt, "", true, 5);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->n, 7);  // run04's copy counts; run07 looked unusual
  EXPECT_EQ(copy->noisy, 0);
}

// A run stored by an older version as unusual only because one result was noisy counts
// after the upgrade, without that result.
TEST(Manage, ARunFlaggedForNoiseAloneCountsAfterTheUpgrade) {
  TempDir dir;
  std::string db = dir / "runs.db";
  auto j = nlohmann::json::parse(testing::fixture("run-desktop.json"));
  j["results"][6]["samples"] = {250.5, 2650, 2688};
  {
    auto old = Db::Open(db, 1);
    ASSERT_TRUE(old) << old.error().text();
    auto w = (*old)->writer();
    migrateTo(*w, 5);
    for (std::string id : {"noisy", "other"}) {
      bool noisy = id == "noisy";
      ASSERT_TRUE(w->query(
          "INSERT INTO runs (id, received_at, status, flags, client_version, cpu_model, memory, started_at, record) "
          "VALUES (?, '2026-01-01T00:00:00.000Z', ?, ?, '0.30.1', 'CPU', '', 'x', ?)",
          std::vector<Value>{
              id, std::string(noisy ? "unusual" : "ok"),
              std::string(noisy ? "results[6] (disk.seqwrite/v1): samples spread more than tenfold" : ""), j.dump()}));
      for (int i : {4, 6})
        ASSERT_TRUE(
            w->query("INSERT INTO results (run_id, position, test, value, counted, cpu_model, disk_model, "
                     "bucket, disturbed) VALUES (?, ?, ?, ?, ?, 'CPU', 'Disk', ?, 0)",
                     std::vector<Value>{id, int64_t{i}, j["results"][i]["test"].get<std::string>(),
                                        j["results"][i]["value"].get<double>(), int64_t{noisy ? 0 : 1},
                                        bucketOf(j["results"][i]["value"].get<double>())}));
    }
  }
  auto st = Store::Open(db, 1);
  ASSERT_TRUE(st) << st.error().text();
  auto run = (*st)->run("noisy");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, RunStatus::OK);
  EXPECT_TRUE((*run)->flags.empty());
  auto copy = (*st)->compare({kCopy, "", ""}, std::nullopt, "", true, 5);
  EXPECT_EQ(copy->n, 2);
  auto write = (*st)->compare({"disk.seqwrite/v1", "", ""}, std::nullopt, "", true, 5);
  EXPECT_EQ(write->n, 1);
  EXPECT_EQ(write->noisy, 1);
  EXPECT_TRUE((*st)->verifyCounts(false)->empty());
}

}  // namespace
}  // namespace pelmora::server
