#include "server/store/counts.hpp"

#include <map>
#include <tuple>

#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "server/store/rows.hpp"
#include "server/store/store.hpp"
#include "server/store/traits.hpp"

namespace pelmora::server {

namespace {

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

}  // namespace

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
  return countScopes(c, "1 = 1", false, true);
}

Status fillValueCounts(Conn& c) { return countScopes(c, "1 = 1", false, false); }

Status countScopes(Conn& c, std::string_view only, bool deviceScopesOnly, bool scopesAndBuckets) {
  for (const auto& k : kScopes) {
    std::string cpu = k[0], disk = k[1], where = std::string(k[2]) + " AND " + std::string(only);
    if (deviceScopesOnly && disk == "''") continue;
    std::string group = std::string(cpu == "''" ? "" : ", cpu_model") + (disk == "''" ? "" : ", disk_model");
    if (!scopesAndBuckets) {
      if (auto st = c.exec("INSERT INTO result_values (test, cpu, disk, bucket, value, n) SELECT test, " + cpu + ", " +
                           disk + ", bucket, value, COUNT(*) FROM results WHERE counted = 1 AND " + where +
                           " GROUP BY test" + group + ", bucket, value");
          !st)
        return st;
      continue;
    }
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

Status fillTraitsAndDevices(Conn& c) {
  auto runs = c.query("SELECT id, record FROM runs", {});
  if (!runs) return fail(runs.error());
  for (const auto& row : *runs) {
    result::Run run;
    if (!result::decodeJSON(cellText(row, 1), run) || !run.Results) continue;
    for (std::size_t i = 0; i < run.Results->size(); ++i) {
      const auto& r = (*run.Results)[i];
      auto [info, found] = result::Lookup(r.Test);
      if (!found) continue;
      std::vector<Value> params = {encodeTraits(traitsOf(run.Machine, r, info))};
      std::string sql = "UPDATE results SET traits = ?";
      if (info.Component == "gpu") {
        sql += ", disk_model = ?";
        params.push_back(deviceModelOf(run.Machine, r, info));
      }
      params.insert(params.end(), {cellText(row, 0), static_cast<int64_t>(i)});
      if (auto up = c.query(sql + " WHERE run_id = ? AND position = ?", params); !up) return fail(up.error());
    }
  }
  // The graphics results now name their device: their device scopes are counted again.
  for (const char* table : {"result_scopes", "result_buckets", "result_values"})
    if (auto st = c.exec(std::string("DELETE FROM ") + table + " WHERE test LIKE 'gpu.%' AND disk <> ''"); !st)
      return st;
  if (auto st = countScopes(c, "test LIKE 'gpu.%'", true, true); !st) return st;
  return countScopes(c, "test LIKE 'gpu.%'", true, false);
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

}  // namespace pelmora::server
