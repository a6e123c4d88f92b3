#include <algorithm>

#include "server/store/store.hpp"

namespace pelmora::server {

namespace {

// The database's clock in milliseconds since 1970, so that processes on several
// machines agree on a slot's age.
const std::string kNowMs = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";

}  // namespace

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

}  // namespace pelmora::server
