#include "server/store/comparison.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <functional>
#include <tuple>
#include <set>

#include "server/store/store.hpp"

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

// Everything compare() reads, on one connection inside one read-only snapshot, one
// part at a time into out.
class ComparisonReader {
 public:
  ComparisonReader(Conn& c, const Scope& scope) : c_(c), key_{scope.test, scope.cpu, scope.disk}, f_(filterOf(scope)) {}

  Result<Comparison> read(std::optional<double> mark, const std::string& exceptRun, bool higherIsBetter, int listed) {
    if (auto st = counts(); !st) return fail(st.error());
    // A scope nothing is compared in (a processor and a disk never seen together) has
    // no figures and no lists: nothing more to read.
    if (out_.n == 0) {
      if (mark) out_.standing = Standing{*mark, 0, 0};
      return std::move(out_);
    }
    if (auto st = figures(); !st) return fail(st.error());
    if (mark) {
      if (auto st = standing(*mark); !st) return fail(st.error());
      if (listed > 0)
        if (auto st = nearest(*mark, exceptRun, higherIsBetter, listed); !st) return fail(st.error());
    }
    if (listed <= 0) return std::move(out_);
    auto best = neighbours(c_,
                           f_.where + (higherIsBetter ? " ORDER BY r.bucket DESC, r.value DESC LIMIT ?"
                                                      : " ORDER BY r.bucket, r.value LIMIT ?"),
                           with(f_.params, {int64_t{2 * listed}}));
    if (!best) return fail(best.error());
    out_.best = std::move(*best);
    return std::move(out_);
  }

 private:
  using ValueCounts = std::vector<std::pair<double, int64_t>>;

  // The scope's counts and its non-empty buckets.
  Status counts() {
    auto scope =
        c_.query("SELECT counted, disturbed, noisy FROM result_scopes WHERE test = ? AND cpu = ? AND disk = ?", key_);
    if (!scope) return fail(scope.error());
    if (!scope->empty()) {
      out_.disturbed = cellInteger((*scope)[0], 1);
      out_.noisy = cellInteger((*scope)[0], 2);
    }
    auto buckets = c_.query(
        "SELECT bucket, n FROM result_buckets WHERE test = ? AND cpu = ? AND disk = ? AND n > 0 ORDER BY bucket", key_);
    if (!buckets) return fail(buckets.error());
    // The bucket counts are the truth for positions; they equal the scope's count unless
    // the two were written by different versions of the program.
    for (const auto& row : *buckets) {
      out_.buckets.push_back({cellInteger(row, 0), cellInteger(row, 1)});
      out_.n += out_.buckets.back().n;
    }
    return {};
  }

  // The stored values of one bucket with how many results hold each, lowest first: a
  // few rows however many results the bucket holds. Empty when the value counts miss
  // results of the bucket, which a process of an older version on the same database
  // stores without them; the bucket is then read from the results themselves.
  Result<const ValueCounts*> valuesOf(const BucketCount& bucket) {
    if (auto it = valuesIn_.find(bucket.bucket); it != valuesIn_.end()) return &it->second;
    auto rows = c_.query(
        "SELECT value, n FROM result_values WHERE test = ? AND cpu = ? AND disk = ? AND bucket = ? AND n > 0 "
        "ORDER BY value",
        with(key_, {bucket.bucket}));
    if (!rows) return fail(rows.error());
    auto& v = valuesIn_[bucket.bucket];
    int64_t held = 0;
    for (const auto& row : *rows) {
      v.emplace_back(cellReal(row, 0), cellInteger(row, 1));
      held += v.back().second;
    }
    if (held != bucket.n) v.clear();
    return &v;
  }

  // The value at a position: its bucket from the bucket counts, then its value from that
  // bucket's value counts, or from an ordered range of its results.
  Result<double> valueAt(int64_t pos) {
    int64_t before = 0;
    for (const auto& b : out_.buckets) {
      if (pos < before + b.n) {
        auto values = valuesOf(b);
        if (!values) return fail(values.error());
        for (const auto& [value, n] : **values) {
          if (pos < before + n) return value;
          before += n;
        }
        auto rows = c_.query(
            "SELECT r.value FROM results r WHERE " + f_.where + " AND r.bucket = ? ORDER BY r.value LIMIT 1 OFFSET ?",
            with(f_.params, {b.bucket, pos - before}));
        if (!rows) return fail(rows.error());
        if (rows->empty()) return fail("the bucket counts disagree with the stored results");
        return cellReal((*rows)[0], 0);
      }
      before += b.n;
    }
    return fail("the bucket counts disagree with the stored results");
  }

  // The median, the 10th and 90th percentiles and the extremes.
  Status figures() {
    const int64_t n = out_.n;
    if (n == 0) return {};
    auto lo = valueAt(0), hi = valueAt(n - 1);
    auto midLow = valueAt((n - 1) / 2), midHigh = valueAt(n / 2);
    auto p10 = valueAt(percentilePosition(n, 10)), p90 = valueAt(percentilePosition(n, 90));
    for (const auto* r : {&lo, &hi, &midLow, &midHigh, &p10, &p90})
      if (!*r) return fail(r->error());
    out_.lowest = *lo;
    out_.highest = *hi;
    out_.median = n % 2 == 1 ? *midLow : (*midLow + *midHigh) * 0.5;
    out_.p10 = *p10;
    out_.p90 = *p90;
    return {};
  }

  // How many compared results lie below and above the mark.
  Status standing(double mark) {
    const int64_t b = bucketOf(mark);
    Standing st{mark, 0, 0};
    for (const auto& bc : out_.buckets) {
      if (bc.bucket < b) st.below += bc.n;
      if (bc.bucket > b) st.above += bc.n;
      if (bc.bucket == b) markBucket_ = &bc;
    }
    if (markBucket_) {
      auto values = valuesOf(*markBucket_);
      if (!values) return fail(values.error());
      for (const auto& [value, n] : **values) {
        if (value < mark) st.below += n;
        if (value > mark) st.above += n;
      }
      if ((*values)->empty()) {
        std::vector<Value> params = {mark, mark};
        params.insert(params.end(), f_.params.begin(), f_.params.end());
        params.push_back(b);
        auto rows = c_.query(
            "SELECT SUM(CASE WHEN r.value < ? THEN 1 ELSE 0 END), "
            "SUM(CASE WHEN r.value > ? THEN 1 ELSE 0 END) FROM results r WHERE " +
                f_.where + " AND r.bucket = ?",
            params);
        if (!rows) return fail(rows.error());
        if (!rows->empty()) {
          st.below += cellInteger((*rows)[0], 0);
          st.above += cellInteger((*rows)[0], 1);
        }
      }
    }
    out_.standing = st;
    return {};
  }

  // The compared results nearest the mark on one side. A sparse bucket is read as part of
  // one ordered index range from the mark's bucket on; a crowded one (many runs of one
  // machine) first from the mark on inside the bucket, one index seek however many
  // results it holds, then the buckets beyond.
  Result<std::vector<Neighbour>> side(bool up, double mark, const std::string& exceptRun, int listed) {
    const int64_t b = bucketOf(mark);
    const char* cmp = up ? ">=" : "<";
    const char* order = up ? "" : " DESC";
    if (!markBucket_ || markBucket_->n <= kSparseBucket)
      return neighbours(c_,
                        f_.where + " AND r.bucket " + (up ? ">=" : "<=") + " ? AND r.value " + cmp +
                            " ? AND r.run_id <> ? ORDER BY r.bucket" + order + ", r.value" + order + " LIMIT ?",
                        with(f_.params, {b, mark, exceptRun, int64_t{listed}}));
    auto near = neighbours(c_,
                           f_.where + " AND r.bucket = ? AND r.value " + cmp + " ? AND r.run_id <> ? ORDER BY r.value" +
                               order + " LIMIT ?",
                           with(f_.params, {b, mark, exceptRun, int64_t{listed}}));
    if (!near || std::ssize(*near) >= listed) return near;
    auto more = neighbours(c_,
                           f_.where + " AND r.bucket " + (up ? ">" : "<") + " ? AND r.run_id <> ? ORDER BY r.bucket" +
                               order + ", r.value" + order + " LIMIT ?",
                           with(f_.params, {b, exceptRun, int64_t{listed - std::ssize(*near)}}));
    if (!more) return more;
    near->insert(near->end(), more->begin(), more->end());
    return near;
  }

  // Up to listed results on each side of the mark, best first.
  Status nearest(double mark, const std::string& exceptRun, bool higherIsBetter, int listed) {
    auto higher = side(true, mark, exceptRun, listed);
    if (!higher) return fail(higher.error());
    auto lower = side(false, mark, exceptRun, listed);
    if (!lower) return fail(lower.error());
    out_.nearest = std::move(*higher);
    out_.nearest.insert(out_.nearest.end(), lower->begin(), lower->end());
    std::stable_sort(out_.nearest.begin(), out_.nearest.end(), [&](const Neighbour& a, const Neighbour& z) {
      return higherIsBetter ? a.value > z.value : a.value < z.value;
    });
    return {};
  }

  Conn& c_;
  std::vector<Value> key_;  // test, cpu, disk of the count tables
  Filter f_;                // the same scope as a condition on results r
  Comparison out_;
  std::map<int64_t, ValueCounts> valuesIn_;
  const BucketCount* markBucket_ = nullptr;  // the mark's bucket among out_.buckets
};

}  // namespace

Result<Comparison> Store::compare(const Scope& scope, std::optional<double> mark, const std::string& exceptRun,
                                  bool higherIsBetter, int listed) {
  // One snapshot: counts, positions and lists agree even while runs arrive.
  std::optional<Comparison> out;
  auto st = db_->snapshot([&](Conn& c) -> Status {
    auto read = ComparisonReader(c, scope).read(mark, exceptRun, higherIsBetter, listed);
    if (!read) return fail(read.error());
    out = std::move(*read);
    return {};
  });
  if (!st) return fail(st.error());
  return std::move(*out);
}

namespace {

using ScopeKey = std::tuple<std::string, std::string, std::string>;
using BucketKey = std::tuple<std::string, std::string, std::string, int64_t>;

// One OR of equal terms over the key columns, and its parameters.
template <class Keys, class Put>
std::string anyOf(const Keys& keys, std::string_view term, std::vector<Value>& params, Put put) {
  std::string out;
  for (const auto& k : keys) {
    out += out.empty() ? "(" : " OR (";
    out += term;
    out += ")";
    put(k, params);
  }
  return out;
}

// The figures and the standing of one mark from its scope's buckets and the value counts
// of the buckets it needs; false when a needed bucket's value counts miss results.
bool fromCounts(const std::vector<BucketCount>& buckets,
                const std::function<const std::vector<std::pair<double, int64_t>>*(int64_t)>& valuesOf, double mark,
                Comparison& out) {
  out.buckets = buckets;
  for (const auto& b : buckets) out.n += b.n;
  const int64_t n = out.n;
  auto valueAt = [&](int64_t pos) -> std::optional<double> {
    int64_t before = 0;
    for (const auto& b : buckets) {
      if (pos < before + b.n) {
        const auto* values = valuesOf(b.bucket);
        if (!values) return std::nullopt;
        for (const auto& [value, k] : *values) {
          if (pos < before + k) return value;
          before += k;
        }
        return std::nullopt;
      }
      before += b.n;
    }
    return std::nullopt;
  };
  if (n > 0) {
    auto lo = valueAt(0), hi = valueAt(n - 1), midLow = valueAt((n - 1) / 2), midHigh = valueAt(n / 2);
    auto p10 = valueAt(percentilePosition(n, 10)), p90 = valueAt(percentilePosition(n, 90));
    if (!lo || !hi || !midLow || !midHigh || !p10 || !p90) return false;
    out.lowest = *lo;
    out.highest = *hi;
    out.median = n % 2 == 1 ? *midLow : (*midLow + *midHigh) * 0.5;
    out.p10 = *p10;
    out.p90 = *p90;
  }
  Standing st{mark, 0, 0};
  const int64_t mb = bucketOf(mark);
  for (const auto& b : buckets) {
    if (b.bucket < mb) st.below += b.n;
    if (b.bucket > mb) st.above += b.n;
    if (b.bucket != mb) continue;
    const auto* values = valuesOf(b.bucket);
    if (!values) return false;
    for (const auto& [value, k] : *values) {
      if (value < mark) st.below += k;
      if (value > mark) st.above += k;
    }
  }
  out.standing = st;
  return true;
}

}  // namespace

Result<std::vector<Comparison>> Store::standings(std::span<const Marked> marks) {
  std::vector<Comparison> out(marks.size());
  auto st = db_->snapshot([&](Conn& c) -> Status {
    std::set<ScopeKey> scopes;
    for (const auto& m : marks) scopes.insert({m.scope.test, m.scope.cpu, m.scope.disk});
    if (scopes.empty()) return {};
    std::vector<Value> params;
    auto put3 = [](const ScopeKey& k, std::vector<Value>& p) {
      p.insert(p.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k)});
    };
    // The statement first: it fills params.
    std::string sql = "SELECT test, cpu, disk, bucket, n FROM result_buckets WHERE n > 0 AND (" +
                      anyOf(scopes, "test = ? AND cpu = ? AND disk = ?", params, put3) +
                      ") ORDER BY test, cpu, disk, bucket";
    auto rows = c.query(sql, params);
    if (!rows) return fail(rows.error());
    std::map<ScopeKey, std::vector<BucketCount>> buckets;
    for (const auto& r : *rows)
      buckets[{cellText(r, 0), cellText(r, 1), cellText(r, 2)}].push_back({cellInteger(r, 3), cellInteger(r, 4)});
    // The buckets each mark needs: those of the six positions and of the mark.
    std::set<BucketKey> needed;
    for (const auto& m : marks) {
      ScopeKey k{m.scope.test, m.scope.cpu, m.scope.disk};
      const auto& bs = buckets[k];
      int64_t n = 0;
      for (const auto& b : bs) n += b.n;
      std::vector<int64_t> positions = {
          0, n - 1, (n - 1) / 2, n / 2, percentilePosition(n, 10), percentilePosition(n, 90)};
      for (int64_t pos : positions) {
        int64_t before = 0;
        for (const auto& b : bs) {
          if (pos >= before && pos < before + b.n)
            needed.insert({std::get<0>(k), std::get<1>(k), std::get<2>(k), b.bucket});
          before += b.n;
        }
      }
      needed.insert({std::get<0>(k), std::get<1>(k), std::get<2>(k), bucketOf(m.mark)});
    }
    params.clear();
    auto put4 = [](const BucketKey& k, std::vector<Value>& p) {
      p.insert(p.end(), {std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k)});
    };
    sql = "SELECT test, cpu, disk, bucket, value, n FROM result_values WHERE n > 0 AND (" +
          anyOf(needed, "test = ? AND cpu = ? AND disk = ? AND bucket = ?", params, put4) +
          ") ORDER BY test, cpu, disk, bucket, value";
    auto values = c.query(sql, params);
    if (!values) return fail(values.error());
    std::map<BucketKey, std::vector<std::pair<double, int64_t>>> valuesIn;
    for (const auto& r : *values)
      valuesIn[{cellText(r, 0), cellText(r, 1), cellText(r, 2), cellInteger(r, 3)}].emplace_back(cellReal(r, 4),
                                                                                                 cellInteger(r, 5));
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const auto& m = marks[i];
      ScopeKey k{m.scope.test, m.scope.cpu, m.scope.disk};
      const auto& bs = buckets[k];
      // A bucket's value counts are used only when they hold every result of the bucket.
      auto valuesOf = [&](int64_t bucket) -> const std::vector<std::pair<double, int64_t>>* {
        auto it = valuesIn.find({std::get<0>(k), std::get<1>(k), std::get<2>(k), bucket});
        auto b = std::find_if(bs.begin(), bs.end(), [&](const BucketCount& x) { return x.bucket == bucket; });
        if (it == valuesIn.end() || b == bs.end()) return nullptr;
        int64_t held = 0;
        for (const auto& [v, n] : it->second) held += n;
        return held == b->n ? &it->second : nullptr;
      };
      if (fromCounts(bs, valuesOf, m.mark, out[i])) continue;
      // Buckets an older server stored without value counts: read as compare() reads them.
      auto read = ComparisonReader(c, m.scope).read(m.mark, "", true, 0);
      if (!read) return fail(read.error());
      out[i] = std::move(*read);
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<TraitCount>> Store::betterTraits(const Scope& scope, double median, bool higherIsBetter) {
  auto f = filterOf(scope);
  // At or above the median (at or below it where lower is better): a range of the
  // scope's index from the median's bucket on.
  std::string where =
      f.where + (higherIsBetter ? " AND r.bucket >= ? AND r.value >= ?" : " AND r.bucket <= ? AND r.value <= ?");
  auto c = db_->reader();
  auto rows = c->query("SELECT r.traits, COUNT(*) FROM results r WHERE " + where + " GROUP BY r.traits",
                       with(f.params, {bucketOf(median), median}));
  if (!rows) return fail(rows.error());
  std::vector<TraitCount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({cellText(row, 0), cellInteger(row, 1)});
  return out;
}

}  // namespace pelmora::server
