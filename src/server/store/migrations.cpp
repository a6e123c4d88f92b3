#include <charconv>
#include <chrono>

#include "base/text.hpp"
#include "server/store/counts.hpp"
#include "server/store/store.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

// The session lock held while migrating a PostgreSQL database (any fixed number that no
// other program on the database uses).
constexpr const char* kMigrationLock = "SELECT pg_advisory_lock(7165310220)";
constexpr const char* kMigrationUnlock = "SELECT pg_advisory_unlock(7165310220)";

}  // namespace

// Types common to both engines: TEXT, INTEGER, BIGINT and DOUBLE PRECISION.
std::span<const Migration> Migrations() {
  static const std::vector<Migration> list = {
      {1,
       {
           "CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
           "CREATE TABLE runs ("
           " id TEXT PRIMARY KEY,"
           " received_at TEXT NOT NULL,"
           " account TEXT,"
           " status TEXT NOT NULL,"
           " flags TEXT NOT NULL,"
           " client_version TEXT NOT NULL,"
           " cpu_model TEXT NOT NULL,"
           " started_at TEXT NOT NULL,"
           " record TEXT NOT NULL)",
           "CREATE INDEX runs_by_account ON runs (account, received_at)",
           "CREATE INDEX runs_by_time ON runs (received_at)",
           "CREATE TABLE results ("
           " run_id TEXT NOT NULL REFERENCES runs (id),"
           " position INTEGER NOT NULL,"
           " test TEXT NOT NULL,"
           " value DOUBLE PRECISION NOT NULL,"
           " counted INTEGER NOT NULL,"
           " cpu_model TEXT NOT NULL,"
           " disk_model TEXT NOT NULL,"
           " PRIMARY KEY (run_id, position))",
           "CREATE INDEX results_by_test ON results (test, counted, value)",
       }},
      // The comparison pages read only the index: no row lookup per stored value.
      {2,
       {
           "DROP INDEX results_by_test",
           "CREATE INDEX results_by_test ON results (test, counted, value, run_id, cpu_model, disk_model)",
       }},
      // What every process on a PostgreSQL database counts together (milliseconds since
      // 1970 on the database's clock): the rate limit's last accepted run per network,
      // and the wrong account keys per network in the current window.
      {3,
       {
           "CREATE TABLE rate_limits (network TEXT PRIMARY KEY, last_at BIGINT NOT NULL)",
           "CREATE TABLE key_attempts (network TEXT PRIMARY KEY, since BIGINT NOT NULL, failures INTEGER NOT NULL)",
       }},
      // Comparisons from bucket counts kept as runs arrive: results_by_test made a page
      // read every stored value of its test. A result with warnings is not compared.
      {4,
       {
           "ALTER TABLE runs ADD COLUMN memory TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE results ADD COLUMN bucket BIGINT NOT NULL DEFAULT 0",
           "ALTER TABLE results ADD COLUMN disturbed INTEGER NOT NULL DEFAULT 0",
           "DROP INDEX results_by_test",
           "CREATE INDEX results_in_buckets ON results (test, bucket, value) WHERE counted = 1",
           "CREATE INDEX results_in_buckets_by_cpu ON results (test, cpu_model, bucket, value) WHERE counted = 1",
           "CREATE INDEX results_in_buckets_by_disk ON results (test, disk_model, bucket, value) WHERE counted = 1",
           "CREATE TABLE result_scopes ("
           " test TEXT NOT NULL, cpu TEXT NOT NULL, disk TEXT NOT NULL,"
           " counted BIGINT NOT NULL, disturbed BIGINT NOT NULL,"
           " PRIMARY KEY (test, cpu, disk))",
           "CREATE INDEX result_scopes_by_disk ON result_scopes (test, disk, cpu)",
           "CREATE TABLE result_buckets ("
           " test TEXT NOT NULL, cpu TEXT NOT NULL, disk TEXT NOT NULL, bucket BIGINT NOT NULL, n BIGINT NOT NULL,"
           " PRIMARY KEY (test, cpu, disk, bucket))",
       },
       fillBucketsAndCounts},
      // Exact counts of each value inside each bucket: a position, a standing or a list
      // inside a crowded bucket (many runs of one machine within 0.4 %) then costs no
      // more than in a sparse one.
      {5,
       {
           "CREATE TABLE result_values ("
           " test TEXT NOT NULL, cpu TEXT NOT NULL, disk TEXT NOT NULL, bucket BIGINT NOT NULL,"
           " value DOUBLE PRECISION NOT NULL, n BIGINT NOT NULL,"
           " PRIMARY KEY (test, cpu, disk, bucket, value))",
       },
       fillValueCounts},
      // A noisy result is left out alone, and the rest of its run compared; a record
      // sent twice is found by its digest; a run can be hidden, claimed by its sender
      // (a token kept as its hash only) and deleted, after which its address says so.
      {6,
       {
           "ALTER TABLE runs ADD COLUMN digest TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE runs ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
           "CREATE INDEX runs_by_digest ON runs (digest, received_at)",
           "ALTER TABLE results ADD COLUMN noisy INTEGER NOT NULL DEFAULT 0",
           "ALTER TABLE result_scopes ADD COLUMN noisy BIGINT NOT NULL DEFAULT 0",
           "CREATE TABLE claims (token_hash TEXT PRIMARY KEY, run_id TEXT NOT NULL REFERENCES runs (id))",
           "CREATE INDEX claims_by_run ON claims (run_id)",
           "CREATE TABLE deleted_runs (id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL)",
       },
       fillNoisy},
      // The claim tokens of deleted runs, so that their page says the run is gone.
      {7,
       {
           "CREATE TABLE deleted_claims (token_hash TEXT PRIMARY KEY, run_id TEXT NOT NULL)",
       }},
      // What a result keeps of its machine, so that the runs that did better than a low
      // figure can be told apart from it; and graphics results compared by their device
      // rather than by the system disk.
      {8,
       {
           "ALTER TABLE results ADD COLUMN traits TEXT NOT NULL DEFAULT ''",
       },
       fillTraitsAndDevices},
      // The lists of a processor-and-disk scope read an index of their own, as the other
      // scopes do, instead of every result of the processor.
      {9,
       {
           "CREATE INDEX results_in_buckets_by_cpu_disk ON results (test, cpu_model, disk_model, bucket, value) "
           "WHERE counted = 1",
       }},
      // Counts of each group of neighbouring buckets: a standing reads a scope's few group
      // counts and the buckets of the groups it needs rather than every bucket.
      {10,
       {
           "CREATE TABLE result_groups ("
           " test TEXT NOT NULL, cpu TEXT NOT NULL, disk TEXT NOT NULL, grp BIGINT NOT NULL, n BIGINT NOT NULL,"
           " PRIMARY KEY (test, cpu, disk, grp))",
           "INSERT INTO result_groups (test, cpu, disk, grp, n) SELECT test, cpu, disk, bucket >> 4, SUM(n) "
           "FROM result_buckets WHERE n > 0 GROUP BY test, cpu, disk, bucket >> 4",
       }},
  };
  static_assert(kGroupShift == 4, "version 10 fills the group counts with this shift");
  return list;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& address, int readers) {
  auto db = Db::Open(address, readers);
  if (!db) return fail(db.error());
  std::unique_ptr<Store> s(new Store(std::move(*db)));
  if (auto st = s->migrate(); !st) return fail(wrap("migrate database", st.error()));
  return s;
}

Status Store::migrate() {
  auto w = db_->writer();
  // Processes starting together on one PostgreSQL database take turns: the first
  // applies what is missing, the others then find it applied. The lock belongs to the
  // session, so a process that dies holding it lets it go.
  bool pg = db_->engine() == Engine::PostgreSQL;
  // Waiting for another process's migration, or filling a large database, takes as long
  // as it takes.
  if (pg)
    if (auto st = w->exec(std::string("SET statement_timeout = 0; SET lock_timeout = 0; ") + kMigrationLock); !st)
      return st;
  auto st = migrateLocked(*w);
  if (pg) (void)w->exec(std::string(kMigrationUnlock) + "; " + kPostgresTimeouts);
  return st;
}

Status Store::migrateLocked(Conn& conn) {
  if (auto st = conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                          "applied_at TEXT NOT NULL)");
      !st)
    return st;
  // A database a newer version has migrated holds counts this one would not keep up to
  // date: refused, rather than served wrongly.
  auto newest = conn.query("SELECT MAX(version) FROM schema_migrations", {});
  if (!newest) return fail(newest.error());
  const int known = Migrations().back().version;
  if (!newest->empty() && cellInteger((*newest)[0], 0) > known)
    return fail(format("the database is at schema version %lld, newer than this server's %d",
                       static_cast<long long>(cellInteger((*newest)[0], 0)), known));
  for (const auto& m : Migrations()) {
    auto st = Db::transaction(conn, [&](Conn& c) -> Status {
      auto seen =
          c.query("SELECT version FROM schema_migrations WHERE version = ?", std::vector<Value>{int64_t{m.version}});
      if (!seen) return fail(seen.error());
      if (!seen->empty()) return {};
      for (const auto& sql : m.statements)
        if (auto done = c.exec(sql); !done) return done;
      if (m.fill)
        if (auto done = m.fill(c); !done) return done;
      auto rec = c.query("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                         std::vector<Value>{int64_t{m.version}, timeText(std::chrono::system_clock::now(), false)});
      if (!rec) return fail(rec.error());
      return {};
    });
    if (!st) return fail(wrap(format("version %d", m.version), st.error()));
  }
  return {};
}

Result<int> Store::schemaVersion() {
  auto r = db_->reader();
  auto rows = r->query("SELECT MAX(version) FROM schema_migrations", {});
  if (!rows) return fail(rows.error());
  std::string v = rows->empty() ? "" : cellText((*rows)[0], 0);
  int n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

}  // namespace pelmora::server
