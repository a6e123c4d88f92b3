// The hardware models the stored runs name: their counts for search and ranking, and the
// pages of one model's results.
#include <algorithm>

#include "server/store/rows.hpp"
#include "server/store/store.hpp"

namespace pelmora::server {

// An empty test takes in every test of the kind. Each model then gets its largest count in any one
// test, not a sum: 40 counted results in one test and 25 in another give 40, so a run with several
// tests does not weigh more.
Result<std::vector<ModelCount>> Store::modelCounts(Hardware kind, const std::string& test) {
  // Fixed statements only. A processor's scope is its own over the processor and memory
  // tests; a drive's or graphics device's is the device column over its tests.
  const bool cpu = kind == Hardware::Processor;
  std::string sql = cpu ? "SELECT cpu, MAX(counted) FROM result_scopes WHERE disk = '' AND cpu <> ''"
                        : "SELECT disk, MAX(counted) FROM result_scopes WHERE cpu = '' AND disk <> ''";
  sql += " AND counted > 0 AND ";
  std::vector<Value> params;
  if (!test.empty()) {
    sql += "test = ?";
    params.push_back(test);
  } else {
    sql += cpu                       ? "(test LIKE 'cpu.%' OR test LIKE 'mem.%')"
           : kind == Hardware::Drive ? "(test LIKE 'disk.%' OR test LIKE 'usb.%')"
                                     : "test LIKE 'gpu.%'";
  }
  sql += cpu ? " GROUP BY cpu" : " GROUP BY disk";
  auto r = db_->reader();
  auto rows = r->query(sql, params);
  if (!rows) return fail(rows.error());
  std::vector<ModelCount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({cellText(row, 0), cellInteger(row, 1)});
  // Equal counts fall back to the name compared byte by byte, so the order does not hang on either
  // engine's collation.
  std::sort(out.begin(), out.end(), [](const ModelCount& a, const ModelCount& b) {
    return a.runs != b.runs ? a.runs > b.runs : a.name < b.name;
  });
  return out;
}

// Pages by position rather than offset: after holds the value and run id of the last row already
// given, and no value starts at the best end. The value must be exact, since a rounded one could
// skip or repeat rows.
Result<std::vector<ModelRun>> Store::modelRuns(Hardware kind, const std::string& model, const std::string& test,
                                               bool higherIsBetter, std::optional<std::pair<double, std::string>> after,
                                               int limit) {
  const std::string column = kind == Hardware::Processor ? "r.cpu_model" : "r.disk_model";
  const char* less = higherIsBetter ? "<" : ">";
  const char* order = higherIsBetter ? " DESC" : "";
  std::string sql =
      "SELECT r.run_id, r.value, u.received_at FROM results r JOIN runs u ON u.id = r.run_id WHERE r.test = ? AND " +
      column + " = ? AND r.counted = 1";
  std::vector<Value> params = {test, model};
  if (after) {
    // Strictly past the cursor in bucket, then value, then run id. With higher better and a cursor
    // of (50, "m"), another 50 from run "k" follows, but one from "p" does not.
    int64_t b = bucketOf(after->first);
    sql += std::string(" AND (r.bucket ") + less + " ? OR (r.bucket = ? AND (r.value " + less +
           " ? OR (r.value = ? AND r.run_id " + less + " ?))))";
    params.insert(params.end(), {b, b, after->first, after->first, after->second});
  }
  // The keys must match the cursor condition in sequence and direction, or pages would overlap or
  // leave gaps.
  sql += std::string(" ORDER BY r.bucket") + order + ", r.value" + order + ", r.run_id" + order + " LIMIT ?";
  params.insert(params.end(), {int64_t{limit}});
  auto r = db_->reader();
  auto rows = r->query(sql, params);
  if (!rows) return fail(rows.error());
  std::vector<ModelRun> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({cellText(row, 0), cellReal(row, 1), cellText(row, 2)});
  return out;
}

}  // namespace pelmora::server
