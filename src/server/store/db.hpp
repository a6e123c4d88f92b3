// A small database seam with two engines behind it: SQLite (a file in WAL mode) and
// PostgreSQL (libpq). Every statement is prepared once per connection and run with bound
// parameters; statements are written with "?" placeholders, which the PostgreSQL engine
// numbers ($1, $2, ...) before preparing.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace pelmora::server {

// A bound parameter: NULL, an integer, a float or a text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// One answer row: each column as text, or nothing for NULL.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

enum class Engine { SQLite, PostgreSQL };
// The engine's name in the health answer and the log: "sqlite" or "postgres".
std::string_view engineName(Engine e);

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one parameterised statement (prepared on first use on this connection).
  virtual Result<Rows> query(const std::string& sql, std::span<const Value> params) = 0;
  // Runs fixed statement text without parameters (transactions, schema changes).
  virtual Status exec(const std::string& sql) = 0;
};

// The longest a statement waits for a pooled connection; after it the statement fails,
// and the request gets a 503 with a wait to retry after.
inline constexpr std::chrono::milliseconds kPoolWait{2000};

// How long a PostgreSQL statement may run and wait for a lock; a migration lifts them
// for its own session and sets them again after.
inline constexpr const char* kPostgresTimeouts = "SET statement_timeout = '10s'; SET lock_timeout = '2s'";

// A fixed set of open connections handed out one at a time. Writers queue for the one
// write connection, so SQLite never answers "busy" to a writer.
class Db {
 public:
  class Lease {
   public:
    Lease(Db* db, Conn* c, bool write) : db_(db), c_(c), write_(write) {}
    Lease(Lease&& o) noexcept : db_(o.db_), c_(std::exchange(o.c_, nullptr)), write_(o.write_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (c_ && c_ != &db_->busy_) db_->giveBack(c_, write_);
    }
    Conn* operator->() const { return c_; }
    Conn& operator*() const { return *c_; }

   private:
    Db* db_;
    Conn* c_;
    bool write_;
  };

  // "postgres://..." or "postgresql://..." opens PostgreSQL; anything else is a SQLite
  // file path. readers is the number of read connections (SQLite) or of all connections
  // (PostgreSQL, where reads and writes share the pool).
  static Result<std::unique_ptr<Db>> Open(const std::string& address, int readers);

  Engine engine() const { return engine_; }

  // How many times a caller found no free connection and waited.
  int64_t waits() const { return waits_; }

  // A pooled connection, within kPoolWait; after it, one whose every statement fails.
  Lease reader() { return take(false); }
  Lease writer() { return take(true); }
  // A read connection of its own for the health probe, outside the pool: a busy pool
  // does not make the database look down. For one thread only.
  Conn& prober() { return *prober_; }

  // Runs fn inside one transaction on the write connection: committed when fn succeeds,
  // rolled back otherwise.
  Status transaction(const std::function<Status(Conn&)>& fn);
  // The same on a connection already in hand (one that holds a session lock).
  static Status transaction(Conn& c, const std::function<Status(Conn&)>& fn);
  // Runs fn on a read connection inside one read-only snapshot, so that everything it
  // reads agrees even while writes arrive.
  Status snapshot(const std::function<Status(Conn&)>& fn);

 private:
  Db() = default;
  Lease take(bool write);
  void giveBack(Conn* c, bool write);
  static Status within(Conn& c, const std::string& begin, const std::function<Status(Conn&)>& fn);

  // What a statement gets when no connection came free in time.
  class Busy final : public Conn {
   public:
    Result<Rows> query(const std::string&, std::span<const Value>) override { return fail(why()); }
    Status exec(const std::string&) override { return fail(why()); }

   private:
    static Error why() {
      return Error(std::string("database: no connection came free within ") + std::to_string(kPoolWait.count() / 1000) +
                   " s");
    }
  };
  Busy busy_;
  Conn* prober_ = nullptr;

  Engine engine_ = Engine::SQLite;
  std::vector<std::unique_ptr<Conn>> owned_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::atomic<int64_t> waits_{0};
  std::vector<Conn*> readers_;
  std::vector<Conn*> writers_;
};

// A cell of an answer row: its text (empty for NULL or a missing column), or that text
// read as an integer or a real number (0 when it is none).
std::string cellText(const Row& r, std::size_t i);
int64_t cellInteger(const Row& r, std::size_t i);
double cellReal(const Row& r, std::size_t i);

// A struct read from the database names its columns once, beside the one fromRow() that
// maps an answer row onto it in the same order, so that the two cannot drift apart. Each
// such struct specialises this with
//   static constexpr std::string_view kColumns;  // "id, received_at, ..."
//   static T fromRow(const Row& r);
template <class T>
struct RowOf;

// "SELECT <the columns of T> <rest>".
template <class T>
std::string selectOf(std::string_view rest) {
  std::string sql = "SELECT ";
  sql += RowOf<T>::kColumns;
  sql += ' ';
  sql += rest;
  return sql;
}

template <class T>
std::vector<T> fromRows(const Rows& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(RowOf<T>::fromRow(r));
  return out;
}

// Whether an address names a PostgreSQL server.
bool isPostgresAddress(std::string_view address);

// "?" placeholders outside quoted text numbered as $1, $2, ... .
std::string numberPlaceholders(std::string_view sql);

// Engine constructors (one file each).
Result<std::unique_ptr<Conn>> openSQLite(const std::string& path, bool write);
// Copies the SQLite database from into the file to (made or replaced page by page) with
// SQLite's online backup: a consistent copy while other connections write to from.
Status copySQLite(const std::string& from, const std::string& to);
Result<std::unique_ptr<Conn>> openPostgres(const std::string& address);

}  // namespace pelmora::server
