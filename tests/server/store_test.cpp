#include <gtest/gtest.h>

#include "server/store/store.hpp"
#include "store_support.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

using testing::PgCluster;
using testing::TempDir;

NewRun sample(const std::string& id, const std::string& cpu, double value, RunStatus status = RunStatus::OK) {
  NewRun r;
  r.id = id;
  r.receivedAt = "2026-12-01T10:00:0" + id.substr(id.size() - 1) + ".000Z";
  r.status = status;
  r.clientVersion = "0.30.1";
  r.cpuModel = cpu;
  r.startedAt = "2026-12-01T09:59:00Z";
  r.record = "{\"schema\":\"pelmora.run/v1\"}";
  r.results = {{"cpu.single.flate/v1", value, cpu, "Disk A"}, {"mem.copy/v1", value * 10, cpu, "Disk B"}};
  return r;
}

// The same checks on each engine: the schema and queries are shared.
void exercise(const std::string& address) {
  {
    auto s = Store::Open(address, 2);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*(*s)->schemaVersion(), static_cast<int>(Migrations().size()));
    auto salt = (*s)->keySalt();
    ASSERT_TRUE(salt) << salt.error().text();
    EXPECT_EQ(salt->size(), 64u);

    // Text that would break a statement built by pasting stays plain data.
    std::string hostile = "Evil'); DROP TABLE runs; -- <script>\"";
    auto a = sample("run1", hostile, 100);
    a.account = "hash-of-a-key";
    a.flags = {"first flag", "second, with comma"};
    ASSERT_TRUE((*s)->insertRun(a));
    ASSERT_TRUE((*s)->insertRun(sample("run2", "CPU B", 50.25)));
    ASSERT_TRUE((*s)->insertRun(sample("run3", "CPU B", 75, RunStatus::Unusual)));
    EXPECT_FALSE((*s)->insertRun(sample("run2", "CPU B", 1)));  // ids are unique

    auto got = (*s)->run("run1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->record, a.record);
    EXPECT_EQ((*got)->flags, a.flags);
    EXPECT_EQ((*got)->status, RunStatus::OK);
    EXPECT_FALSE(*(*s)->run("missing"));

    auto mine = (*s)->runsOfAccount("hash-of-a-key", 10);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->size(), 1u);
    EXPECT_EQ((*mine)[0].cpuModel, hostile);
    EXPECT_TRUE((*(*s)->runsOfAccount("other", 10)).empty());
    EXPECT_EQ((*(*s)->recentRuns(10)).size(), 3u);
    EXPECT_EQ((*(*s)->recordsOfAccount("hash-of-a-key", 10)).size(), 1u);

    // Only results that count, with filters; a result with warnings is left out and
    // counted as disturbed, while the other result of its run still counts.
    auto d = sample("run4", "CPU B", 60);
    d.results[0].disturbed = true;
    ASSERT_TRUE((*s)->insertRun(d));
    auto all = (*s)->compare({"cpu.single.flate/v1", "", ""}, std::nullopt, "", true, 5);
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_EQ(all->n, 2);
    EXPECT_EQ(all->disturbed, 1);
    EXPECT_EQ(all->lowest, 50.25);
    EXPECT_EQ(all->highest, 100);
    EXPECT_EQ(all->median, (50.25 + 100) / 2);
    ASSERT_EQ(all->best.size(), 2u);
    EXPECT_EQ(all->best[0].runId, "run1");
    EXPECT_EQ(all->best[0].cpuModel, hostile);
    EXPECT_EQ(all->best[1].runId, "run2");
    auto copies = (*s)->compare({"mem.copy/v1", "", ""}, 600.0, "", true, 5);
    ASSERT_TRUE(copies);
    EXPECT_EQ(copies->n, 3);  // run4's other result still counts
    EXPECT_EQ(copies->disturbed, 0);
    EXPECT_EQ(copies->standing->below, 1);
    EXPECT_EQ(copies->standing->above, 1);
    EXPECT_EQ((*(*s)->compare({"cpu.single.flate/v1", "CPU B", ""}, std::nullopt, "", true, 5)).n, 1);
    EXPECT_EQ((*(*s)->compare({"cpu.single.flate/v1", "", "Disk B"}, std::nullopt, "", true, 5)).n, 0);
    EXPECT_EQ((*(*s)->compare({"mem.copy/v1", "", "Disk B"}, std::nullopt, "", true, 5)).n, 3);
    EXPECT_EQ(*(*s)->models("cpu.single.flate/v1", Store::ModelKind::Processor, 10),
              (std::vector<std::string>{"CPU B", hostile}));
    EXPECT_EQ(*(*s)->models("mem.copy/v1", Store::ModelKind::Disk, 10), (std::vector<std::string>{"Disk B"}));
  }
  // Opening again applies nothing twice and keeps the salt and the runs.
  auto again = Store::Open(address, 1);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*(*again)->schemaVersion(), static_cast<int>(Migrations().size()));
  EXPECT_TRUE(*(*again)->run("run2"));
}

// A database written before the comparison counts existed gets them at start, from the
// rows it holds.
void upgradeFromVersion2(const std::string& address) {
  {
    auto db = Db::Open(address, 1);
    ASSERT_TRUE(db) << db.error().text();
    auto w = (*db)->writer();
    migrateTo(*w, 2);
    std::string record = testing::fixture("run-desktop.json");
    for (int i = 0; i < 3; ++i) {
      std::string id = "old" + std::to_string(i);
      ASSERT_TRUE(
          w->query("INSERT INTO runs (id, received_at, status, flags, client_version, cpu_model, started_at, "
                   "record) VALUES (?, '2026-01-01T00:00:00.000Z', ?, '', '0.30.1', 'CPU', 'x', ?)",
                   std::vector<Value>{id, std::string(i == 2 ? "unusual" : "ok"), record}));
      ASSERT_TRUE(
          w->query("INSERT INTO results (run_id, position, test, value, counted, cpu_model, disk_model) "
                   "VALUES (?, 0, 'mem.copy/v1', ?, ?, 'CPU', 'Disk')",
                   std::vector<Value>{id, 1000.0 * (i + 1), int64_t{i == 2 ? 0 : 1}}));
      // A graphics result, compared by the system disk before version 6.
      ASSERT_TRUE(
          w->query("INSERT INTO results (run_id, position, test, value, counted, cpu_model, disk_model) "
                   "VALUES (?, 9, 'gpu.fp32/v1', ?, ?, 'CPU', 'Disk')",
                   std::vector<Value>{id, 100.0 * (i + 1), int64_t{i == 2 ? 0 : 1}}));
    }
  }
  auto s = Store::Open(address, 1);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*(*s)->schemaVersion(), static_cast<int>(Migrations().size()));
  for (const auto& scope : {Scope{"mem.copy/v1", "", ""}, Scope{"mem.copy/v1", "CPU", "Disk"}}) {
    auto c = (*s)->compare(scope, 1500.0, "", true, 5);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->n, 2);
    EXPECT_EQ(c->median, 1500);
    EXPECT_EQ(c->standing->below, 1);
    ASSERT_EQ(c->nearest.size(), 2u);
    EXPECT_EQ(c->nearest[0].memory, "32 GB DDR4-3200 · 2 × 16 GB") << "memory filled from the record";
  }
  // Graphics results are compared by their device from version 6 on, and every result
  // keeps the traits of its machine, read from the record.
  auto byDevice = (*s)->compare({"gpu.fp32/v1", "", "GeForce RTX 3070"}, 150.0, "", true, 5);
  ASSERT_TRUE(byDevice) << byDevice.error().text();
  EXPECT_EQ(byDevice->n, 2);
  EXPECT_EQ(byDevice->standing->below, 1);
  auto byDisk = (*s)->compare({"gpu.fp32/v1", "", "Disk"}, 150.0, "", true, 5);
  ASSERT_TRUE(byDisk);
  EXPECT_EQ(byDisk->n, 0);
  auto cpuAll = (*s)->compare({"gpu.fp32/v1", "CPU", ""}, 150.0, "", true, 5);
  ASSERT_TRUE(cpuAll);
  EXPECT_EQ(cpuAll->n, 2);
  auto traits = (*s)->betterTraits({"mem.copy/v1", "CPU", ""}, 1000, true);
  ASSERT_TRUE(traits) << traits.error().text();
  ASSERT_EQ(traits->size(), 1u);
  EXPECT_EQ((*traits)[0].n, 2);
  EXPECT_EQ((*traits)[0].traits, "channels=2;kernel=6.1;modules=2;mts=3200;vm=0");
}

PELMORA_ON_BOTH_ENGINES(Store, UpgradesAnOlderDatabase, upgradeFromVersion2)

// A database migrated by a newer version is refused, not served with counts this
// version would stop keeping.
TEST(Store, RefusesADatabaseFromANewerVersion) {
  TempDir dir;
  ASSERT_TRUE(Store::Open(dir / "runs.db", 1));
  {
    auto db = Db::Open(dir / "runs.db", 1);
    ASSERT_TRUE(db);
    // No table changes, only the record of applied versions, so the refusal has to rest on that
    // number alone.
    ASSERT_TRUE((*db)->writer()->exec("INSERT INTO schema_migrations VALUES (99, 'later')"));
  }
  auto again = Store::Open(dir / "runs.db", 1);
  ASSERT_FALSE(again);
  // The server's own version is taken from the last migration, so this text stays right when one
  // is added.
  EXPECT_EQ(again.error().text(), "migrate database: the database is at schema version 99, newer than this server's " +
                                      std::to_string(Migrations().back().version));
}

TEST(Store, SQLite) {
  TempDir dir;
  exercise(dir / "runs.db");
  // WAL mode is on the file itself.
  EXPECT_TRUE(std::filesystem::exists(dir / "runs.db"));
}

TEST(Store, SQLiteRefusesAFolderItCannotUse) {
  // Folders cannot be created under /proc, not even by root, so the open fails whatever user runs
  // the test.
  auto s = Store::Open("/proc/no/such/folder/runs.db", 1);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("open database \"/proc/no/such/folder/runs.db\""), std::string::npos)
      << s.error().text();
}

TEST(Store, PostgreSQL) {
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  exercise(pg.address());
}

// The rate limit's slots as the processes on one PostgreSQL database share them.
TEST(Store, PostgreSQLKeepsTheRateLimitSlots) {
  using namespace std::chrono;
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  auto s = Store::Open(pg.address(), 1);
  // Shares nothing with the first store but the database, so a refusal here must have come through
  // it.
  auto other = Store::Open(pg.address(), 1);  // another process
  ASSERT_TRUE(s && other);
  auto a = (*s)->take("192.0.2.0/24", seconds(60));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->granted);
  EXPECT_FALSE(a->previous);
  auto b = (*other)->take("192.0.2.0/24", seconds(60));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->granted);
  // Only the time since the first take may be missing from the 60 seconds; the lower bound leaves
  // ten seconds for a slow machine.
  EXPECT_GT(b->retryAfter, seconds(50));
  EXPECT_LE(b->retryAfter, seconds(60));
  // A refused run gives its slot back; a slot taken since is not touched.
  ASSERT_TRUE((*s)->giveBack("192.0.2.0/24", a->stamp, std::nullopt));
  auto c = (*other)->take("192.0.2.0/24", seconds(60));
  ASSERT_TRUE(c && c->granted);
  // The slot now belongs to c, so the old stamp no longer matches. The call succeeds but removes
  // nothing, and the next take is still refused.
  ASSERT_TRUE((*s)->giveBack("192.0.2.0/24", a->stamp, std::nullopt));
  EXPECT_FALSE((*s)->take("192.0.2.0/24", seconds(60))->granted);

  // Slots older than the interval are removed.
  auto db = Db::Open(pg.address(), 1);
  ASSERT_TRUE(db);
  auto rows = [&] { return (*(*db)->reader()->query("SELECT network FROM rate_limits ORDER BY network", {})).size(); };
  EXPECT_EQ(rows(), 1u);
  // Makes the slot held by c older than the 10 ms the next take asks for. That take removes it and
  // adds its own, so one row remains; without pruning there would be two.
  std::this_thread::sleep_for(milliseconds(50));
  auto fresh = Store::Open(pg.address(), 1);  // prunes on its first take
  ASSERT_TRUE((*fresh)->take("198.51.100.0/24", milliseconds(10))->granted);
  EXPECT_EQ(rows(), 1u);
}

}  // namespace
}  // namespace pelmora::server
