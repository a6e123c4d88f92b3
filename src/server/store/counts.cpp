/*
 * Keeps running totals of results, per scope and, for compared results, also per bucket, per
 * bucket group and per value, so that readers need not scan the results. New runs go through
 * addToCounts into applyCounts, which merges them in memory and adds the sums to the tables. The
 * fill functions first rewrite columns of stored rows, or use them as they are, and then derive
 * counts in SQL. recountAll and compareCounts share the statements in countTables, one to rebuild
 * and one to check. scopesOf and kScopes state the same scopes, in C++ and in SQL, and must change
 * together. A failing statement returns at once with earlier ones done, so callers need a
 * transaction around these calls.
 */
#include "server/store/counts.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "base/text.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "server/store/rows.hpp"
#include "server/validate.hpp"
#include "server/store/store.hpp"
#include "server/store/traits.hpp"

namespace pelmora::server {

namespace {

// The scopes a result is counted in: all results of its test, those of its processor, of
// its disk, and of both. An empty model has no scope of its own (an empty filter means all).
std::vector<std::pair<std::string, std::string>> scopesOf(const std::string& cpuModel, const std::string& diskModel) {
  // With cpuModel "A" and no diskModel this gives ("", "") and ("A", ""). Skipping the empty model
  // matters: otherwise ("", "") would come twice and the result would count double.
  std::vector<std::pair<std::string, std::string>> out = {{"", ""}};
  if (!cpuModel.empty()) out.emplace_back(cpuModel, "");
  if (!diskModel.empty()) out.emplace_back("", diskModel);
  if (!cpuModel.empty() && !diskModel.empty()) out.emplace_back(cpuModel, diskModel);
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

}  // namespace

// Works in three steps: scratch tables, then the columns of runs and results, then the counts,
// which group by the bucket just set. The count rows go in by plain INSERT, so the tables must not
// already hold rows for the same keys.
Status fillBucketsAndCounts(Conn& c) {
  // The memory of each run comes from its record and a bucket from its value, both
  // computed here: they go into two scratch tables, many rows a statement, and from
  // there into the stored rows with one statement each. A bucket depends only on the
  // value, so each distinct value is computed once.
  for (const char* sql : {"CREATE TEMPORARY TABLE fill_memory (id TEXT PRIMARY KEY, memory TEXT NOT NULL)",
                          "CREATE TEMPORARY TABLE fill_buckets (value DOUBLE PRECISION PRIMARY KEY, bucket BIGINT "
                          "NOT NULL)"})
    if (auto st = c.exec(sql); !st) return st;
  auto runs = c.query("SELECT id, record FROM runs", {});
  if (!runs) return fail(runs.error());
  std::vector<Value> rows;
  for (const auto& row : *runs) {
    result::Run run;
    // A run whose record cannot be decoded gets no row in fill_memory. The UPDATE below is limited
    // to ids found there, so such a run keeps the memory it has instead of getting NULL.
    if (!result::decodeJSON(cellText(row, 1), run)) continue;
    rows.insert(rows.end(), {cellText(row, 0), memorySummary(run.Machine)});
  }
  if (auto st = insertRows(c, "INSERT INTO fill_memory (id, memory) VALUES ", "", 2, rows); !st) return st;
  // DISTINCT is needed as well as cheaper: value is the primary key of fill_buckets, so a repeated
  // value would be refused.
  auto values = c.query("SELECT DISTINCT value FROM results", {});
  if (!values) return fail(values.error());
  rows.clear();
  for (const auto& row : *values) rows.insert(rows.end(), {cellReal(row, 0), bucketOf(cellReal(row, 0))});
  if (auto st = insertRows(c, "INSERT INTO fill_buckets (value, bucket) VALUES ", "", 2, rows); !st) return st;
  // Buckets are matched by equality of the value, so each value must come back from its text as
  // the same double; without a match the subquery gives NULL. The scratch tables are dropped last,
  // once both updates have read them.
  for (const char* sql :
       {"UPDATE runs SET memory = (SELECT f.memory FROM fill_memory f WHERE f.id = runs.id) WHERE id IN (SELECT id "
        "FROM fill_memory)",
        "UPDATE results SET bucket = (SELECT f.bucket FROM fill_buckets f WHERE f.value = results.value)",
        "DROP TABLE fill_memory", "DROP TABLE fill_buckets"})
    if (auto st = c.exec(sql); !st) return st;
  for (const auto& k : kScopes) {
    std::string cpu = k[0], disk = k[1], where = k[2];
    // Only real columns join the GROUP BY. For the scope of a disk alone, cpu is the constant ''
    // and group becomes ", disk_model", which leaves one row per test and disk.
    std::string group = std::string(cpu == "''" ? "" : ", cpu_model") + (disk == "''" ? "" : ", disk_model");
    if (auto st = c.exec("INSERT INTO result_buckets (test, cpu, disk, bucket, n) SELECT test, " + cpu + ", " + disk +
                         ", bucket, COUNT(*) FROM results WHERE counted = 1 AND " + where + " GROUP BY test" + group +
                         ", bucket");
        !st)
      return st;
    // There is no counted = 1 here, unlike the bucket counts: a scope whose results are all
    // disturbed still gets its row, with counted at 0.
    if (auto st =
            c.exec("INSERT INTO result_scopes (test, cpu, disk, counted, disturbed) SELECT test, " + cpu + ", " + disk +
                   ", SUM(counted), SUM(disturbed) FROM results WHERE " + where + " GROUP BY test" + group);
        !st)
      return st;
  }
  return {};
}

// Reads the bucket column of results, so the buckets must be filled before this runs. Grouping by
// bucket as well as value splits nothing, since equal values share a bucket.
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

namespace {

// A count table: its key and count columns, and the rows it should hold, derived from the
// stored results of the runs that are shown, one statement per kind of scope.
struct CountTable {
  // Lets recountAll pass over tables that a database at an earlier schema version does not have
  // yet.
  int since;  // the schema version that added it
  const char* name;
  const char* keys;
  const char* counts;
  // Each statement selects the key columns and then the count columns in the order of keys and
  // counts, because recountAll puts it straight behind that column list and readCounts splits its
  // rows by position.
  std::vector<std::string> derive;
};

// Built once, on the first call, and shared afterwards. The code below addresses the tables by
// index, so the order of this list and the t[0] to t[3] lines must stay in step.
const std::vector<CountTable>& countTables() {
  static const std::vector<CountTable> tables = [] {
    std::vector<CountTable> t = {
        {4, "result_scopes", "test, cpu, disk", "counted, disturbed, noisy", {}},
        {4, "result_buckets", "test, cpu, disk, bucket", "n", {}},
        {5, "result_values", "test, cpu, disk, bucket, value", "n", {}},
        {10, "result_groups", "test, cpu, disk, grp", "n", {}},
    };
    // The SQL form of groupOf, built from the same constant so both agree. The shift rounds down:
    // bucket 35 is in group 2, bucket -1 in group -1.
    const std::string group = "bucket >> " + std::to_string(kGroupShift);
    for (const auto& k : kScopes) {
      std::string cpu = k[0], disk = k[1], where = k[2];
      std::string by = std::string(cpu == "''" ? "" : ", cpu_model") + (disk == "''" ? "" : ", disk_model");
      std::string keys = "SELECT test, " + cpu + ", " + disk;
      // All three sums are taken, so the rows are not limited to counted = 1. HAVING drops a scope
      // with nothing but zeros, as applyCounts deletes such a row; otherwise compareCounts would
      // report it as missing.
      t[0].derive.push_back(keys + ", SUM(counted), SUM(disturbed), SUM(noisy) FROM results WHERE " + where +
                            " AND run_id NOT IN (SELECT id FROM runs WHERE hidden = 1) GROUP BY test" + by +
                            " HAVING SUM(counted) + SUM(disturbed) + SUM(noisy) > 0");
      t[1].derive.push_back(keys + ", bucket, COUNT(*) FROM results WHERE counted = 1 AND " + where + " GROUP BY test" +
                            by + ", bucket");
      t[2].derive.push_back(keys + ", bucket, value, COUNT(*) FROM results WHERE counted = 1 AND " + where +
                            " GROUP BY test" + by + ", bucket, value");
      t[3].derive.push_back(keys + ", " + group + ", COUNT(*) FROM results WHERE counted = 1 AND " + where +
                            " GROUP BY test" + by + ", " + group);
    }
    return t;
  }();
  return tables;
}

// Rows as key text -> count text, the first keys columns being the key.
Status readCounts(Conn& c, const std::string& sql, std::size_t keys, std::map<std::string, std::string>& out) {
  // Adds to out without clearing it, so the statements of several scopes can fill one map. Their
  // keys do not collide: each kind of scope leaves a different set of the cpu and disk columns
  // empty.
  auto rows = c.query(sql, {});
  if (!rows) return fail(rows.error());
  for (const auto& r : *rows) {
    std::string key, counts;
    for (std::size_t i = 0; i < r.size(); ++i) {
      auto& to = i < keys ? key : counts;
      if (!to.empty()) to += ", ";
      to += quote(cellText(r, i));
    }
    out[key] = counts;
  }
  return {};
}

// Counts commas and adds one: "test, cpu, disk, bucket" has three commas and so four columns. An
// empty list would give 1.
std::size_t columnCount(const char* list) {
  return static_cast<std::size_t>(std::count(list, list + std::strlen(list), ',')) + 1;
}

}  // namespace

// Reads both sides into sorted maps of text and compares the text. Stored and derived counts come
// from separate queries, so the caller should hold one snapshot; a run stored in between would
// otherwise show up as a difference.
Result<std::vector<std::string>> compareCounts(Conn& c) {
  std::vector<std::string> out;
  for (const auto& t : countTables()) {
    std::size_t keys = columnCount(t.keys);
    std::map<std::string, std::string> stored, derived;
    // A row at zero is as good as no row (an older server could leave one).
    std::string nonzero = std::string(t.counts) == "n" ? "n <> 0" : "counted <> 0 OR disturbed <> 0 OR noisy <> 0";
    if (auto st =
            readCounts(c, std::string("SELECT ") + t.keys + ", " + t.counts + " FROM " + t.name + " WHERE " + nonzero,
                       keys, stored);
        !st)
      return fail(st.error());
    for (const auto& sql : t.derive)
      if (auto st = readCounts(c, sql, keys, derived); !st) return fail(st.error());
    // This pass finds rows that are too many or hold other counts; the next one reports only keys
    // the table lacks, so a key is reported once at most.
    for (const auto& [k, v] : stored) {
      auto it = derived.find(k);
      if (it == derived.end())
        out.push_back(format("%s (%s): holds %s, the results give none", t.name, k.c_str(), v.c_str()));
      else if (it->second != v)
        out.push_back(
            format("%s (%s): holds %s, the results give %s", t.name, k.c_str(), v.c_str(), it->second.c_str()));
    }
    for (const auto& [k, v] : derived)
      if (!stored.count(k))
        out.push_back(format("%s (%s): missing, the results give %s", t.name, k.c_str(), v.c_str()));
  }
  return out;
}

// Each table is emptied and then filled by its statements, one per kind of scope. Without a
// transaction, others could read a table while it is empty or half filled. With version 6
// result_groups, which came in 10, is left alone.
Status recountAll(Conn& c, int version) {
  for (const auto& t : countTables()) {
    if (t.since > version) continue;
    if (auto st = c.exec(std::string("DELETE FROM ") + t.name); !st) return st;
    for (const auto& sql : t.derive)
      if (auto st = c.exec(std::string("INSERT INTO ") + t.name + " (" + t.keys + ", " + t.counts + ") " + sql); !st)
        return st;
  }
  return {};
}

Status fillNoisy(Conn& c) {
  static const std::string kNoisyFlag = ": samples spread more than tenfold";
  // LIKE only narrows the search, as it finds the text anywhere in flags. Which flags go is
  // decided below, line by line, by how each one ends.
  auto runs = c.query("SELECT id, status, flags, record FROM runs WHERE flags LIKE ?",
                      std::vector<Value>{"%" + kNoisyFlag + "%"});
  if (!runs) return fail(runs.error());
  for (const auto& row : *runs) {
    result::Run run;
    if (!result::decodeJSON(cellText(row, 3), run) || !run.Results) continue;
    // Flags are stored one per line. Two flags of which one ends in kNoisyFlag leave the other
    // alone in kept, without a stray newline, and the run keeps its status.
    std::string kept;
    for (const auto& f : split(cellText(row, 2), '\n'))
      if (!f.ends_with(kNoisyFlag)) kept += (kept.empty() ? "" : "\n") + f;
    // Flagged for noise alone, the run counts.
    RunStatus status = kept.empty() ? RunStatus::OK : parseStatus(cellText(row, 1));
    std::string id = cellText(row, 0);
    if (auto up = c.query("UPDATE runs SET status = ?, flags = ? WHERE id = ?",
                          std::vector<Value>{std::string(statusText(status)), kept, id});
        !up)
      return fail(up.error());
    // The index in the record's Results is the position column of the stored row, which is how
    // each result finds its row.
    for (std::size_t i = 0; i < run.Results->size(); ++i) {
      int64_t noisy = noisyReason((*run.Results)[i]) ? 1 : 0;
      int64_t compared = counted(status) && !noisy ? 1 : 0;
      // The factor 1 - disturbed keeps the three marks apart: a disturbed result gets 0 for both
      // noisy and counted, whatever its samples look like. An undisturbed noisy one gets noisy 1
      // and counted 0.
      auto up = c.query(
          "UPDATE results SET noisy = ? * (1 - disturbed), counted = ? * (1 - disturbed) WHERE run_id = ? AND "
          "position = ?",
          std::vector<Value>{noisy, compared, id, static_cast<int64_t>(i)});
      if (!up) return fail(up.error());
    }
  }
  // The counted and noisy columns have changed, so the counts built from them are replaced rather
  // than adjusted.
  return recountAll(c, 6);
}

Status fillTraitsAndDevices(Conn& c) {
  auto runs = c.query("SELECT id, record FROM runs", {});
  if (!runs) return fail(runs.error());
  for (const auto& row : *runs) {
    result::Run run;
    if (!result::decodeJSON(cellText(row, 1), run) || !run.Results) continue;
    for (std::size_t i = 0; i < run.Results->size(); ++i) {
      const auto& r = (*run.Results)[i];
      auto [info, found] = result::Lookup(r.Test);
      // A test the catalogue does not know has no info to derive traits from, so its row stays as
      // it was.
      if (!found) continue;
      std::vector<Value> params = {encodeTraits(traitsOf(run.Machine, r, info))};
      std::string sql = "UPDATE results SET traits = ?";
      // Results of graphics tests keep their device in disk_model, so the disk scopes of such a
      // test are scopes of one graphics device.
      if (info.Component == "gpu") {
        sql += ", disk_model = ?";
        params.push_back(deviceModelOf(run.Machine, r, info));
      }
      // The order of params follows the placeholders: traits, the device if there is one, then run
      // and position.
      params.insert(params.end(), {cellText(row, 0), static_cast<int64_t>(i)});
      if (auto up = c.query(sql + " WHERE run_id = ? AND position = ?", params); !up) return fail(up.error());
    }
  }
  // A changed disk_model moves results to other scopes, so the counts must be derived again after
  // the loop.
  return recountAll(c, 8);
}

// Sums everything in maps first, so a row's key comes once in a statement: PostgreSQL refuses an
// ON CONFLICT update that meets the same row twice. A removal takes the same path with negative
// numbers, so 3 plus -1 leaves 2. Compared values must be finite and not negative, as bucketOf
// requires.
Status applyCounts(Conn& c, std::span<const CountedResult> results, int64_t sign) {
  using Key = std::tuple<std::string, std::string, std::string>;
  struct ScopeCounts {
    int64_t counted = 0, disturbed = 0, noisy = 0;
  };
  std::map<Key, ScopeCounts> scopes;
  using NumberKey = std::tuple<std::string, std::string, std::string, int64_t>;
  std::map<NumberKey, int64_t> buckets, groups;
  std::map<std::tuple<std::string, std::string, std::string, int64_t, double>, int64_t> values;
  for (const auto& r : results) {
    if (r.kind == Counted::Not) continue;
    for (const auto& [cpu, disk] : scopesOf(r.cpuModel, r.diskModel)) {
      // One result adds to as many as four scopes. Disturbed and noisy results stop after this
      // total and never reach the buckets, groups or values.
      auto& s = scopes[{r.test, cpu, disk}];
      (r.kind == Counted::Compared ? s.counted : r.kind == Counted::Disturbed ? s.disturbed : s.noisy) += sign;
      if (r.kind != Counted::Compared) continue;
      int64_t b = bucketOf(r.value);
      buckets[{r.test, cpu, disk, b}] += sign;
      groups[{r.test, cpu, disk, groupOf(b)}] += sign;
      values[{r.test, cpu, disk, b, r.value}] += sign;
    }
  }
  // Each table's rows (keys, then counts) and, apart, their keys alone.
  std::vector<Value> rows, scopeKeys, bucketKeys, groupKeys, valueKeys;
  for (const auto& [k, v] : scopes) {
    rows.insert(rows.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), v.counted, v.disturbed, v.noisy});
    scopeKeys.insert(scopeKeys.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k)});
  }
  if (auto st = insertRows(c, "INSERT INTO result_scopes (test, cpu, disk, counted, disturbed, noisy) VALUES ",
                           " ON CONFLICT (test, cpu, disk) DO UPDATE SET counted = result_scopes.counted + "
                           "excluded.counted, disturbed = result_scopes.disturbed + excluded.disturbed, "
                           "noisy = result_scopes.noisy + excluded.noisy",
                           6, rows);
      !st)
    return st;
  // The per-bucket and the per-group table: a count for a scope and one number.
  auto addNumbered = [&](const std::string& table, const std::string& column,
                         const std::map<NumberKey, int64_t>& counts, std::vector<Value>& keys) {
    std::vector<Value> numbered;
    for (const auto& [k, n] : counts) {
      numbered.insert(numbered.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), n});
      keys.insert(keys.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)});
    }
    return insertRows(c, "INSERT INTO " + table + " (test, cpu, disk, " + column + ", n) VALUES ",
                      " ON CONFLICT (test, cpu, disk, " + column + ") DO UPDATE SET n = " + table + ".n + excluded.n",
                      5, numbered);
  };
  if (auto st = addNumbered("result_buckets", "bucket", buckets, bucketKeys); !st) return st;
  if (auto st = addNumbered("result_groups", "grp", groups, groupKeys); !st) return st;
  rows.clear();
  for (const auto& [k, n] : values) {
    rows.insert(rows.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), std::get<4>(k), n});
    valueKeys.insert(valueKeys.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k), std::get<4>(k)});
  }
  // An addition ends here, with st holding success; only a removal goes on to clear rows.
  if (auto st = insertRows(
          c, "INSERT INTO result_values (test, cpu, disk, bucket, value, n) VALUES ",
          " ON CONFLICT (test, cpu, disk, bucket, value) DO UPDATE SET n = result_values.n + excluded.n", 6, rows);
      !st || sign > 0)
    return st;
  // Taken away: rows left at zero go, so that the tables hold what they would hold had
  // the results never been added.
  if (auto st = deleteRows(c, "result_scopes", "counted = 0 AND disturbed = 0 AND noisy = 0", {"test", "cpu", "disk"},
                           scopeKeys);
      !st)
    return st;
  // The condition spares rows that other results still hold up: a count of 2 less 1 stays, a count
  // of 1 less 1 goes.
  if (auto st = deleteRows(c, "result_buckets", "n = 0", {"test", "cpu", "disk", "bucket"}, bucketKeys); !st) return st;
  if (auto st = deleteRows(c, "result_groups", "n = 0", {"test", "cpu", "disk", "grp"}, groupKeys); !st) return st;
  return deleteRows(c, "result_values", "n = 0", {"test", "cpu", "disk", "bucket", "value"}, valueKeys);
}

// Gathers the results of all the runs into one applyCounts call, so runs that share a scope are
// merged into one change per row. Whether the run's status counts is passed to kindOf along with
// each result.
Status Store::addToCounts(Conn& c, std::span<const NewRun* const> runs) {
  std::vector<CountedResult> results;
  for (const auto* run : runs)
    for (const auto& r : run->results)
      results.push_back({r.test, r.cpuModel, r.diskModel, r.value, kindOf(counted(run->status), r)});
  return applyCounts(c, results, 1);
}

}  // namespace pelmora::server
