// The SQLite engine: one file in WAL mode, so that readers never wait for the writer.
#include <sqlite3.h>

#include <map>

#include "base/text.hpp"
#include "server/store/db.hpp"

namespace pelmora::server {

namespace {

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Result<Rows> query(const std::string& sql, std::span<const Value> params) override {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                             nullptr) != SQLITE_OK)
        return fail(error("prepare"));
      it = stmts_.emplace(sql, stmt).first;
    }
    sqlite3_stmt* stmt = it->second;
    // Leaves the statement ready for its next use on every way out.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
      return fail(
          format("sqlite: statement wants %d parameters, got %zu", sqlite3_bind_parameter_count(stmt), params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
              return sqlite3_bind_null(stmt, idx);
            else if constexpr (std::is_same_v<T, int64_t>)
              return sqlite3_bind_int64(stmt, idx, v);
            else if constexpr (std::is_same_v<T, double>)
              return sqlite3_bind_double(stmt, idx, v);
            else
              return sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
          },
          params[i]);
      if (rc != SQLITE_OK) return fail(error("bind"));
    }
    Rows rows;
    for (;;) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(error("step"));
      int n = sqlite3_column_count(stmt);
      Row row(static_cast<std::size_t>(n));
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
        if (sqlite3_column_type(stmt, c) == SQLITE_FLOAT) {
          // Floats come back in their shortest round-trip form, as PostgreSQL gives them.
          row[static_cast<std::size_t>(c)] = shortestG(sqlite3_column_double(stmt, c));
          continue;
        }
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row[static_cast<std::size_t>(c)] = std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Status exec(const std::string& sql) override {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : sqlite3_errmsg(db_);
      sqlite3_free(msg);
      return fail("sqlite: " + text);
    }
    return {};
  }

 private:
  Error error(const char* what) const { return Error(format("sqlite %s: %s", what, sqlite3_errmsg(db_))); }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> stmts_;
};

// SQLite's own count of the memory it holds takes one mutex that every connection's
// every allocation waits on; with readers on many threads that wait outweighed the
// queries. Nothing here reads the count. It has to be turned off before the library
// starts, so before the first connection.
void configureOnce() {
  static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)done;
}

}  // namespace

Result<std::unique_ptr<Conn>> openSQLite(const std::string& path, bool write) {
  configureOnce();
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (write ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  auto conn = std::make_unique<SQLiteConn>(raw);  // closes raw on every way out
  if (rc != SQLITE_OK)
    return fail(format("open database %s: %s", quote(path).c_str(), raw ? sqlite3_errmsg(raw) : "out of memory"));
  // WAL: readers go on while a run is written. synchronous=FULL: a run is on disk before
  // the service answers 201, so a power cut cannot take back an accepted run.
  // Each connection maps the file and keeps a 32 MiB page cache, so page views are
  // served from memory instead of a read call per page.
  const char* setup = write ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
                              "PRAGMA busy_timeout=2000; PRAGMA cache_size=-32768; PRAGMA mmap_size=268435456;"
                            : "PRAGMA busy_timeout=2000; PRAGMA foreign_keys=ON; PRAGMA cache_size=-32768; "
                              "PRAGMA mmap_size=268435456;";
  if (auto st = conn->exec(setup); !st) return fail(wrap(format("open database %s", quote(path).c_str()), st.error()));
  if (write) {
    auto mode = conn->query("PRAGMA journal_mode", {});
    if (!mode || mode->empty() || !(*mode)[0][0] || toLower(*(*mode)[0][0]) != "wal")
      return fail(format("open database %s: the file system does not support WAL mode", quote(path).c_str()));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

Status copySQLite(const std::string& from, const std::string& to) {
  configureOnce();
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  // Both handles are closed on every way out.
  struct Close {
    sqlite3*& a;
    sqlite3*& b;
    ~Close() {
      sqlite3_close_v2(a);
      sqlite3_close_v2(b);
    }
  } closing{src, dst};
  if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return fail(format("open %s: %s", quote(from).c_str(), src ? sqlite3_errmsg(src) : "out of memory"));
  if (sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return fail(format("open %s: %s", quote(to).c_str(), dst ? sqlite3_errmsg(dst) : "out of memory"));
  sqlite3_busy_timeout(src, 10000);
  sqlite3_busy_timeout(dst, 10000);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) return fail(format("copy %s to %s: %s", quote(from).c_str(), quote(to).c_str(), sqlite3_errmsg(dst)));
  // All pages in one step: the copy is one snapshot of the source, the pages still in
  // its write-ahead log included, however many runs arrive meanwhile.
  int rc = SQLITE_OK;
  for (int tries = 0; tries < 100; ++tries) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(100);
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE)
    return fail(format("copy %s to %s: %s", quote(from).c_str(), quote(to).c_str(), sqlite3_errstr(rc)));
  return {};
}

}  // namespace pelmora::server
