#include "server/store.hpp"

#include <charconv>

#include "base/text.hpp"
#include "server/keys.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

// Text of an answer cell, empty for NULL.
std::string cell(const Row& r, std::size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); }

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

std::vector<RunSummary> summaries(const Rows& rows) {
  std::vector<RunSummary> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({cell(r, 0), cell(r, 1), cell(r, 2), cell(r, 3), cell(r, 4)});
  return out;
}

std::vector<std::string> column(const Rows& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(cell(r, 0));
  return out;
}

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
  {
    auto w = db_->writer();
    if (auto st = w->exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                          "applied_at TEXT NOT NULL)");
        !st)
      return st;
  }
  auto have = schemaVersion();
  if (!have) return fail(have.error());
  for (const auto& m : Migrations()) {
    if (m.version <= *have) continue;
    auto st = db_->transaction([&](Conn& c) -> Status {
      // A second server starting at the same moment finds the version taken and stops
      // here instead of applying the change twice.
      auto seen =
          c.query("SELECT version FROM schema_migrations WHERE version = ?", std::vector<Value>{int64_t{m.version}});
      if (!seen) return fail(seen.error());
      if (!seen->empty()) return {};
      for (const auto& sql : m.statements)
        if (auto done = c.exec(sql); !done) return done;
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
  std::string v = rows->empty() ? "" : cell((*rows)[0], 0);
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
    if (!rows->empty()) return cell((*rows)[0], 0);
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
    salt = cell((*rows)[0], 0);
    return {};
  });
  if (!st) return fail(st.error());
  return salt;
}

Status Store::insertOne(Conn& c, const NewRun& run) {
  Value account = run.account ? Value(*run.account) : Value(std::monostate{});
  auto ins = c.query(
      "INSERT INTO runs (id, received_at, account, status, flags, client_version, cpu_model, started_at, record) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      std::vector<Value>{run.id, run.receivedAt, account, run.status, joinFlags(run.flags), run.clientVersion,
                         run.cpuModel, run.startedAt, run.record});
  if (!ins) return fail(ins.error());
  int64_t counted = run.status == "ok" ? 1 : 0;
  for (std::size_t i = 0; i < run.results.size(); ++i) {
    const auto& r = run.results[i];
    auto res = c.query(
        "INSERT INTO results (run_id, position, test, value, counted, cpu_model, disk_model) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        std::vector<Value>{run.id, static_cast<int64_t>(i), r.test, r.value, counted, r.cpuModel, r.diskModel});
    if (!res) return fail(res.error());
  }
  return {};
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
    auto st = db_->transaction([&](Conn& c) -> Status {
      for (auto* p : group)
        if (auto one = insertOne(c, *p->run); !one) return one;
      return {};
    });
    if (st) {
      for (auto* p : group) p->result = {};
    } else {
      // One bad run must not take the others down: each alone, in its own transaction.
      for (auto* p : group) p->result = db_->transaction([&](Conn& c) { return insertOne(c, *p->run); });
    }
    lock.lock();
    for (auto* p : group) p->done = true;
    writing_ = false;
    groupDone_.notify_all();
  }
  return me.result;
}

Result<std::optional<StoredRun>> Store::run(const std::string& id) {
  auto r = db_->reader();
  auto rows = r->query("SELECT id, received_at, status, flags, record FROM runs WHERE id = ?", std::vector<Value>{id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<StoredRun>();
  const auto& row = (*rows)[0];
  return std::optional<StoredRun>(
      StoredRun{cell(row, 0), cell(row, 1), cell(row, 2), cell(row, 4), splitFlags(cell(row, 3))});
}

Result<std::vector<RunSummary>> Store::runsOfAccount(const std::string& account, int limit) {
  auto r = db_->reader();
  auto rows = r->query(
      "SELECT id, received_at, status, cpu_model, client_version FROM runs WHERE account = ? "
      "ORDER BY received_at DESC, id LIMIT ?",
      std::vector<Value>{account, int64_t{limit}});
  if (!rows) return fail(rows.error());
  return summaries(*rows);
}

Result<std::vector<RunSummary>> Store::recentRuns(int limit) {
  auto r = db_->reader();
  auto rows = r->query(
      "SELECT id, received_at, status, cpu_model, client_version FROM runs ORDER BY received_at DESC, id LIMIT ?",
      std::vector<Value>{int64_t{limit}});
  if (!rows) return fail(rows.error());
  return summaries(*rows);
}

Result<std::vector<Point>> Store::distribution(const std::string& test, const std::string& cpuModel,
                                               const std::string& diskModel, int limit) {
  auto r = db_->reader();
  auto rows = r->query(
      "SELECT run_id, value FROM results WHERE test = ? AND counted = 1 "
      "AND (? = '' OR cpu_model = ?) AND (? = '' OR disk_model = ?) ORDER BY value, run_id LIMIT ?",
      std::vector<Value>{test, cpuModel, cpuModel, diskModel, diskModel, int64_t{limit}});
  if (!rows) return fail(rows.error());
  std::vector<Point> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string v = cell(row, 1);
    double d = 0;
    std::from_chars(v.data(), v.data() + v.size(), d);
    out.push_back({cell(row, 0), d});
  }
  return out;
}

Result<std::vector<std::string>> Store::models(const std::string& test, ModelKind kind, int limit) {
  // Two fixed statements: a column name is never taken from outside.
  static const std::string byCpu =
      "SELECT DISTINCT cpu_model FROM results WHERE test = ? AND counted = 1 AND cpu_model <> '' "
      "ORDER BY cpu_model LIMIT ?";
  static const std::string byDisk =
      "SELECT DISTINCT disk_model FROM results WHERE test = ? AND counted = 1 AND disk_model <> '' "
      "ORDER BY disk_model LIMIT ?";
  auto r = db_->reader();
  auto rows = r->query(kind == ModelKind::Processor ? byCpu : byDisk, std::vector<Value>{test, int64_t{limit}});
  if (!rows) return fail(rows.error());
  return column(*rows);
}

}  // namespace pelmora::server
