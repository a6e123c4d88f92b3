// Runs leaving the comparisons: deleted (by their sender, the operator or the retention
// setting) or hidden by the operator, with the counts taken down in the same transaction;
// and the check of every count against the stored results.
#include <chrono>

#include "server/store/counts.hpp"
#include "server/store/store.hpp"
#include "server/timefmt.hpp"

namespace pelmora::server {

namespace {

// The results of a run as they stand in the counts now.
Result<std::vector<CountedResult>> countedResults(Conn& c, const std::string& id) {
  auto rows =
      c.query("SELECT test, cpu_model, disk_model, value, counted, disturbed, noisy FROM results WHERE run_id = ?",
              std::vector<Value>{id});
  if (!rows) return fail(rows.error());
  std::vector<CountedResult> out;
  for (const auto& r : *rows) {
    Counted kind = cellInteger(r, 4)   ? Counted::Compared
                   : cellInteger(r, 5) ? Counted::Disturbed
                   : cellInteger(r, 6) ? Counted::Noisy
                                       : Counted::Not;
    out.push_back({cellText(r, 0), cellText(r, 1), cellText(r, 2), cellReal(r, 3), kind});
  }
  return out;
}

// Whether the run is stored and whether it is hidden, its row locked until the
// transaction ends (on PostgreSQL, where other processes may change it at once).
Result<std::optional<bool>> lockRun(Conn& c, const std::string& id, bool pg) {
  auto rows =
      c.query(std::string("SELECT hidden FROM runs WHERE id = ?") + (pg ? " FOR UPDATE" : ""), std::vector<Value>{id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<bool>();
  return std::optional<bool>(cellInteger((*rows)[0], 0) != 0);
}

Status execute(Conn& c, const std::string& sql, std::vector<Value> params) {
  auto done = c.query(sql, params);
  if (!done) return fail(done.error());
  return {};
}

// Removes one run (locked first) with its results and its place in the counts; its id
// and claim tokens are kept as deleted. False when it is not there.
Result<bool> removeRun(Conn& c, const std::string& id, bool pg) {
  auto hidden = lockRun(c, id, pg);
  if (!hidden) return fail(hidden.error());
  if (!*hidden) return false;
  if (!**hidden) {
    auto results = countedResults(c, id);
    if (!results) return fail(results.error());
    if (auto down = applyCounts(c, *results, -1); !down) return fail(down.error());
  }
  // The run's claim tokens keep saying what became of it.
  for (const char* sql :
       {"INSERT INTO deleted_claims (token_hash, run_id) SELECT token_hash, run_id FROM claims "
        "WHERE run_id = ? ON CONFLICT (token_hash) DO NOTHING",
        "DELETE FROM claims WHERE run_id = ?", "DELETE FROM results WHERE run_id = ?", "DELETE FROM runs WHERE id = ?"})
    if (auto done = execute(c, sql, {id}); !done) return fail(done.error());
  if (auto done = execute(c, "INSERT INTO deleted_runs (id, deleted_at) VALUES (?, ?) ON CONFLICT (id) DO NOTHING",
                          {id, timeText(std::chrono::system_clock::now(), true)});
      !done)
    return fail(done.error());
  return true;
}

}  // namespace

Result<bool> Store::deleteRun(const std::string& id) {
  bool found = false;
  bool pg = engine() == Engine::PostgreSQL;
  auto st = db_->transaction([&](Conn& c) -> Status {
    auto gone = removeRun(c, id, pg);
    if (!gone) return fail(gone.error());
    found = *gone;
    return {};
  });
  if (!st) return fail(st.error());
  return found;
}

Result<int> Store::deleteOlderThan(const std::string& receivedBefore, int batch) {
  int removed = 0;
  bool pg = engine() == Engine::PostgreSQL;
  auto st = db_->transaction([&](Conn& c) -> Status {
    auto ids = c.query("SELECT id FROM runs WHERE received_at < ? ORDER BY received_at, id LIMIT ?",
                       std::vector<Value>{receivedBefore, int64_t{batch}});
    if (!ids) return fail(ids.error());
    for (const auto& row : *ids) {
      auto gone = removeRun(c, cellText(row, 0), pg);
      if (!gone) return fail(gone.error());
      removed += *gone ? 1 : 0;
    }
    return {};
  });
  if (!st) return fail(st.error());
  return removed;
}

Result<bool> Store::setHidden(const std::string& id, bool hidden) {
  bool changed = false;
  bool pg = engine() == Engine::PostgreSQL;
  auto st = db_->transaction([&](Conn& c) -> Status {
    auto now = lockRun(c, id, pg);
    if (!now) return fail(now.error());
    if (!*now || **now == hidden) return {};
    changed = true;
    if (hidden) {
      auto results = countedResults(c, id);
      if (!results) return fail(results.error());
      if (auto down = applyCounts(c, *results, -1); !down) return down;
      if (auto done = execute(c, "UPDATE results SET counted = 0 WHERE run_id = ?", {id}); !done) return done;
    } else {
      // Compared again as when it arrived: a result of a run that looked fine, without
      // warnings and not noisy.
      if (auto done = execute(c,
                              "UPDATE results SET counted = (1 - disturbed) * (1 - noisy) WHERE run_id = ? AND "
                              "EXISTS (SELECT 1 FROM runs WHERE runs.id = results.run_id AND runs.status = 'ok')",
                              {id});
          !done)
        return done;
      auto results = countedResults(c, id);
      if (!results) return fail(results.error());
      if (auto up = applyCounts(c, *results, 1); !up) return up;
    }
    return execute(c, "UPDATE runs SET hidden = ? WHERE id = ?", {int64_t{hidden ? 1 : 0}, id});
  });
  if (!st) return fail(st.error());
  return changed;
}

Result<Store::RunState> Store::runState(const std::string& id) {
  auto r = db_->reader();
  auto rows = r->query("SELECT hidden FROM runs WHERE id = ?", std::vector<Value>{id});
  if (!rows) return fail(rows.error());
  if (!rows->empty()) return cellInteger((*rows)[0], 0) ? RunState::Hidden : RunState::Shown;
  auto gone = r->query("SELECT 1 FROM deleted_runs WHERE id = ?", std::vector<Value>{id});
  if (!gone) return fail(gone.error());
  return gone->empty() ? RunState::Missing : RunState::Deleted;
}

Result<std::optional<Claim>> Store::claim(const std::string& tokenHash) {
  auto r = db_->reader();
  for (bool deleted : {false, true}) {
    auto rows = r->query(deleted ? "SELECT run_id FROM deleted_claims WHERE token_hash = ?"
                                 : "SELECT run_id FROM claims WHERE token_hash = ?",
                         std::vector<Value>{tokenHash});
    if (!rows) return fail(rows.error());
    if (!rows->empty()) return std::optional<Claim>(Claim{cellText((*rows)[0], 0), deleted});
  }
  return std::optional<Claim>();
}

Status Store::setAccount(const std::string& id, const std::string& account) {
  return db_->transaction(
      [&](Conn& c) -> Status { return execute(c, "UPDATE runs SET account = ? WHERE id = ?", {account, id}); });
}

Result<std::vector<std::string>> Store::verifyCounts(bool repair) {
  std::vector<std::string> found;
  bool pg = engine() == Engine::PostgreSQL;
  auto st = db_->transaction([&](Conn& c) -> Status {
    // Writers of other processes wait while the counts are compared and replaced.
    if (pg)
      if (auto locked =
              c.exec("LOCK TABLE result_scopes, result_buckets, result_groups, result_values IN EXCLUSIVE MODE");
          !locked)
        return locked;
    auto diff = compareCounts(c);
    if (!diff) return fail(diff.error());
    found = std::move(*diff);
    if (repair && !found.empty()) return recountAll(c);
    return {};
  });
  if (!st) return fail(st.error());
  return found;
}

}  // namespace pelmora::server
