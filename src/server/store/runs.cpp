/*
 * Writes runs to the database and reads them back. Both insert paths, one for a ready batch and
 * one that gathers concurrent callers into a group, end in storeRuns, which belongs inside a
 * transaction because it fills several tables and on PostgreSQL takes locks that last until
 * commit. Reads of runs go through a pooled reader and the RowOf mappings, where a column list and
 * the cell indexes beside it must change together.
 */
#include "server/store/store.hpp"

#include <map>

#include "base/text.hpp"
#include "result/labels.hpp"
#include "result/memory_labels.hpp"
#include "server/store/rows.hpp"

namespace pelmora::server {

namespace {

std::vector<std::string> splitFlags(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (auto& f : split(s, '\n')) out.push_back(f);
  return out;
}

// Flags must be non-empty and free of newlines for splitFlags to give the same list back.
std::string joinFlags(const std::vector<std::string>& flags) {
  std::string s;
  for (const auto& f : flags) s += (s.empty() ? "" : "\n") + f;
  return s;
}

}  // namespace

std::string_view statusText(RunStatus s) { return s == RunStatus::OK ? "ok" : "unusual"; }

// Any text other than "ok" reads as Unusual, so an unknown status never passes for a good run.
RunStatus parseStatus(std::string_view text) { return text == "ok" ? RunStatus::OK : RunStatus::Unusual; }

// The runs table as the pages read it: each struct's columns beside its mapping.
template <>
struct RowOf<StoredRun> {
  static constexpr std::string_view kColumns = "id, received_at, status, flags, record";
  static StoredRun fromRow(const Row& r) {
    // Designated initializers must follow the struct's member order, which is why flags, cell 3,
    // come after record, cell 4.
    return {.id = cellText(r, 0),
            .receivedAt = cellText(r, 1),
            .status = parseStatus(cellText(r, 2)),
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
            .status = parseStatus(cellText(r, 2)),
            .cpuModel = cellText(r, 3),
            .clientVersion = cellText(r, 4)};
  }
};

template <>
struct RowOf<RecordedRun> {
  static constexpr std::string_view kColumns = "id, received_at, status, record";
  static RecordedRun fromRow(const Row& r) {
    return {.id = cellText(r, 0),
            .receivedAt = cellText(r, 1),
            .status = parseStatus(cellText(r, 2)),
            .record = cellText(r, 3)};
  }
};

std::string memorySummary(const result::Machine& m) {
  std::string mem = result::RAMLabel(m.MemoryBytes);
  if (auto cfg = result::RAMConfig(m.Memory); !cfg.empty()) mem += " " + cfg;
  return mem;
}

namespace {

// A lock number for a digest: PostgreSQL processes storing the same record take turns,
// so that of two copies arriving at once one finds the other.
int64_t digestLock(const std::string& digest) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : digest) h = (h ^ ch) * 1099511628211ull;
  // The shift keeps the number non-negative as an int64_t. Two digests that share a number merely
  // wait for each other, since the lookup compares the digests themselves.
  return static_cast<int64_t>(h >> 1);
}

// The id of a run with this digest stored since since, or "".
Result<std::string> storedDigest(Conn& c, const std::string& digest, const std::string& since) {
  // The earliest match wins and the id breaks ties, so later copies settle on the same run.
  auto rows = c.query("SELECT id FROM runs WHERE digest = ? AND received_at >= ? ORDER BY received_at, id LIMIT 1",
                      std::vector<Value>{digest, since});
  if (!rows) return fail(rows.error());
  return rows->empty() ? std::string() : cellText((*rows)[0], 0);
}

}  // namespace

// Fills ids by position with the id each run is stored under, so ids must be as long as runs. If
// the first and third of runs A, B, C share a digest and both have sameSince set, ids become A, B,
// A; only A and B reach fresh, and the third adds at most a claim.
Status Store::storeRuns(Conn& c, std::span<const NewRun* const> runs, std::span<std::string> ids, bool pg) {
  std::vector<Value> runRows, resultRows, claimRows;
  std::vector<const NewRun*> fresh;
  std::map<std::string, std::string> inGroup;  // digest -> id, for copies arriving together
  // Every run's claim names the run it is stored as, once the runs are in.
  auto addClaim = [&](std::size_t k) {
    // Reads ids[k] at the moment of the call, so a copy's id must be replaced before its claim is
    // added.
    if (!runs[k]->claimHash.empty()) claimRows.insert(claimRows.end(), {runs[k]->claimHash, ids[k]});
  };
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const NewRun* run = runs[k];
    ids[k] = run->id;
    // A run lacking either value skips the search for copies and is stored as new.
    if (!run->sameSince.empty() && !run->digest.empty()) {
      // The rows are inserted only after this loop, so the table cannot yet show a copy from the
      // same group.
      if (auto it = inGroup.find(run->digest); it != inGroup.end()) {
        ids[k] = it->second;
        addClaim(k);
        continue;
      }
      // The lock must come before the lookup and is held until the transaction ends; a second
      // process then searches only after the first has finished.
      if (pg)
        if (auto locked = c.query("SELECT pg_advisory_xact_lock(?)", std::vector<Value>{digestLock(run->digest)});
            !locked)
          return fail(locked.error());
      auto earlier = storedDigest(c, run->digest, run->sameSince);
      if (!earlier) return fail(earlier.error());
      if (!earlier->empty()) {
        ids[k] = *earlier;
        addClaim(k);
        continue;
      }
      inGroup[run->digest] = run->id;
    }
    addClaim(k);
    fresh.push_back(run);
    // Both engines bind monostate as NULL, which no "account = ?" matches.
    Value account = run->account ? Value(*run->account) : Value(std::monostate{});
    // The order must match the column list of the INSERT below, 11 values to a run.
    runRows.insert(runRows.end(),
                   {run->id, run->receivedAt, account, std::string(statusText(run->status)), joinFlags(run->flags),
                    run->clientVersion, run->cpuModel, run->memory, run->startedAt, run->record, run->digest});
    for (std::size_t i = 0; i < run->results.size(); ++i) {
      const auto& r = run->results[i];
      // kind is a single value, so at most one of counted, disturbed and noisy is 1.
      auto kind = kindOf(counted(run->status), r);
      resultRows.insert(resultRows.end(),
                        {run->id, static_cast<int64_t>(i), r.test, r.value, int64_t{kind == Counted::Compared},
                         r.cpuModel, r.diskModel, bucketOf(r.value), int64_t{kind == Counted::Disturbed},
                         int64_t{kind == Counted::Noisy}, r.traits});
    }
  }
  // A step runs only if the one before it succeeded. insertRows sends nothing for an empty list,
  // so a group made up of copies still gets its claims stored.
  Status st = insertRows(c,
                         "INSERT INTO runs (id, received_at, account, status, flags, client_version, cpu_model, "
                         "memory, started_at, record, digest) VALUES ",
                         "", 11, runRows);
  if (st)
    st = insertRows(c,
                    "INSERT INTO results (run_id, position, test, value, counted, cpu_model, disk_model, bucket, "
                    "disturbed, noisy, traits) VALUES ",
                    "", 11, resultRows);
  if (st) st = insertRows(c, "INSERT INTO claims (token_hash, run_id) VALUES ", "", 2, claimRows);
  if (st) st = addToCounts(c, fresh);
  return st;
}

// The whole batch shares one transaction and one outcome: unlike insertRun, a failure is not
// followed by storing the runs singly.
Status Store::insertRuns(std::span<const NewRun> runs) {
  std::vector<const NewRun*> all;
  all.reserve(runs.size());
  for (const auto& r : runs) all.push_back(&r);
  std::vector<std::string> ids(all.size());
  bool pg = engine() == Engine::PostgreSQL;
  return db_->transaction([&](Conn& c) -> Status { return storeRuns(c, all, ids, pg); });
}

Result<std::string> Store::insertRun(const NewRun& run) {
  // waiting_ holds a pointer to this local, so the function may not return before done is set.
  Pending me{&run};
  std::unique_lock lock(groupMu_);
  waiting_.push_back(&me);
  bool pg = engine() == Engine::PostgreSQL;
  // One caller at a time writes: it takes every run waiting at that moment, while the
  // others wait for it, so a burst of runs shares one commit.
  while (!me.done) {
    // Waking does not mean being done: a run queued after the current group was taken is still
    // waiting, and its caller may become the next writer.
    if (writing_) {
      groupDone_.wait(lock);
      continue;
    }
    // Set before the lock is released, so callers arriving during the transaction queue for the
    // next group. This caller's own run is still in waiting_ here, since a writer marks its group
    // done before it clears writing_.
    writing_ = true;
    std::vector<Pending*> group;
    group.swap(waiting_);
    lock.unlock();
    std::vector<const NewRun*> runs;
    for (auto* p : group) runs.push_back(p->run);
    std::vector<std::string> ids(runs.size());
    auto st = db_->transaction([&](Conn& c) -> Status { return storeRuns(c, runs, ids, pg); });
    bool anyStored = static_cast<bool>(st);
    if (st) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        group[i]->result = {};
        group[i]->id = ids[i];
      }
    } else {
      // One bad run must not take the others down: each alone, in its own transaction.
      for (auto* p : group) {
        const NewRun* single[] = {p->run};
        std::string id[1];
        // The id counts only if result is a success, which insertRun checks before returning it.
        p->result = db_->transaction([&](Conn& c) -> Status { return storeRuns(c, single, id, pg); });
        p->id = id[0];
        anyStored = anyStored || static_cast<bool>(p->result);
      }
    }
    // Comes before any caller of the group is released, and reports true if at least one
    // transaction succeeded.
    noteWrite(anyStored);
    lock.lock();
    // Result and id are filled in by now. Once the lock is free, an owner that sees done may
    // return and end its Pending, so p must not be used after that.
    for (auto* p : group) p->done = true;
    writing_ = false;
    groupDone_.notify_all();
  }
  if (!me.result) return fail(me.result.error());
  return me.id;
}

namespace {

// The first row of "SELECT <the columns of T> <rest>" as a T, or nothing.
template <class T>
Result<std::optional<T>> firstRow(Conn& c, std::string_view rest, const std::vector<Value>& params) {
  auto rows = c.query(selectOf<T>(rest), params);
  if (!rows) return fail(rows.error());
  // A missing row is a success without a value; only a failed query is an error.
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(RowOf<T>::fromRow((*rows)[0]));
}

}  // namespace

Result<std::optional<StoredRun>> Store::run(const std::string& id) {
  return firstRow<StoredRun>(*db_->reader(), "FROM runs WHERE id = ? AND hidden = 0", {id});
}

// Has no filter on hidden, so it also answers for runs that run reports as absent.
Result<std::optional<RunSummary>> Store::runSummary(const std::string& id) {
  return firstRow<RunSummary>(*db_->reader(), "FROM runs WHERE id = ?", {id});
}

// If a later page fails, each has already been given the runs of the earlier ones.
Status Store::publicRuns(const std::function<void(const RecordedRun&)>& each) {
  // Pages of runs in the order they arrived, each read after the last one's key, so that
  // no read holds a snapshot of the whole table.
  static const std::string page = selectOf<RecordedRun>(
      "FROM runs WHERE hidden = 0 AND (received_at > ? OR (received_at = ? AND id > ?)) ORDER BY received_at, id "
      "LIMIT 1000");
  std::string time, id;
  for (;;) {
    auto rows = db_->reader()->query(page, std::vector<Value>{time, time, id});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) each(RowOf<RecordedRun>::fromRow(row));
    // A short page is the last: 2500 runs take pages of 1000, 1000 and 500, while exactly 2000
    // need a third, empty one. The number must equal the LIMIT above. Keeping the id in the key
    // stops runs with equal times from being skipped or repeated at a page's edge.
    if (rows->size() < 1000) return {};
    time = cellText(rows->back(), 1);
    id = cellText(rows->back(), 0);
  }
}

// Newest first, with the id as tie-break so that the cut at limit is stable.
Result<std::vector<RunSummary>> Store::runsOfAccount(const std::string& account, int limit) {
  auto r = db_->reader();
  auto rows =
      r->query(selectOf<RunSummary>("FROM runs WHERE account = ? AND hidden = 0 ORDER BY received_at DESC, id LIMIT ?"),
               std::vector<Value>{account, int64_t{limit}});
  if (!rows) return fail(rows.error());
  return fromRows<RunSummary>(*rows);
}

Result<std::vector<RunSummary>> Store::recentRuns(int limit) {
  auto r = db_->reader();
  auto rows = r->query(selectOf<RunSummary>("FROM runs WHERE hidden = 0 ORDER BY received_at DESC, id LIMIT ?"),
                       std::vector<Value>{int64_t{limit}});
  if (!rows) return fail(rows.error());
  return fromRows<RunSummary>(*rows);
}

Result<std::vector<RecordedRun>> Store::recordsOfAccount(const std::string& account, int limit) {
  auto r = db_->reader();
  auto rows = r->query(
      selectOf<RecordedRun>("FROM runs WHERE account = ? AND hidden = 0 ORDER BY received_at DESC, id LIMIT ?"),
      std::vector<Value>{account, int64_t{limit}});
  if (!rows) return fail(rows.error());
  return fromRows<RecordedRun>(*rows);
}

// Models without a counted result for the test are left out, and limit cuts the list in name
// order.
Result<std::vector<std::string>> Store::models(const std::string& test, ModelKind kind, int limit) {
  // Two fixed statements: a column name is never taken from outside. Both read the
  // per-scope counts, whose size grows with the models, not with the runs.
  static const std::string byCPU =
      "SELECT cpu FROM result_scopes WHERE test = ? AND disk = '' AND cpu <> '' AND counted > 0 ORDER BY cpu LIMIT ?";
  static const std::string byDisk =
      "SELECT disk FROM result_scopes WHERE test = ? AND cpu = '' AND disk <> '' AND counted > 0 ORDER BY disk "
      "LIMIT ?";
  auto r = db_->reader();
  auto rows = r->query(kind == ModelKind::Processor ? byCPU : byDisk, std::vector<Value>{test, int64_t{limit}});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(cellText(row, 0));
  return out;
}

}  // namespace pelmora::server
