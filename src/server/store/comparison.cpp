#include "server/store/comparison.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <span>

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

// The best compared results of f, best first.
Result<std::vector<Neighbour>> bestOf(Conn& c, const Filter& f, bool higherIsBetter, int count) {
  return neighbours(c,
                    f.where + (higherIsBetter ? " ORDER BY r.bucket DESC, r.value DESC LIMIT ?"
                                              : " ORDER BY r.bucket, r.value LIMIT ?"),
                    with(f.params, {int64_t{count}}));
}

// Every non-empty bucket of a scope (key: test, cpu, disk) with its count, lowest first.
Result<std::vector<BucketCount>> bucketCounts(Conn& c, const std::vector<Value>& key) {
  auto rows = c.query(
      "SELECT bucket, n FROM result_buckets WHERE test = ? AND cpu = ? AND disk = ? AND n > 0 ORDER BY bucket", key);
  if (!rows) return fail(rows.error());
  std::vector<BucketCount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({cellInteger(row, 0), cellInteger(row, 1)});
  return out;
}

using ValueCounts = std::vector<std::pair<double, int64_t>>;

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
    auto best = bestOf(c_, f_, higherIsBetter, 2 * listed);
    if (!best) return fail(best.error());
    out_.best = std::move(*best);
    return std::move(out_);
  }

 private:
  // The scope's counts and its non-empty buckets.
  Status counts() {
    auto scope =
        c_.query("SELECT counted, disturbed, noisy FROM result_scopes WHERE test = ? AND cpu = ? AND disk = ?", key_);
    if (!scope) return fail(scope.error());
    if (!scope->empty()) {
      out_.disturbed = cellInteger((*scope)[0], 1);
      out_.noisy = cellInteger((*scope)[0], 2);
    }
    auto buckets = bucketCounts(c_, key_);
    if (!buckets) return fail(buckets.error());
    // The bucket counts are the truth for positions; they equal the scope's count unless
    // the two were written by different versions of the program.
    out_.buckets = std::move(*buckets);
    for (const auto& b : out_.buckets) out_.n += b.n;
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

// The positions a standing reads: the two middle ones (the same for an odd count), the
// 10th and the 90th percentile.
std::array<int64_t, 4> standingPositions(int64_t n) {
  return {(n - 1) / 2, n / 2, percentilePosition(n, 10), percentilePosition(n, 90)};
}

// What a standing reads of one scope, each list lowest first: its compared count, its
// group counts, the buckets of a group and the value counts of a bucket. A group or a
// bucket that was not read gives none.
class ScopeParts {
 public:
  virtual ~ScopeParts() = default;
  virtual Result<int64_t> counted() = 0;
  virtual Result<std::span<const BucketCount>> groups() = 0;  // bucket: the group
  virtual Result<std::span<const BucketCount>> bucketsOf(int64_t group) = 0;
  virtual Result<const ValueCounts*> valuesOf(int64_t bucket) = 0;
};

int64_t sumOf(std::span<const BucketCount> counts) {
  int64_t n = 0;
  for (const auto& c : counts) n += c.n;
  return n;
}

int64_t sumOf(const ValueCounts& counts) {
  int64_t n = 0;
  for (const auto& [v, k] : counts) n += k;
  return n;
}

// The figures and the standing of one mark from its scope's parts; false when the counts
// disagree with each other (a process of an older version, which keeps fewer counts,
// writes to the same database): the scope is then read in full.
Result<bool> fromParts(ScopeParts& s, double mark, Comparison& out) {
  auto counted = s.counted();
  if (!counted) return fail(counted.error());
  auto groups = s.groups();
  if (!groups) return fail(groups.error());
  const int64_t n = sumOf(*groups);
  if (n != *counted) return false;
  out.n = n;
  // The group, the bucket, then the value at a position, each from a few counts.
  auto valueAt = [&](int64_t pos) -> Result<std::optional<double>> {
    int64_t before = 0;
    for (const auto& g : *groups) {
      if (pos >= before + g.n) {
        before += g.n;
        continue;
      }
      auto buckets = s.bucketsOf(g.bucket);
      if (!buckets) return fail(buckets.error());
      if (sumOf(*buckets) != g.n) return std::nullopt;
      for (const auto& b : *buckets) {
        if (pos >= before + b.n) {
          before += b.n;
          continue;
        }
        auto values = s.valuesOf(b.bucket);
        if (!values) return fail(values.error());
        if (!*values || sumOf(**values) != b.n) return std::nullopt;
        for (const auto& [value, k] : **values) {
          if (pos < before + k) return value;
          before += k;
        }
      }
    }
    return std::nullopt;
  };
  if (n > 0) {
    std::array<double, 4> at{};
    auto positions = standingPositions(n);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      auto v = valueAt(positions[i]);
      if (!v) return fail(v.error());
      if (!*v) return false;
      at[i] = **v;
    }
    out.median = n % 2 == 1 ? at[0] : (at[0] + at[1]) * 0.5;
    out.p10 = at[2];
    out.p90 = at[3];
  }
  Standing st{mark, 0, 0};
  const int64_t mb = bucketOf(mark), mg = groupOf(mb);
  for (const auto& g : *groups) {
    if (g.bucket < mg) st.below += g.n;
    if (g.bucket > mg) st.above += g.n;
    if (g.bucket != mg) continue;
    auto buckets = s.bucketsOf(mg);
    if (!buckets) return fail(buckets.error());
    if (sumOf(*buckets) != g.n) return false;
    for (const auto& b : *buckets) {
      if (b.bucket < mb) st.below += b.n;
      if (b.bucket > mb) st.above += b.n;
      if (b.bucket != mb) continue;
      auto values = s.valuesOf(mb);
      if (!values) return fail(values.error());
      if (!*values || sumOf(**values) != b.n) return false;
      for (const auto& [value, k] : **values) {
        if (value < mark) st.below += k;
        if (value > mark) st.above += k;
      }
    }
  }
  out.standing = st;
  return true;
}

// A scope's parts read as they are needed, each with one short statement: for SQLite,
// where a statement costs no round trip.
class ReadAsNeeded final : public ScopeParts {
 public:
  ReadAsNeeded(Conn& c, const Scope& scope) : c_(c), key_{scope.test, scope.cpu, scope.disk} {}

  Result<int64_t> counted() override {
    auto rows = c_.query("SELECT counted FROM result_scopes WHERE test = ? AND cpu = ? AND disk = ?", key_);
    if (!rows) return fail(rows.error());
    return rows->empty() ? 0 : cellInteger((*rows)[0], 0);
  }

  Result<std::span<const BucketCount>> groups() override {
    if (groupsRead_) return std::span<const BucketCount>(groups_);
    groupsRead_ = true;
    auto rows = c_.query(
        "SELECT grp, n FROM result_groups WHERE test = ? AND cpu = ? AND disk = ? AND n > 0 ORDER BY grp", key_);
    if (!rows) return fail(rows.error());
    for (const auto& r : *rows) groups_.push_back({cellInteger(r, 0), cellInteger(r, 1)});
    return std::span<const BucketCount>(groups_);
  }

  Result<std::span<const BucketCount>> bucketsOf(int64_t group) override {
    auto [it, fresh] = buckets_.try_emplace(group);
    if (fresh) {
      auto rows = c_.query(
          "SELECT bucket, n FROM result_buckets WHERE test = ? AND cpu = ? AND disk = ? AND bucket >= ? AND "
          "bucket < ? AND n > 0 ORDER BY bucket",
          with(key_, {group << kGroupShift, (group + 1) << kGroupShift}));
      if (!rows) return fail(rows.error());
      for (const auto& r : *rows) it->second.push_back({cellInteger(r, 0), cellInteger(r, 1)});
    }
    return std::span<const BucketCount>(it->second);
  }

  Result<const ValueCounts*> valuesOf(int64_t bucket) override {
    auto [it, fresh] = values_.try_emplace(bucket);
    if (fresh) {
      auto rows = c_.query(
          "SELECT value, n FROM result_values WHERE test = ? AND cpu = ? AND disk = ? AND bucket = ? AND n > 0 "
          "ORDER BY value",
          with(key_, {bucket}));
      if (!rows) return fail(rows.error());
      for (const auto& r : *rows) it->second.emplace_back(cellReal(r, 0), cellInteger(r, 1));
    }
    return &it->second;
  }

 private:
  Conn& c_;
  std::vector<Value> key_;
  std::vector<BucketCount> groups_;
  bool groupsRead_ = false;
  std::map<int64_t, std::vector<BucketCount>> buckets_;
  std::map<int64_t, ValueCounts> values_;
};

// The parts of every scope of a list of marks read with one statement: for PostgreSQL,
// where each statement is a round trip, and one statement reads one snapshot without a
// transaction around it. k lists the marks: their index, scope, group and bucket. The
// window sums give each group and each bucket of a group read how many results lie
// before it, and the positions follow from the total as standingPositions() gives them:
// the statement returns the scope's count, its group counts, every bucket of the groups
// that hold a position or the mark, and the value counts of the buckets that do.
std::string partsSQL(std::size_t marks) {
  std::string k;
  for (std::size_t i = 0; i < marks; ++i)
    k += std::string(i ? ", " : "") +
         "(CAST(? AS BIGINT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS BIGINT), CAST(? AS BIGINT))";
  const std::string width = std::to_string(int64_t{1} << kGroupShift);
  return "WITH k (i, test, cpu, disk, mg, mb) AS (VALUES " + k +
         "), "
         "q (j) AS (VALUES (0), (1), (2), (3)), "
         "g AS (SELECT k.i, g.grp, g.n, "
         "CAST(SUM(g.n) OVER (PARTITION BY k.i ORDER BY g.grp ROWS UNBOUNDED PRECEDING) AS BIGINT) - g.n AS before, "
         "CAST(SUM(g.n) OVER (PARTITION BY k.i) AS BIGINT) AS total "
         "FROM k JOIN result_groups g ON g.test = k.test AND g.cpu = k.cpu AND g.disk = k.disk WHERE g.n > 0), "
         "t AS (SELECT DISTINCT i, total FROM g), "
         "p AS (SELECT t.i, CASE q.j WHEN 0 THEN (t.total - 1) / 2 WHEN 1 THEN t.total / 2 "
         "WHEN 2 THEN (t.total * 10 + 99) / 100 - 1 ELSE (t.total * 90 + 99) / 100 - 1 END AS pos FROM t CROSS JOIN "
         "q), "
         "rg AS (SELECT g.i, g.grp, g.before FROM g JOIN p ON p.i = g.i AND p.pos >= g.before AND p.pos < g.before + "
         "g.n UNION SELECT g.i, g.grp, g.before FROM g JOIN k ON k.i = g.i AND g.grp = k.mg), "
         "b AS (SELECT rg.i, b.bucket, b.n, rg.before + CAST(SUM(b.n) OVER (PARTITION BY rg.i, rg.grp ORDER BY "
         "b.bucket "
         "ROWS UNBOUNDED PRECEDING) AS BIGINT) - b.n AS before "
         "FROM rg JOIN k ON k.i = rg.i JOIN result_buckets b ON b.test = k.test AND b.cpu = k.cpu AND b.disk = k.disk "
         "AND b.bucket >= rg.grp * " +
         width + " AND b.bucket < rg.grp * " + width + " + " + width +
         " WHERE b.n > 0), "
         "rb AS (SELECT b.i, b.bucket FROM b JOIN p ON p.i = b.i AND p.pos >= b.before AND p.pos < b.before + b.n "
         "UNION SELECT b.i, b.bucket FROM b JOIN k ON k.i = b.i AND b.bucket = k.mb) "
         "SELECT 0, k.i, 0, CAST(0 AS DOUBLE PRECISION), s.counted FROM k JOIN result_scopes s ON s.test = k.test AND "
         "s.cpu = k.cpu AND s.disk = k.disk "
         "UNION ALL SELECT 1, i, grp, CAST(0 AS DOUBLE PRECISION), n FROM g "
         "UNION ALL SELECT 2, i, bucket, CAST(0 AS DOUBLE PRECISION), n FROM b "
         "UNION ALL SELECT 3, rb.i, rb.bucket, v.value, v.n FROM rb JOIN k ON k.i = rb.i JOIN result_values v ON "
         "v.test = k.test AND v.cpu = k.cpu AND v.disk = k.disk AND v.bucket = rb.bucket WHERE v.n > 0 "
         "ORDER BY 1, 2, 3, 4";
}

// One scope's parts as partsSQL() read them.
class ReadAtOnce final : public ScopeParts {
 public:
  Result<int64_t> counted() override { return counted_; }
  Result<std::span<const BucketCount>> groups() override { return std::span<const BucketCount>(groups_); }
  Result<std::span<const BucketCount>> bucketsOf(int64_t group) override {
    auto from = std::lower_bound(buckets_.begin(), buckets_.end(), group,
                                 [](const BucketCount& b, int64_t g) { return groupOf(b.bucket) < g; });
    auto to = std::find_if(from, buckets_.end(), [&](const BucketCount& b) { return groupOf(b.bucket) != group; });
    return std::span<const BucketCount>(from, to);
  }
  Result<const ValueCounts*> valuesOf(int64_t bucket) override {
    auto it = values_.find(bucket);
    return it == values_.end() ? nullptr : &it->second;
  }

  // One row of partsSQL(): what it is, its group or bucket, its value and its count.
  void add(int64_t kind, int64_t key, double value, int64_t n) {
    switch (kind) {
      case 0: counted_ = n; break;
      case 1: groups_.push_back({key, n}); break;
      case 2: buckets_.push_back({key, n}); break;
      default: values_[key].emplace_back(value, n);
    }
  }

 private:
  int64_t counted_ = 0;
  std::vector<BucketCount> groups_, buckets_;
  std::map<int64_t, ValueCounts> values_;
};

// The standing of each mark from its scope's parts read on c: for PostgreSQL with one
// statement, for SQLite each part as it is needed. parts keeps what was read; inFull
// gets the marks whose counts disagree.
Status readStandings(Conn& c, bool pg, std::span<const Store::Marked> marks, std::vector<Comparison>& out,
                     std::vector<std::unique_ptr<ScopeParts>>& parts, std::vector<std::size_t>& inFull) {
  parts.clear();
  if (pg) {
    std::vector<Value> params;
    params.reserve(marks.size() * 6);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const auto& m = marks[i];
      const int64_t mb = bucketOf(m.mark);
      params.insert(params.end(), {static_cast<int64_t>(i), m.scope.test, m.scope.cpu, m.scope.disk, groupOf(mb), mb});
    }
    std::vector<ReadAtOnce*> read;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      auto p = std::make_unique<ReadAtOnce>();
      read.push_back(p.get());
      parts.push_back(std::move(p));
    }
    auto rows = c.query(partsSQL(marks.size()), params);
    if (!rows) return fail(rows.error());
    for (const auto& r : *rows) {
      auto i = static_cast<std::size_t>(cellInteger(r, 1));
      if (i >= read.size()) return fail("the standings statement named a mark it was not given");
      read[i]->add(cellInteger(r, 0), cellInteger(r, 2), cellReal(r, 3), cellInteger(r, 4));
    }
  } else {
    for (const auto& m : marks) parts.push_back(std::make_unique<ReadAsNeeded>(c, m.scope));
  }
  for (std::size_t i = 0; i < marks.size(); ++i) {
    auto done = fromParts(*parts[i], marks[i].mark, out[i]);
    if (!done) return fail(done.error());
    if (!*done) inFull.push_back(i);
  }
  return {};
}

}  // namespace

Result<std::vector<Comparison>> Store::standings(std::span<const Marked> marks) {
  std::vector<Comparison> out(marks.size());
  if (marks.empty()) return out;
  const bool pg = engine() == Engine::PostgreSQL;
  std::vector<std::size_t> inFull;  // marks whose counts disagree
  std::vector<std::unique_ptr<ScopeParts>> parts;
  // One statement reads one snapshot on PostgreSQL without a transaction around it.
  auto st = pg ? readStandings(*db_->reader(), pg, marks, out, parts, inFull)
               : db_->snapshot([&](Conn& c) { return readStandings(c, pg, marks, out, parts, inFull); });
  if (!st) return fail(st.error());
  parts.clear();
  if (inFull.empty()) return out;
  // Counts that disagree: those scopes are read from every bucket and, where the value
  // counts miss results, from the results themselves, as compare() reads them.
  st = db_->snapshot([&](Conn& c) -> Status {
    for (std::size_t i : inFull) {
      auto read = ComparisonReader(c, marks[i].scope).read(marks[i].mark, "", true, 0);
      if (!read) return fail(read.error());
      out[i] = std::move(*read);
    }
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

Result<std::vector<Comparison>> Store::summaries(std::span<const Ranked> scopes, int listed, int bars) {
  std::vector<Comparison> out(scopes.size());
  if (scopes.empty()) return out;
  const bool pg = engine() == Engine::PostgreSQL;
  std::vector<Marked> marks;
  for (const auto& s : scopes) marks.push_back({s.scope, 0});
  auto st = db_->snapshot([&](Conn& c) -> Status {
    std::vector<std::size_t> inFull;
    std::vector<std::unique_ptr<ScopeParts>> parts;
    if (auto read = readStandings(c, pg, marks, out, parts, inFull); !read) return read;
    std::vector<bool> full(scopes.size());
    for (std::size_t i : inFull) full[i] = true;
    for (std::size_t i = 0; i < scopes.size(); ++i) {
      auto& o = out[i];
      o.standing.reset();
      if (!full[i] && o.n > 0) {
        auto groups = parts[i]->groups();
        if (!groups) return fail(groups.error());
        // The histogram from the group counts when the values span at least a group a
        // bar; else from the buckets, at most bars groups of them. The groups are in
        // order, the group of 0 (drawn just below the others) first when there is one.
        const std::size_t zero = groups->front().bucket == groupOf(kZeroBucket) ? 1 : 0;
        const int64_t span = static_cast<int64_t>(zero) +
                             (groups->size() > zero ? groups->back().bucket - (*groups)[zero].bucket + 1 : 0);
        if (span >= bars) {
          o.buckets.assign(groups->begin(), groups->end());
          o.bucketShift = kGroupShift;
        } else {
          const auto& sc = scopes[i].scope;
          auto buckets = bucketCounts(c, {sc.test, sc.cpu, sc.disk});
          if (!buckets) return fail(buckets.error());
          o.buckets = std::move(*buckets);
          full[i] = sumOf(o.buckets) != o.n;
        }
      }
      if (full[i]) {
        auto read = ComparisonReader(c, scopes[i].scope).read(std::nullopt, "", scopes[i].higherIsBetter, listed);
        if (!read) return fail(read.error());
        o = std::move(*read);
        continue;
      }
      if (o.n == 0 || listed <= 0) continue;
      auto best = bestOf(c, filterOf(scopes[i].scope), scopes[i].higherIsBetter, 2 * listed);
      if (!best) return fail(best.error());
      o.best = std::move(*best);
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
