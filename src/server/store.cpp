#include "server/store.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <tuple>

#include "base/text.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "result/memory_labels.hpp"
#include "server/keys.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

std::vector<std::string> splitFlags(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (auto& f : split(s, '\n')) out.push_back(f);
  return out;
}

std::string joinFlags(const std::vector<std::string>& flags) {
  std::string s;
  for (const auto& f : flags) s += (s.empty() ? "" : "\n") + f;
  return s;
}

// The scopes a result is counted in: all results of its test, those of its processor, of
// its disk, and of both. An empty model has no scope of its own (an empty filter means all).
std::vector<std::pair<std::string, std::string>> scopesOf(const ResultRow& r) {
  std::vector<std::pair<std::string, std::string>> out = {{"", ""}};
  if (!r.cpuModel.empty()) out.emplace_back(r.cpuModel, "");
  if (!r.diskModel.empty()) out.emplace_back("", r.diskModel);
  if (!r.cpuModel.empty() && !r.diskModel.empty()) out.emplace_back(r.cpuModel, r.diskModel);
  return out;
}

// The four scopes of each result, as scopesOf names them: the cpu and disk columns of a
// count row, and which results belong to it.
const char* const kScopes[][3] = {
    {"''", "''", "1 = 1"},
    {"cpu_model", "''", "cpu_model <> ''"},
    {"''", "disk_model", "disk_model <> ''"},
    {"cpu_model", "disk_model", "cpu_model <> '' AND disk_model <> ''"},
};

// Derives the columns added in version 4 from the rows stored before it: the memory of
// each run from its record, the bucket of each result, and the per-scope counts.
Status fillBucketsAndCounts(Conn& c) {
  auto runs = c.query("SELECT id, record FROM runs", {});
  if (!runs) return fail(runs.error());
  for (const auto& row : *runs) {
    result::Run run;
    if (!result::decodeJSON(cellText(row, 1), run)) continue;
    auto up = c.query("UPDATE runs SET memory = ? WHERE id = ?",
                      std::vector<Value>{memorySummary(run.Machine), cellText(row, 0)});
    if (!up) return fail(up.error());
  }
  auto results = c.query("SELECT run_id, position, value FROM results", {});
  if (!results) return fail(results.error());
  for (const auto& row : *results) {
    auto up = c.query("UPDATE results SET bucket = ? WHERE run_id = ? AND position = ?",
                      std::vector<Value>{bucketOf(cellReal(row, 2)), cellText(row, 0), cellInteger(row, 1)});
    if (!up) return fail(up.error());
  }
  for (const auto& k : kScopes) {
    std::string cpu = k[0], disk = k[1], where = k[2];
    std::string group = std::string(cpu == "''" ? "" : ", cpu_model") + (disk == "''" ? "" : ", disk_model");
    if (auto st = c.exec("INSERT INTO result_buckets (test, cpu, disk, bucket, n) SELECT test, " + cpu + ", " + disk +
                         ", bucket, COUNT(*) FROM results WHERE counted = 1 AND " + where + " GROUP BY test" + group +
                         ", bucket");
        !st)
      return st;
    if (auto st =
            c.exec("INSERT INTO result_scopes (test, cpu, disk, counted, disturbed) SELECT test, " + cpu + ", " + disk +
                   ", SUM(counted), SUM(disturbed) FROM results WHERE " + where + " GROUP BY test" + group);
        !st)
      return st;
  }
  return {};
}

// Derives the per-value counts of version 5 from the results stored before it.
Status fillValueCounts(Conn& c) {
  for (const auto& k : kScopes) {
    std::string cpu = k[0], disk = k[1], where = k[2];
    std::string group = std::string(cpu == "''" ? "" : ", cpu_model") + (disk == "''" ? "" : ", disk_model");
    if (auto st = c.exec("INSERT INTO result_values (test, cpu, disk, bucket, value, n) SELECT test, " + cpu + ", " +
                         disk + ", bucket, value, COUNT(*) FROM results WHERE counted = 1 AND " + where +
                         " GROUP BY test" + group + ", bucket, value");
        !st)
      return st;
  }
  return {};
}

// The most rows one INSERT carries: within every engine's limit on bound parameters.
constexpr std::size_t kRowsPerStatement = 64;

// One INSERT over many rows, kRowsPerStatement at a time. head is "INSERT INTO t (a, b)
// VALUES ", tail what follows the rows (an ON CONFLICT clause or nothing), values the
// rows' columns one row after the other.
Status insertRows(Conn& c, std::string_view head, std::string_view tail, std::size_t columns,
                  const std::vector<Value>& values) {
  std::string tuple = "(";
  for (std::size_t i = 0; i < columns; ++i) tuple += i == 0 ? "?" : ", ?";
  tuple += ")";
  const std::size_t rows = values.size() / columns;
  std::span<const Value> all(values);
  for (std::size_t at = 0; at < rows; at += kRowsPerStatement) {
    std::size_t n = std::min(kRowsPerStatement, rows - at);
    std::string sql(head);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) sql += ", ";
      sql += tuple;
    }
    sql += tail;
    if (auto done = c.query(sql, all.subspan(at * columns, n * columns)); !done) return fail(done.error());
  }
  return {};
}

// Runs fn inside one transaction on c: committed when fn succeeds, rolled back otherwise.
Status inTransaction(Conn& c, const std::function<Status(Conn&)>& fn) {
  if (auto st = c.exec("BEGIN"); !st) return st;
  auto st = fn(c);
  if (!st) {
    (void)c.exec("ROLLBACK");
    return st;
  }
  if (auto done = c.exec("COMMIT"); !done) {
    (void)c.exec("ROLLBACK");
    return done;
  }
  return {};
}

// The session lock held while migrating a PostgreSQL database (any fixed number that no
// other program on the database uses).
constexpr const char* kMigrationLock = "SELECT pg_advisory_lock(7165310220)";
constexpr const char* kMigrationUnlock = "SELECT pg_advisory_unlock(7165310220)";

// The database's clock in milliseconds since 1970, so that processes on several
// machines agree on a slot's age.
const std::string kNowMs = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";

constexpr const char* kPepperCheck = "key_pepper_check";

}  // namespace

// The runs table as the pages read it: each struct's columns beside its mapping.
template <>
struct RowOf<StoredRun> {
  static constexpr std::string_view kColumns = "id, received_at, status, flags, record";
  static StoredRun fromRow(const Row& r) {
    return {.id = cellText(r, 0),
            .receivedAt = cellText(r, 1),
            .status = cellText(r, 2),
            .record = cellText(r, 4),
            .flags = splitFlags(cellText(r, 3))};
  }
};

template <>
struct RowOf<RunSummary> {
  static constexpr std::string_view kColumns = "id, received_at, status, cpu_model, client_version";
  static RunSummary fromRow(const Row& r) {
    return {.id = cellText(r, 0),
            .receivedAt = cellText(r, 1),
            .status = cellText(r, 2),
            .cpuModel = cellText(r, 3),
            .clientVersion = cellText(r, 4)};
  }
};

template <>
struct RowOf<RecordedRun> {
  static constexpr std::string_view kColumns = "id, received_at, status, record";
  static RecordedRun fromRow(const Row& r) {
    return {.id = cellText(r, 0), .receivedAt = cellText(r, 1), .status = cellText(r, 2), .record = cellText(r, 3)};
  }
};

std::string memorySummary(const result::Machine& m) {
  std::string mem = result::RAMLabel(m.MemoryBytes);
  if (auto cfg = result::RAMConfig(m.Memory); !cfg.empty()) mem += " " + cfg;
  return mem;
}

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
  };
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
  bool pg = db_->engine() == "postgres";
  if (pg)
    if (auto st = w->exec(kMigrationLock); !st) return st;
  auto st = migrateLocked(*w);
  if (pg) (void)w->exec(kMigrationUnlock);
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
    auto st = inTransaction(conn, [&](Conn& c) -> Status {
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

Status Store::ping() {
  auto r = db_->reader();
  auto rows = r->query("SELECT 1", {});
  if (!rows) return fail(rows.error());
  return {};
}

Result<std::string> Store::keySalt() {
  {
    auto r = db_->reader();
    auto rows = r->query("SELECT value FROM settings WHERE name = ?", std::vector<Value>{std::string("key_salt")});
    if (!rows) return fail(rows.error());
    if (!rows->empty()) return cellText((*rows)[0], 0);
  }
  auto fresh = randomHex(32);
  if (!fresh) return fail(fresh.error());
  std::string salt;
  auto st = db_->transaction([&](Conn& c) -> Status {
    auto ins = c.query("INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
                       std::vector<Value>{std::string("key_salt"), *fresh});
    if (!ins) return fail(ins.error());
    auto rows = c.query("SELECT value FROM settings WHERE name = ?", std::vector<Value>{std::string("key_salt")});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail("key salt was not stored");
    salt = cellText((*rows)[0], 0);
    return {};
  });
  if (!st) return fail(st.error());
  return salt;
}

Status Store::usePepper(const KeySecrets& secrets) {
  std::string check = hashKey(secrets.pepper, "pelmora-server key pepper check");
  return db_->transaction([&](Conn& c) -> Status {
    // Of several processes starting together, one inserts the check value; the others
    // wait for its commit and then compare.
    auto first =
        c.query("INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING RETURNING name",
                std::vector<Value>{std::string(kPepperCheck), check});
    if (!first) return fail(first.error());
    if (first->empty()) {
      auto kept = c.query("SELECT value FROM settings WHERE name = ?", std::vector<Value>{std::string(kPepperCheck)});
      if (!kept) return fail(kept.error());
      if (kept->empty() || cellText((*kept)[0], 0) != check)
        return fail("the key pepper is not the one this database's account keys were hashed with");
      return {};
    }
    auto accounts = c.query("SELECT DISTINCT account FROM runs WHERE account IS NOT NULL", {});
    if (!accounts) return fail(accounts.error());
    for (const auto& row : *accounts) {
      auto old = cellText(row, 0);
      auto upd = c.query("UPDATE runs SET account = ? WHERE account = ?",
                         std::vector<Value>{hashKey(secrets.pepper, old), old});
      if (!upd) return fail(upd.error());
    }
    return {};
  });
}

void Store::noteWrite(bool ok) {
  std::lock_guard lock(healthMu_);
  lastWriteOk_ = ok;
  if (ok) lastWriteAt_ = std::chrono::steady_clock::now();
}

bool Store::writable() {
  using namespace std::chrono;
  std::lock_guard probing(probeMu_);
  auto now = steady_clock::now();
  {
    std::lock_guard lock(healthMu_);
    bool stale = now - lastWriteAt_ >= seconds(10);
    if ((lastWriteOk_ && !stale) || now - lastProbeAt_ < seconds(2)) return lastWriteOk_;
    lastProbeAt_ = now;
  }
  // About the size of a run record, so that a nearly full disk fails the probe as it
  // would fail a run.
  auto filler = randomHex(8192);
  Status st = filler ? db_->transaction([&](Conn& c) -> Status {
    auto up = c.query(
        "INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value",
        std::vector<Value>{std::string("health_probe"), *filler});
    if (!up) return fail(up.error());
    return {};
  })
                     : Status(fail(filler.error()));
  noteWrite(static_cast<bool>(st));
  return static_cast<bool>(st);
}

Result<SharedSlots::Taken> Store::take(const std::string& network, std::chrono::milliseconds interval) {
  using namespace std::chrono;
  auto c = db_->reader();  // any pooled connection: the statement stands alone
  {
    // Networks whose slot has passed are removed, at most once an interval per process.
    std::unique_lock lock(pruneMu_, std::try_to_lock);
    auto now = steady_clock::now();
    if (lock.owns_lock() && now - lastPrune_ >= interval) {
      lastPrune_ = now;
      static const std::string prune = "DELETE FROM rate_limits WHERE last_at < " + kNowMs + " - ?";
      auto pruned = c->query(prune, std::vector<Value>{int64_t{interval.count()}});
      if (!pruned) return fail(pruned.error());
    }
  }
  // The slot is taken when the network has none or its last is at least interval old;
  // prev is what the network held before (for the refusal's wait and for giveBack).
  static const std::string takeSlot =
      "WITH now AS (SELECT " + kNowMs +
      " AS ms), "
      "prev AS (SELECT last_at FROM rate_limits WHERE network = ?), "
      "ins AS (INSERT INTO rate_limits (network, last_at) SELECT CAST(? AS TEXT), ms FROM now "
      "ON CONFLICT (network) DO UPDATE SET last_at = excluded.last_at "
      "WHERE rate_limits.last_at <= excluded.last_at - ? RETURNING last_at) "
      "SELECT (SELECT last_at FROM ins), (SELECT last_at FROM prev), (SELECT ms FROM now)";
  auto rows = c->query(takeSlot, std::vector<Value>{network, network, int64_t{interval.count()}});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail("rate limit: no answer");
  const auto& r = (*rows)[0];
  Taken t;
  int64_t now = cellInteger(r, 2);
  if (r.size() > 0 && r[0]) {
    t.granted = true;
    t.stamp = cellInteger(r, 0);
    if (r.size() > 1 && r[1]) t.previous = cellInteger(r, 1);
  } else {
    // Without a previous row another process took the slot this very moment.
    int64_t last = r.size() > 1 && r[1] ? cellInteger(r, 1) : now;
    t.retryAfter = milliseconds(std::max<int64_t>(0, last + interval.count() - now));
  }
  return t;
}

Status Store::giveBack(const std::string& network, int64_t stamp, std::optional<int64_t> previous) {
  auto c = db_->reader();
  auto done = previous ? c->query("UPDATE rate_limits SET last_at = ? WHERE network = ? AND last_at = ?",
                                  std::vector<Value>{*previous, network, stamp})
                       : c->query("DELETE FROM rate_limits WHERE network = ? AND last_at = ?",
                                  std::vector<Value>{network, stamp});
  if (!done) return fail(done.error());
  return {};
}

Result<std::chrono::milliseconds> Store::attemptWait(const std::string& network, int limit,
                                                     std::chrono::milliseconds window) {
  static const std::string sql =
      "SELECT since + ? - " + kNowMs + " FROM key_attempts WHERE network = ? AND failures >= ?";
  auto c = db_->reader();
  auto rows = c->query(sql, std::vector<Value>{int64_t{window.count()}, network, int64_t{limit}});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::max<int64_t>(0, cellInteger((*rows)[0], 0)));
}

Status Store::attemptFailed(const std::string& network, std::chrono::milliseconds window) {
  auto c = db_->reader();
  {
    // Windows that have passed are removed, at most once a window per process.
    std::unique_lock lock(pruneMu_, std::try_to_lock);
    auto now = std::chrono::steady_clock::now();
    if (lock.owns_lock() && now - lastAttemptPrune_ >= window) {
      lastAttemptPrune_ = now;
      static const std::string prune = "DELETE FROM key_attempts WHERE since < " + kNowMs + " - ?";
      if (auto pruned = c->query(prune, std::vector<Value>{int64_t{window.count()}}); !pruned)
        return fail(pruned.error());
    }
  }
  // A failure after the window has passed begins a new one.
  static const std::string count =
      "INSERT INTO key_attempts (network, since, failures) VALUES (?, " + kNowMs +
      ", 1) "
      "ON CONFLICT (network) DO UPDATE SET "
      "failures = CASE WHEN key_attempts.since <= excluded.since - ? THEN 1 ELSE key_attempts.failures + 1 END, "
      "since = CASE WHEN key_attempts.since <= excluded.since - ? THEN excluded.since ELSE key_attempts.since END";
  auto done = c->query(count, std::vector<Value>{network, int64_t{window.count()}, int64_t{window.count()}});
  if (!done) return fail(done.error());
  return {};
}

Status Store::storeRuns(Conn& c, std::span<const NewRun* const> runs) {
  std::vector<Value> runRows, resultRows;
  for (const NewRun* run : runs) {
    Value account = run->account ? Value(*run->account) : Value(std::monostate{});
    runRows.insert(runRows.end(), {run->id, run->receivedAt, account, run->status, joinFlags(run->flags),
                                   run->clientVersion, run->cpuModel, run->memory, run->startedAt, run->record});
    for (std::size_t i = 0; i < run->results.size(); ++i) {
      const auto& r = run->results[i];
      int64_t counted = run->status == "ok" && !r.disturbed ? 1 : 0;
      resultRows.insert(resultRows.end(), {run->id, static_cast<int64_t>(i), r.test, r.value, counted, r.cpuModel,
                                           r.diskModel, bucketOf(r.value), int64_t{r.disturbed ? 1 : 0}});
    }
  }
  Status st = insertRows(c,
                         "INSERT INTO runs (id, received_at, account, status, flags, client_version, cpu_model, "
                         "memory, started_at, record) VALUES ",
                         "", 10, runRows);
  if (st)
    st = insertRows(c,
                    "INSERT INTO results (run_id, position, test, value, counted, cpu_model, disk_model, bucket, "
                    "disturbed) VALUES ",
                    "", 9, resultRows);
  if (st) st = addToCounts(c, runs);
  return st;
}

Status Store::addToCounts(Conn& c, std::span<const NewRun* const> runs) {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::pair<int64_t, int64_t>> scopes;  // compared, disturbed
  std::map<std::tuple<std::string, std::string, std::string, int64_t>, int64_t> buckets;
  std::map<std::tuple<std::string, std::string, std::string, int64_t, double>, int64_t> values;
  for (const auto* run : runs) {
    for (const auto& r : run->results) {
      bool compared = run->status == "ok" && !r.disturbed;
      if (!compared && !r.disturbed) continue;
      for (const auto& [cpu, disk] : scopesOf(r)) {
        auto& s = scopes[{r.test, cpu, disk}];
        (compared ? s.first : s.second) += 1;
        if (!compared) continue;
        int64_t b = bucketOf(r.value);
        buckets[{r.test, cpu, disk, b}] += 1;
        values[{r.test, cpu, disk, b, r.value}] += 1;
      }
    }
  }
  std::vector<Value> rows;
  for (const auto& [k, v] : scopes)
    rows.insert(rows.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), v.first, v.second});
  if (auto st = insertRows(c, "INSERT INTO result_scopes (test, cpu, disk, counted, disturbed) VALUES ",
                           " ON CONFLICT (test, cpu, disk) DO UPDATE SET counted = result_scopes.counted + "
                           "excluded.counted, disturbed = result_scopes.disturbed + excluded.disturbed",
                           5, rows);
      !st)
    return st;
  rows.clear();
  for (const auto& [k, n] : buckets)
    rows.insert(rows.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), n});
  if (auto st =
          insertRows(c, "INSERT INTO result_buckets (test, cpu, disk, bucket, n) VALUES ",
                     " ON CONFLICT (test, cpu, disk, bucket) DO UPDATE SET n = result_buckets.n + excluded.n", 5, rows);
      !st)
    return st;
  rows.clear();
  for (const auto& [k, n] : values)
    rows.insert(rows.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), std::get<4>(k), n});
  return insertRows(c, "INSERT INTO result_values (test, cpu, disk, bucket, value, n) VALUES ",
                    " ON CONFLICT (test, cpu, disk, bucket, value) DO UPDATE SET n = result_values.n + excluded.n", 6,
                    rows);
}

Status Store::insertRuns(std::span<const NewRun> runs) {
  std::vector<const NewRun*> all;
  all.reserve(runs.size());
  for (const auto& r : runs) all.push_back(&r);
  return db_->transaction([&](Conn& c) -> Status { return storeRuns(c, all); });
}

Status Store::insertRun(const NewRun& run) {
  Pending me{&run};
  std::unique_lock lock(groupMu_);
  waiting_.push_back(&me);
  // One caller at a time writes: it takes every run waiting at that moment, while the
  // others wait for it, so a burst of runs shares one commit.
  while (!me.done) {
    if (writing_) {
      groupDone_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Pending*> group;
    group.swap(waiting_);
    lock.unlock();
    std::vector<const NewRun*> runs;
    for (auto* p : group) runs.push_back(p->run);
    auto st = db_->transaction([&](Conn& c) -> Status { return storeRuns(c, runs); });
    bool anyStored = static_cast<bool>(st);
    if (st) {
      for (auto* p : group) p->result = {};
    } else {
      // One bad run must not take the others down: each alone, in its own transaction.
      for (auto* p : group) {
        const NewRun* single[] = {p->run};
        p->result = db_->transaction([&](Conn& c) -> Status { return storeRuns(c, single); });
        anyStored = anyStored || static_cast<bool>(p->result);
      }
    }
    noteWrite(anyStored);
    lock.lock();
    for (auto* p : group) p->done = true;
    writing_ = false;
    groupDone_.notify_all();
  }
  return me.result;
}

Result<std::optional<StoredRun>> Store::run(const std::string& id) {
  auto r = db_->reader();
  auto rows = r->query(selectOf<StoredRun>("FROM runs WHERE id = ?"), std::vector<Value>{id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<StoredRun>();
  return std::optional<StoredRun>(RowOf<StoredRun>::fromRow((*rows)[0]));
}

Result<std::vector<RunSummary>> Store::runsOfAccount(const std::string& account, int limit) {
  auto r = db_->reader();
  auto rows = r->query(selectOf<RunSummary>("FROM runs WHERE account = ? ORDER BY received_at DESC, id LIMIT ?"),
                       std::vector<Value>{account, int64_t{limit}});
  if (!rows) return fail(rows.error());
  return fromRows<RunSummary>(*rows);
}

Result<std::vector<RunSummary>> Store::recentRuns(int limit) {
  auto r = db_->reader();
  auto rows = r->query(selectOf<RunSummary>("FROM runs ORDER BY received_at DESC, id LIMIT ?"),
                       std::vector<Value>{int64_t{limit}});
  if (!rows) return fail(rows.error());
  return fromRows<RunSummary>(*rows);
}

Result<std::vector<RecordedRun>> Store::recordsOfAccount(const std::string& account, int limit) {
  auto r = db_->reader();
  auto rows = r->query(selectOf<RecordedRun>("FROM runs WHERE account = ? ORDER BY received_at DESC, id LIMIT ?"),
                       std::vector<Value>{account, int64_t{limit}});
  if (!rows) return fail(rows.error());
  return fromRows<RecordedRun>(*rows);
}

Result<std::vector<std::string>> Store::models(const std::string& test, ModelKind kind, int limit) {
  // Two fixed statements: a column name is never taken from outside. Both read the
  // per-scope counts, whose size grows with the models, not with the runs.
  static const std::string byCpu =
      "SELECT cpu FROM result_scopes WHERE test = ? AND disk = '' AND cpu <> '' AND counted > 0 ORDER BY cpu LIMIT ?";
  static const std::string byDisk =
      "SELECT disk FROM result_scopes WHERE test = ? AND cpu = '' AND disk <> '' AND counted > 0 ORDER BY disk "
      "LIMIT ?";
  auto r = db_->reader();
  auto rows = r->query(kind == ModelKind::Processor ? byCpu : byDisk, std::vector<Value>{test, int64_t{limit}});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(cellText(row, 0));
  return out;
}

}  // namespace pelmora::server
