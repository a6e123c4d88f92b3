/*
 * Hands out database connections and runs work in transactions on them, for SQLite and PostgreSQL
 * alike. Open fills the pools, take lends a connection or gives up after a wait, and giveBack
 * returns it and wakes the waiters. The pools are guarded by mu_, while owned_ keeps the
 * connections alive and the pools hold bare pointers. The cell helpers turn text cells into
 * values.
 */
#include "server/store/db.hpp"

#include <charconv>

#include "base/text.hpp"

namespace pelmora::server {

// NULL and a column past the end both read as empty text, so a caller cannot tell them from a
// stored empty string.
std::string cellText(const Row& r, std::size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); }

// NULL, a missing column or text that does not start with a number gives 0.
int64_t cellInteger(const Row& r, std::size_t i) {
  int64_t n = 0;
  if (i < r.size() && r[i]) std::from_chars(r[i]->data(), r[i]->data() + r[i]->size(), n);
  return n;
}

double cellReal(const Row& r, std::size_t i) {
  double d = 0;
  if (i < r.size() && r[i]) std::from_chars(r[i]->data(), r[i]->data() + r[i]->size(), d);
  return d;
}

bool isPostgresAddress(std::string_view address) {
  return startsWith(address, "postgres://") || startsWith(address, "postgresql://");
}

// Turns "a = ? AND b = '?'" into "a = $1 AND b = '?'": marks inside quotes are left alone. A
// doubled quote closes and reopens the quoted part, so it needs no case of its own. Comments in
// the SQL are not recognised.
std::string numberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quoteChar = 0;
  for (char c : sql) {
    if (quoteChar) {
      if (c == quoteChar) quoteChar = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quoteChar = c;
      out += c;
    } else if (c == '?') {
      out += '$' + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view engineName(Engine e) { return e == Engine::PostgreSQL ? "postgres" : "sqlite"; }

Result<std::unique_ptr<Db>> Db::Open(const std::string& address, int readers) {
  std::unique_ptr<Db> db(new Db());
  if (readers < 1) readers = 1;
  if (isPostgresAddress(address)) {
    db->engine_ = Engine::PostgreSQL;
    // One pool: the server orders concurrent writers itself.
    for (int i = 0; i < readers + 2; ++i) {
      auto c = openPostgres(address);
      if (!c) return fail(c.error());
      if (i == 0)
        db->writers_.push_back(c->get());
      else if (i == 1)
        db->prober_ = c->get();
      else
        db->readers_.push_back(c->get());
      db->owned_.push_back(std::move(*c));
    }
  } else {
    db->engine_ = Engine::SQLite;
    // The write connection first: it creates the file and switches it to WAL mode.
    auto w = openSQLite(address, true);
    if (!w) return fail(w.error());
    db->writers_.push_back(w->get());
    db->owned_.push_back(std::move(*w));
    // One more than readers, because the first connection becomes the prober and stays out of the
    // pool.
    for (int i = 0; i < readers + 1; ++i) {
      auto c = openSQLite(address, false);
      if (!c) return fail(c.error());
      if (i == 0)
        db->prober_ = c->get();
      else
        db->readers_.push_back(c->get());
      db->owned_.push_back(std::move(*c));
    }
  }
  return db;
}

Db::Lease Db::take(bool write) {
  std::unique_lock lock(mu_);
  auto& pool = write ? writers_ : readers_;
  if (pool.empty()) ++waits_;
  // On a timeout the lease holds busy_ in place of a pooled connection, so the caller still gets a
  // lease.
  if (!freed_.wait_for(lock, kPoolWait, [&] { return !pool.empty(); })) return Lease(this, &busy_, write);
  Conn* c = pool.back();
  pool.pop_back();
  return Lease(this, c, write);
}

void Db::giveBack(Conn* c, bool write) {
  {
    std::lock_guard lock(mu_);
    (write ? writers_ : readers_).push_back(c);
  }
  // Readers and writers wait on the same condition, so all are woken: a single wake-up could reach
  // a waiter for the other pool and be lost.
  freed_.notify_all();
}

// Commits only when fn succeeds. After a failure the rollback's own result is dropped, so the
// caller sees the first error and the connection is not left inside the transaction.
Status Db::within(Conn& c, const std::string& begin, const std::function<Status(Conn&)>& fn) {
  if (auto st = c.exec(begin); !st) return st;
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

// For a caller that already holds a connection; the form below takes the writer itself and keeps
// it until fn is done.
Status Db::transaction(Conn& c, const std::function<Status(Conn&)>& fn) { return within(c, "BEGIN", fn); }

Status Db::transaction(const std::function<Status(Conn&)>& fn) {
  auto c = writer();
  return within(*c, "BEGIN", fn);
}

// Several queries in fn see one state of the data. PostgreSQL needs REPEATABLE READ for that, as
// its default level takes a new snapshot for each statement; in SQLite a plain BEGIN is enough,
// with the state fixed at the first read.
Status Db::snapshot(const std::function<Status(Conn&)>& fn) {
  auto c = reader();
  return within(*c, engine_ == Engine::PostgreSQL ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN", fn);
}

}  // namespace pelmora::server
