#include "server/comparison.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "server/store.hpp"

namespace pelmora::server {

int64_t bucketOf(double v) {
  if (!(v > 0)) return kZeroBucket;
  int e = 0;
  double m = std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
  // (m - 0.5) * 2 * kBucketsPerOctave is exact for a power-of-two count, so the bucket
  // never disagrees with the order of the values.
  auto part = static_cast<int64_t>((m - 0.5) * 2 * kBucketsPerOctave);
  return int64_t{e} * kBucketsPerOctave + std::min<int64_t>(part, kBucketsPerOctave - 1);
}

double bucketStart(int64_t b) {
  if (b <= kZeroBucket) return 0;
  int64_t e = b >= 0 ? b / kBucketsPerOctave : -((-b + kBucketsPerOctave - 1) / kBucketsPerOctave);
  int64_t part = b - e * kBucketsPerOctave;
  return std::ldexp(0.5 + static_cast<double>(part) / (2.0 * kBucketsPerOctave), static_cast<int>(e));
}

int64_t percentilePosition(int64_t n, int p) {
  if (n <= 0) return 0;
  int64_t rank = (n * p + 99) / 100;  // the smallest rank with at least p % at or below it
  return std::clamp<int64_t>(rank - 1, 0, n - 1);
}

// A listed result: its row in results r and what the lists show of its run u.
template <>
struct RowOf<Neighbour> {
  static constexpr std::string_view kColumns = "r.run_id, r.value, r.cpu_model, u.memory, u.received_at";
  static Neighbour fromRow(const Row& r) {
    return {.runId = cellText(r, 0),
            .value = cellReal(r, 1),
            .cpuModel = cellText(r, 2),
            .memory = cellText(r, 3),
            .receivedAt = cellText(r, 4)};
  }
};

namespace {

// The compared results of a scope as a condition on results r, from fixed texts only;
// the models travel as parameters.
struct Filter {
  std::string where;
  std::vector<Value> params;
};

Filter filterOf(const Scope& s) {
  if (!s.cpu.empty() && !s.disk.empty())
    return {"r.test = ? AND r.cpu_model = ? AND r.disk_model = ? AND r.counted = 1", {s.test, s.cpu, s.disk}};
  if (!s.cpu.empty()) return {"r.test = ? AND r.cpu_model = ? AND r.counted = 1", {s.test, s.cpu}};
  if (!s.disk.empty()) return {"r.test = ? AND r.disk_model = ? AND r.counted = 1", {s.test, s.disk}};
  return {"r.test = ? AND r.counted = 1", {s.test}};
}

std::vector<Value> with(std::vector<Value> params, std::initializer_list<Value> more) {
  params.insert(params.end(), more);
  return params;
}

// The compared results that match where, with what the lists show of their runs.
Result<std::vector<Neighbour>> neighbours(Conn& c, const std::string& where, const std::vector<Value>& params) {
  auto rows = c.query(selectOf<Neighbour>("FROM results r JOIN runs u ON u.id = r.run_id WHERE " + where), params);
  if (!rows) return fail(rows.error());
  return fromRows<Neighbour>(*rows);
}

// Above this many results in the mark's bucket, the nearest results are found by seeking
// to the mark inside the bucket rather than by reading the bucket from its start.
constexpr int64_t kSparseBucket = 64;

// Everything compare() reads, on one connection inside one read-only snapshot.
Result<Comparison> readComparison(Conn& c, const Scope& scope, std::optional<double> mark, const std::string& exceptRun,
                                  bool higherIsBetter, int listed) {
  Comparison out;
  std::vector<Value> key = {scope.test, scope.cpu, scope.disk};
  auto counts = c.query("SELECT counted, disturbed FROM result_scopes WHERE test = ? AND cpu = ? AND disk = ?", key);
  if (!counts) return fail(counts.error());
  if (!counts->empty()) {
    out.n = cellInteger((*counts)[0], 0);
    out.disturbed = cellInteger((*counts)[0], 1);
  }
  auto buckets = c.query(
      "SELECT bucket, n FROM result_buckets WHERE test = ? AND cpu = ? AND disk = ? AND n > 0 ORDER BY bucket", key);
  if (!buckets) return fail(buckets.error());
  int64_t total = 0;
  for (const auto& row : *buckets) {
    out.buckets.push_back({cellInteger(row, 0), cellInteger(row, 1)});
    total += out.buckets.back().n;
  }
  // The bucket counts are the truth for positions; they equal out.n unless the scope row
  // and the bucket rows were written by different versions of the program.
  out.n = total;
  auto f = filterOf(scope);

  // The stored values of one bucket with how many results hold each, lowest first: a
  // few rows however many results the bucket holds.
  std::map<int64_t, std::vector<std::pair<double, int64_t>>> valuesIn;
  auto valuesOf = [&](int64_t bucket) -> Result<const std::vector<std::pair<double, int64_t>>*> {
    if (auto it = valuesIn.find(bucket); it != valuesIn.end()) return &it->second;
    auto rows = c.query(
        "SELECT value, n FROM result_values WHERE test = ? AND cpu = ? AND disk = ? AND bucket = ? AND n > 0 "
        "ORDER BY value",
        with(key, {bucket}));
    if (!rows) return fail(rows.error());
    auto& v = valuesIn[bucket];
    for (const auto& row : *rows) v.emplace_back(cellReal(row, 0), cellInteger(row, 1));
    return &v;
  };

  // The value at each needed position: its bucket from the bucket counts, then its value
  // from that bucket's value counts.
  auto valueAt = [&](int64_t pos) -> Result<double> {
    int64_t before = 0;
    for (const auto& b : out.buckets) {
      if (pos < before + b.n) {
        auto values = valuesOf(b.bucket);
        if (!values) return fail(values.error());
        for (const auto& [value, n] : **values) {
          if (pos < before + n) return value;
          before += n;
        }
        return fail("the value counts disagree with the bucket counts");
      }
      before += b.n;
    }
    return fail("the bucket counts disagree with the stored results");
  };
  if (out.n > 0) {
    auto lo = valueAt(0), hi = valueAt(out.n - 1);
    auto midLow = valueAt((out.n - 1) / 2), midHigh = valueAt(out.n / 2);
    auto p10 = valueAt(percentilePosition(out.n, 10)), p90 = valueAt(percentilePosition(out.n, 90));
    for (const auto* r : {&lo, &hi, &midLow, &midHigh, &p10, &p90})
      if (!*r) return fail(r->error());
    out.lowest = *lo;
    out.highest = *hi;
    out.median = out.n % 2 == 1 ? *midLow : (*midLow + *midHigh) * 0.5;
    out.p10 = *p10;
    out.p90 = *p90;
  }

  if (mark) {
    int64_t b = bucketOf(*mark);
    Standing st{*mark, 0, 0};
    bool inBucket = false;
    for (const auto& bc : out.buckets) {
      if (bc.bucket < b) st.below += bc.n;
      if (bc.bucket > b) st.above += bc.n;
      if (bc.bucket == b) inBucket = true;
    }
    if (inBucket) {
      auto values = valuesOf(b);
      if (!values) return fail(values.error());
      for (const auto& [value, n] : **values) {
        if (value < *mark) st.below += n;
        if (value > *mark) st.above += n;
      }
    }
    out.standing = st;

    // The nearest results on each side. A sparse bucket is read as part of one ordered
    // index range from the mark's bucket on; a crowded one (many runs of one machine)
    // first from the mark on inside the bucket, one index seek however many results it
    // holds, then the buckets beyond.
    int64_t inMarkBucket = 0;
    for (const auto& bc : out.buckets)
      if (bc.bucket == b) inMarkBucket = bc.n;
    const bool crowded = inMarkBucket > kSparseBucket;
    auto side = [&](bool up) -> Result<std::vector<Neighbour>> {
      const char* cmp = up ? ">=" : "<";
      const char* order = up ? "" : " DESC";
      if (!crowded)
        return neighbours(c,
                          f.where + " AND r.bucket " + (up ? ">=" : "<=") + " ? AND r.value " + cmp +
                              " ? AND r.run_id <> ? ORDER BY r.bucket" + order + ", r.value" + order + " LIMIT ?",
                          with(f.params, {b, *mark, exceptRun, int64_t{listed}}));
      auto near = neighbours(c,
                             f.where + " AND r.bucket = ? AND r.value " + cmp +
                                 " ? AND r.run_id <> ? ORDER BY r.value" + order + " LIMIT ?",
                             with(f.params, {b, *mark, exceptRun, int64_t{listed}}));
      if (!near || std::ssize(*near) >= listed) return near;
      auto more = neighbours(c,
                             f.where + " AND r.bucket " + (up ? ">" : "<") + " ? AND r.run_id <> ? ORDER BY r.bucket" +
                                 order + ", r.value" + order + " LIMIT ?",
                             with(f.params, {b, exceptRun, int64_t{listed - std::ssize(*near)}}));
      if (!more) return more;
      near->insert(near->end(), more->begin(), more->end());
      return near;
    };
    auto higher = side(true);
    if (!higher) return fail(higher.error());
    auto lower = side(false);
    if (!lower) return fail(lower.error());
    out.nearest = std::move(*higher);
    out.nearest.insert(out.nearest.end(), lower->begin(), lower->end());
    std::stable_sort(out.nearest.begin(), out.nearest.end(), [&](const Neighbour& a, const Neighbour& z) {
      return higherIsBetter ? a.value > z.value : a.value < z.value;
    });
  }

  auto best = neighbours(c,
                         f.where + (higherIsBetter ? " ORDER BY r.bucket DESC, r.value DESC LIMIT ?"
                                                   : " ORDER BY r.bucket, r.value LIMIT ?"),
                         with(f.params, {int64_t{2 * listed}}));
  if (!best) return fail(best.error());
  out.best = std::move(*best);
  return out;
}

}  // namespace

Result<Comparison> Store::compare(const Scope& scope, std::optional<double> mark, const std::string& exceptRun,
                                  bool higherIsBetter, int listed) {
  auto c = db_->reader();
  // One snapshot: counts, positions and lists agree even while runs arrive.
  if (auto st = c->exec(engine() == "postgres" ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN"); !st)
    return fail(st.error());
  auto out = readComparison(*c, scope, mark, exceptRun, higherIsBetter, listed);
  (void)c->exec(out ? "COMMIT" : "ROLLBACK");
  return out;
}

}  // namespace pelmora::server
