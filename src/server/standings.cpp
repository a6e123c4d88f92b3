/*
 * Places each result of a run among stored runs and words the reasons behind a low one.
 * standingsOf gathers the scopes of the results, reads them from the store in one call and turns
 * each answer into a standing. For a low figure in a hardware scope it fetches the trait counts of
 * better runs and hands them to reasonsFor, which compares them with this machine trait by trait
 * through Reasons. resultRowsOf builds the rows to be stored from the same model and trait
 * helpers, so that stored rows and later lookups use the same names.
 */
#include "server/standings.hpp"

#include <map>

#include "base/text.hpp"
#include "server/validate.hpp"

namespace pelmora::server {

namespace {

// How the runs that did better hold one trait: how many hold each value.
struct Spread {
  std::map<std::string, int64_t> byValue;
  int64_t known = 0;  // runs that hold the trait at all
};

// Each traits text counts with its number of runs, not once. With one text holding a trait for 3
// runs and another lacking it for 4, total becomes 7 but that trait's known stays 3.
std::map<std::string, Spread> spreadOf(const std::vector<TraitCount>& better, int64_t& total) {
  std::map<std::string, Spread> out;
  total = 0;
  for (const auto& tc : better) {
    total += tc.n;
    for (const auto& [name, value] : decodeTraits(tc.traits)) {
      auto& s = out[name];
      s.byValue[value] += tc.n;
      s.known += tc.n;
    }
  }
  return out;
}

// Text that is no number gives 0, which ordered() takes as no usable value for this machine and
// never as a higher one.
int64_t number(const std::string& s) {
  auto v = parseUint(s);
  return v ? static_cast<int64_t>(*v) : 0;
}

std::string word(int64_t n) {
  static const char* const kWords[] = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight"};
  return n >= 0 && n <= 8 ? kWords[n] : grouped(n);
}

// The reasons' common frame: what this machine does, then how many of the faster runs
// do otherwise.
class Reasons {
 public:
  // spreadOf fills faster_ while spread_ is being initialised, so faster_ must be declared before
  // spread_; the other way round its initialiser would set the total back to 0.
  Reasons(const Traits& mine, const std::vector<TraitCount>& better, std::string_view scope)
      : mine_(mine), spread_(spreadOf(better, faster_)), scope_(scope) {}

  // An ordered trait where more is faster: a reason when most of the faster runs that
  // hold it have more than this machine. what(v) says what a value means; same(v) how
  // the faster runs hold the most common higher value, more() how they hold any.
  template <class What, class Same>
  void ordered(std::string_view name, What what, Same same, const std::string& more) {
    auto mine = mine_.find(name);
    auto spread = spread_.find(std::string(name));
    if (mine == mine_.end() || spread == spread_.end()) return;
    int64_t m = number(mine->second), higher = 0, commonN = 0, common = 0;
    if (m <= 0) return;
    // The map is in text order, and only a strictly larger count replaces the common value, so on
    // a tie the first text wins ("10" comes before "2").
    for (const auto& [value, n] : spread->second.byValue) {
      int64_t v = number(value);
      if (v <= m) continue;
      higher += n;
      if (n > commonN) commonN = n, common = v;
    }
    // The majority is taken among runs that hold the trait, and exactly half is not enough. With
    // one channel here and better runs of 2 with one, 4 with two and 4 with four, higher is 8 of
    // 10 and passes, but no single value exceeds half (4 * 2 <= 10), so the sentence says "use
    // more" with 8. With 41 of 47 on two channels it says "use two".
    if (higher * 2 <= spread->second.known) return;
    if (commonN * 2 > spread->second.known)
      add(what(m), commonN, same(common));
    else
      add(what(m), higher, more);
  }

  // A named trait: a reason when most of the faster runs that hold it hold one other
  // value. only: the one value of this machine that counts (empty: any).
  template <class What, class Other>
  void named(std::string_view name, std::string_view only, What what, Other other) {
    auto mine = mine_.find(name);
    auto spread = spread_.find(std::string(name));
    if (mine == mine_.end() || spread == spread_.end()) return;
    if (!only.empty() && mine->second != only) return;
    const std::string* common = nullptr;
    int64_t commonN = 0;
    for (const auto& [value, n] : spread->second.byValue)
      if (n > commonN) commonN = n, common = &value;
    // The most common value must differ from this machine's and be held by more than half: 5 of 9
    // gives a reason, 5 of 10 does not.
    if (!common || *common == mine->second || commonN * 2 <= spread->second.known) return;
    add(what(mine->second), commonN, other(*common));
  }

  void plain(std::string text) { out_.push_back(std::move(text)); }
  std::vector<std::string> take() { return std::move(out_); }

 private:
  void add(const std::string& mine, int64_t n, const std::string& theirs) {
    // The second number is all faster runs, including those that lack the trait, so it can be
    // larger than the count the majority was taken from.
    out_.push_back(mine + "; " + grouped(n) + " of the " + grouped(faster_) + " faster runs of this " +
                   std::string(scope_) + " " + theirs);
  }

  // Held by reference, as scope_ is a view: both must outlive this object.
  const Traits& mine_;
  int64_t faster_ = 0;
  std::map<std::string, Spread> spread_;
  std::string_view scope_;
  std::vector<std::string> out_;
};

// Rounds to the nearest megabyte: 1,500,000 gives 2 and 1,499,999 gives 1.
std::string megabytes(int64_t bytesPerSecond) { return grouped((bytesPerSecond + 500'000) / 1'000'000) + " MB/s"; }

}  // namespace

std::optional<HardwareScope> hardwareScopeOf(const result::Machine& machine, const result::Result& r,
                                             const result::TestInfo& row) {
  HardwareScope s;
  if (row.Component == "cpu" || row.Component == "ram") {
    s = {result::kScopeProcessor, machine.CPU.Model};
  } else if (row.isStorage()) {
    s = {result::kScopeDrive, deviceModelOf(machine, r, row)};
    // A drive without a model is no hardware of its own.
    if (startsWith(s.model, "Unidentified ")) return std::nullopt;
  } else if (row.Component == "gpu") {
    s = {result::kScopeGraphics, deviceModelOf(machine, r, row)};
  } else {
    return std::nullopt;
  }
  if (s.model.empty()) return std::nullopt;
  return s;
}

// Both bounds are strict, so a value equal to P10 or P90 is not low.
bool lowFigure(const result::ResultStanding& s, double value, bool higherIsBetter) {
  if (s.Runs < kReasonMinRuns) return false;
  return higherIsBetter ? value < s.P10 : value > s.P90;
}

std::vector<std::string> reasonsFor(const Traits& mine, const std::vector<TraitCount>& better, std::string_view scope,
                                    const result::Result& r) {
  // The order of the calls below is the order of the sentences in the answer.
  Reasons out(mine, better, scope);
  out.ordered(
      kTraitChannels,
      [](int64_t m) { return "this machine's memory runs in " + word(m) + (m == 1 ? " channel" : " channels"); },
      [](int64_t v) { return "use " + word(v); }, "use more");
  out.ordered(
      kTraitModules,
      [](int64_t m) { return "this machine has " + word(m) + (m == 1 ? " memory module" : " memory modules"); },
      [](int64_t v) { return "have " + word(v); }, "have more");
  out.ordered(
      kTraitSpeed, [](int64_t m) { return "this machine's memory runs at " + grouped(m) + " MT/s"; },
      [](int64_t v) { return "run it at " + grouped(v) + " MT/s"; }, "run it faster");
  // Having both traits is what triggers this sentence; their values are not compared here.
  if (auto at = mine.find(kTraitLinkName), most = mine.find(kTraitLinkMost); at != mine.end() && most != mine.end())
    out.plain("this drive's link runs at " + at->second + ", below the " + most->second + " it can use");
  out.ordered(
      kTraitLink, [](int64_t m) { return "this drive's link carries at most " + megabytes(m); },
      [](int64_t v) { return "have a link of " + megabytes(v); }, "have a faster link");
  out.named(
      kTraitFilesystem, "", [](const std::string& m) { return "the test folder is on " + m; },
      [](const std::string& v) { return "use " + v; });
  // Only a machine whose own value is "1" gets this reason, so the majority value it is compared
  // with is some other one, worded as "are not".
  out.named(
      kTraitEncrypted, "1", [](const std::string&) { return std::string("the test folder is encrypted"); },
      [](const std::string&) { return std::string("are not"); });
  out.named(
      kTraitVirtual, "1", [](const std::string&) { return std::string("this machine is a virtual machine"); },
      [](const std::string&) { return std::string("are not"); });
  out.named(
      kTraitKernel, "", [](const std::string& m) { return "this machine runs Linux " + m; },
      [](const std::string& v) { return "run Linux " + v; });
  for (const auto& w : r.Warnings) out.plain("the test warned: " + w);
  return out.take();
}

std::vector<ResultRow> resultRowsOf(const result::Run& run) {
  std::vector<ResultRow> out;
  if (!run.Results) return out;
  // No result is skipped, because storeRuns takes a row's place in the list as its position.
  for (const auto& r : *run.Results) {
    auto [row, found] = result::Lookup(r.Test);
    out.push_back({r.Test, r.Value, run.Machine.CPU.Model, deviceModelOf(run.Machine, r, row), !r.Warnings.empty(),
                   noisyReason(r).has_value(), encodeTraits(traitsOf(run.Machine, r, row))});
  }
  return out;
}

Result<std::vector<result::ResultStanding>> standingsOf(Store& store, const result::Run& run, bool all) {
  std::vector<result::ResultStanding> out;
  if (!run.Results) return out;
  const auto& results = *run.Results;
  // Every scope of every result first, then one read of them all.
  struct Wanted {
    std::size_t result;
    std::string_view name;
    std::string model;
  };
  // wanted and marks grow together: entry k of one describes entry k of the other, and of the
  // answer read below. Two results with known hardware and all set give four entries: hardware and
  // all for the first, then the same for the second.
  std::vector<Wanted> wanted;
  std::vector<Store::Marked> marks;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    auto [row, found] = result::Lookup(r.Test);
    if (!found) continue;
    if (auto hw = hardwareScopeOf(run.Machine, r, row)) {
      // An empty model means no filter. Drive and graphics models both go into disk, since
      // resultRowsOf stores deviceModelOf in that one column.
      Scope s{r.Test, "", ""};
      (hw->name == result::kScopeProcessor ? s.cpu : s.disk) = hw->model;
      wanted.push_back({i, hw->name, hw->model});
      marks.push_back({s, r.Value});
    }
    if (all) {
      wanted.push_back({i, result::kScopeAll, ""});
      marks.push_back({Scope{r.Test, "", ""}, r.Value});
    }
  }
  auto read = store.standings(marks);
  if (!read) return fail(read.error());
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const auto& w = wanted[k];
    const auto& c = (*read)[k];
    const auto& r = results[w.result];
    auto [row, found] = result::Lookup(r.Test);
    // A scope without compared runs has no standing, and going on would divide by zero in
    // Percentile.
    if (c.n == 0 || !c.standing) continue;
    // Percentile is cut, not rounded: 7 below among 47 runs gives 14.
    result::ResultStanding s{.Result = static_cast<int>(w.result),
                             .Test = r.Test,
                             .Scope = std::string(w.name),
                             .Model = w.model,
                             .Runs = c.n,
                             .Below = c.standing->below,
                             .Above = c.standing->above,
                             .Percentile = static_cast<int>(c.standing->below * 100 / c.n),
                             .Median = c.median,
                             .P10 = c.p10,
                             .P90 = c.p90};
    // Only hardware scopes get reasons; a low figure among all runs gets none.
    if (w.name != result::kScopeAll && lowFigure(s, r.Value, row.HigherIsBetter)) {
      // The scope's median is passed as the mark for better runs, not this result's own value. If
      // this read fails, the whole call fails and the standings already built are dropped.
      auto better = store.betterTraits(marks[k].scope, c.median, row.HigherIsBetter);
      if (!better) return fail(better.error());
      std::string_view noun = w.name == result::kScopeGraphics ? std::string_view("graphics device") : w.name;
      s.Reasons = reasonsFor(traitsOf(run.Machine, r, row), *better, noun, r);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pelmora::server
