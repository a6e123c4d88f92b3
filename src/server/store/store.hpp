// What the service keeps: runs, their results for comparisons, and its own settings.
// One schema for both engines, brought up to date by numbered migrations at start.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "result/records.hpp"
#include "server/keys.hpp"
#include "server/ratelimit.hpp"
#include "server/store/comparison.hpp"
#include "server/store/db.hpp"

namespace pelmora::server {

// One schema change: applied once, in order, inside one transaction: the statements,
// then fill (when set), which derives new columns from the rows already stored.
struct Migration {
  int version;
  std::vector<std::string> statements;
  std::function<Status(Conn&)> fill;
};
std::span<const Migration> Migrations();

// A result row kept for the comparison pages.
struct ResultRow {
  std::string test;
  double value = 0;
  std::string cpuModel;    // the run's processor model
  std::string diskModel;   // deviceModelOf: the measured drive or graphics device, else the system disk
  bool disturbed = false;  // the result carries warnings: shown with its run, never compared
  bool noisy = false;      // its samples spread too widely to compare (noisyReason)
  std::string traits;      // encodeTraits of traitsOf
};

// What the service made of a run: ok, or unusual (validation raised flags), in which
// case the run is kept and shown but none of its results is compared.
enum class RunStatus { OK, Unusual };
// The text stored and answered: "ok" or "unusual".
std::string_view statusText(RunStatus s);
// A stored text back: anything but "ok" is unusual.
RunStatus parseStatus(std::string_view text);
// Whether the results of a run with this status may be compared.
constexpr bool counted(RunStatus s) { return s == RunStatus::OK; }

// How a result counts in its scopes: compared, or left out for one reason (a run that
// looked unusual leaves every result out, and counts only its disturbed and noisy ones).
enum class Counted { Compared, Disturbed, Noisy, Not };
inline Counted kindOf(bool runOk, const ResultRow& r) {
  if (r.disturbed) return Counted::Disturbed;
  if (r.noisy) return Counted::Noisy;
  return runOk ? Counted::Compared : Counted::Not;
}

// The memory of a machine as the pages list it: "32 GB DDR4-3200 2×16 GB".
std::string memorySummary(const result::Machine& m);

struct NewRun {
  std::string id;
  std::string receivedAt;              // RFC 3339 UTC with milliseconds
  std::optional<std::string> account;  // salted hash of the key, never the key
  RunStatus status = RunStatus::OK;
  std::vector<std::string> flags;
  std::string clientVersion;
  std::string cpuModel;
  std::string memory;  // memorySummary of the machine
  std::string startedAt;
  std::string record;  // the run record as compact JSON
  std::vector<ResultRow> results;
  // The SHA-256 of record, and the time from which a stored run with the same digest is
  // this run sent again (empty: never), so that a record sent twice is stored once.
  std::string digest;
  std::string sameSince;
  // The SHA-256 of the claim token handed to the sender (empty: none). A copy sent again
  // adds its token to the run already stored.
  std::string claimHash;
};

// The run a claim token's hash names; deleted when the run is gone.
struct Claim {
  std::string runId;
  bool deleted = false;
};

struct StoredRun {
  std::string id, receivedAt;
  RunStatus status = RunStatus::OK;
  std::string record;
  std::vector<std::string> flags;
};

struct RunSummary {
  std::string id, receivedAt;
  RunStatus status = RunStatus::OK;
  std::string cpuModel, clientVersion;
};

// A stored run with its record, for pages that read the records of several runs.
struct RecordedRun {
  std::string id, receivedAt;
  RunStatus status = RunStatus::OK;
  std::string record;
};

// A processor, drive or graphics model with how many compared results its most measured
// test holds.
struct ModelCount {
  std::string name;
  int64_t runs = 0;
};

// One compared result of a model in a run list, and where the next page starts after it.
struct ModelRun {
  std::string runId;
  double value = 0;
  std::string receivedAt;
};

struct TraitCount {
  std::string traits;
  int64_t n = 0;
};

// On PostgreSQL the store also keeps the rate limit's slots (SharedSlots) and the wrong
// account keys per network (SharedAttempts), so that every process on the database counts
// alike and a restart forgets nothing.
class Store final : public SharedSlots, public SharedAttempts {
 public:
  // Opens the database and applies the migrations it has not seen yet.
  static Result<std::unique_ptr<Store>> Open(const std::string& address, int readers);

  Engine engine() const { return db_->engine(); }
  Result<int> schemaVersion();
  // How many times a caller waited for a free database connection.
  int64_t poolWaits() const { return db_->waits(); }

  // The installation's secret salt for key hashes, made on first use.
  Result<std::string> keySalt();

  // Checks that secrets.pepper is the pepper the stored account hashes were made with.
  // On the first start with a pepper, the hashes stored before it (salted only) are
  // hashed under it, so that their keys keep working; a different pepper later is an
  // error instead of silently losing every account.
  Status usePepper(const KeySecrets& secrets);

  // Whether runs can be stored now, without waiting for the database: not after a
  // failed write until a write succeeds, not when the last probe failed, and not while a
  // probe has gone unanswered for kHealthPatience. schema is the version it read.
  struct Health {
    bool ok = false;
    int schema = 0;
  };
  Health health();
  // A statement failed: unhealthy until the next probe succeeds.
  void noteFailure();
  // Probes the database twice a second on a thread of its own until the store
  // closes: a read of the runs table and, when no run was stored lately or the last
  // write failed, a write that takes new space (a fresh row, removed in the same
  // transaction), so that a full disk fails it as it fails a run.
  void watchHealth();
  ~Store();

  // SharedSlots, on PostgreSQL only: one statement per submission, under the database's
  // clock, so that processes on several machines agree.
  Result<Taken> take(const std::string& network, std::chrono::milliseconds interval) override;
  Status giveBack(const std::string& network, int64_t stamp, std::optional<int64_t> previous) override;
  // SharedAttempts, on PostgreSQL only, under the database's clock.
  Result<std::chrono::milliseconds> attemptWait(const std::string& network, int limit,
                                                std::chrono::milliseconds window) override;
  Status attemptFailed(const std::string& network, std::chrono::milliseconds window) override;

  // Stores one run and returns its id, or the id of the run stored since run.sameSince
  // with the same digest (then nothing is stored). Runs arriving together are written in
  // one transaction (one flush to disk for the group); a run's call returns once its own
  // group is committed.
  Result<std::string> insertRun(const NewRun& run);
  // Stores many runs in one transaction (bulk loads); all or none.
  Status insertRuns(std::span<const NewRun> runs);
  // A shown run; with evenHidden also one the operator hid (for a repeat's answer).
  Result<std::optional<StoredRun>> run(const std::string& id, bool evenHidden = false);
  Result<std::vector<RunSummary>> runsOfAccount(const std::string& account, int limit);
  // The newest runs of one key with their records, newest first.
  Result<std::vector<RecordedRun>> recordsOfAccount(const std::string& account, int limit);
  Result<std::vector<RunSummary>> recentRuns(int limit);
  // Everything a comparison page shows about one scope, read in one snapshot: counts,
  // median and percentiles, the bucket counts, and, for a given value (mark), where it
  // stands and the results nearest to it. listed bounds the nearest and best lists (0:
  // none are read);
  // results of exceptRun are left out of the nearest list.
  Result<Comparison> compare(const Scope& scope, std::optional<double> mark, const std::string& exceptRun,
                             bool higherIsBetter, int listed);
  // Where each mark stands in its scope, with the scope's count, median and 10th and
  // 90th percentiles as compare() gives them (not its extremes nor its buckets), for many
  // scopes at once in one snapshot: from each scope's group counts, the buckets of the
  // groups that the positions and the mark fall in and the value counts of those buckets.
  struct Marked {
    Scope scope;
    double mark = 0;
  };
  Result<std::vector<Comparison>> standings(std::span<const Marked> marks);
  // What a model page shows of each of several scopes, in one snapshot: the count, median
  // and percentiles as standings() reads them, the best results (2 * listed) and the
  // histogram's counts. Those are per group (bucketShift kGroupShift) when the scope's
  // values span at least bars groups, so that a bar of whole groups is exact; else per
  // bucket, of at most bars groups.
  struct Ranked {
    Scope scope;
    bool higherIsBetter = true;
  };
  Result<std::vector<Comparison>> summaries(std::span<const Ranked> scopes, int listed, int bars);
  // The traits (encodeTraits) of the compared results of scope at or above median, or at
  // or below it when lower is better, with how many results hold each.
  Result<std::vector<TraitCount>> betterTraits(const Scope& scope, double median, bool higherIsBetter);
  // Removes a run, its results, its claims and its place in every count in one
  // transaction; its id is kept as deleted. False when there is no such run.
  Result<bool> deleteRun(const std::string& id);
  // Deletes up to batch of the runs received before receivedBefore (RFC 3339 UTC), oldest
  // first, in one transaction, as deleteRun does; how many it deleted.
  Result<int> deleteOlderThan(const std::string& receivedBefore, int batch);
  // Hides a run (kept, not shown, its counts taken away as for a deletion) or shows it
  // again. False when there is no such run or it already was so.
  Result<bool> setHidden(const std::string& id, bool hidden);
  enum class RunState { Shown, Hidden, Deleted, Missing };
  // The run a claim token's hash was handed out with, or nothing.
  Result<std::optional<Claim>> claim(const std::string& tokenHash);
  // Every run that is not hidden, in the order they arrived, handed to each.
  Status publicRuns(const std::function<void(const RecordedRun&)>& each);
  // A stored run as the lists show it, hidden or not.
  Result<std::optional<RunSummary>> runSummary(const std::string& id);
  // Saves a run to the account of a key (its hash).
  Status setAccount(const std::string& id, const std::string& account);
  Result<RunState> runState(const std::string& id);
  // Every difference between the count tables and what the stored results give; with
  // repair the tables are then derived anew from the results.
  Result<std::vector<std::string>> verifyCounts(bool repair);

  // The models of one kind of hardware, from the per-scope counts (whose size grows with
  // the models, not with the runs), most measured first: with their most measured test's
  // count, or only in test when it is given.
  enum class Hardware { Processor, Drive, Graphics };
  Result<std::vector<ModelCount>> modelCounts(Hardware kind, const std::string& test);
  // The compared results of one model in one test, best first, limit at most, starting
  // after the result (value, run id) of the cursor when given: a keyset page of the
  // scope's index, the same cost on any page.
  Result<std::vector<ModelRun>> modelRuns(Hardware kind, const std::string& model, const std::string& test,
                                          bool higherIsBetter, std::optional<std::pair<double, std::string>> after,
                                          int limit);
  // Processor or disk models that have compared results of a test, for the filter choices.
  enum class ModelKind { Processor, Disk };
  Result<std::vector<std::string>> models(const std::string& test, ModelKind kind, int limit);

 private:
  explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  Status migrate();
  Status migrateLocked(Conn& c);
  void noteWrite(bool ok);
  // Stores runs with their results and adds them to the counts, a few statements for
  // the whole group.
  // Runs whose digest matches a run stored since their sameSince (or an earlier run of
  // the same group) are not stored: their ids are set to the stored one's.
  static Status storeRuns(Conn& c, std::span<const NewRun* const> runs, std::span<std::string> ids, bool pg);
  // Adds the results of runs to the per-scope, per-bucket and per-value counts, in key
  // order (so two writers that touch the same rows take their locks in the same order).
  static Status addToCounts(Conn& c, std::span<const NewRun* const> runs);

  struct Pending {
    const NewRun* run;
    bool done = false;
    Status result;
    std::string id;
  };
  std::unique_ptr<Db> db_;
  std::mutex groupMu_;
  std::condition_variable groupDone_;
  std::vector<Pending*> waiting_;
  bool writing_ = false;

  // One probe: whether it succeeded, and the schema version it read.
  std::pair<bool, int> probe();

  std::mutex healthMu_;
  std::condition_variable healthWake_;
  bool lastWriteOk_ = true;
  std::chrono::steady_clock::time_point lastWriteAt_ = std::chrono::steady_clock::now();
  bool probeOk_ = true, probing_ = false, closing_ = false;
  int schema_ = 0;
  std::chrono::steady_clock::time_point probeStartedAt_{};
  std::thread healthWatch_;
  std::mutex pruneMu_;
  std::chrono::steady_clock::time_point lastPrune_{}, lastAttemptPrune_{};
};

}  // namespace pelmora::server
