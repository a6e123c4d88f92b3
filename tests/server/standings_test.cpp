// Standings among the same hardware and the reasons under a low figure, checked against
// the runs the test stored, on SQLite and on PostgreSQL: for each case, thirty runs of one
// processor and drive, then one machine whose figures are low.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "server/standings.hpp"
#include "server/store/comparison.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

// Builds sets of runs in memory, stores them through a Store, and checks the standings the server
// computes against figures counted here with plain loops and a sort. Each case supplies edits for
// its peers and its low machine, plus a function that writes the expected reasons. exercise first
// builds and inserts the runs of every case, and only then asks for standings, because the scope
// of all runs spans the cases. A separate test covers a missing processor model and the limits of
// a low figure without a database.
constexpr const char* kSha = "cpu.multi.sha256/v1";
constexpr const char* kLatency = "mem.latency/v1";
constexpr const char* kRead = "disk.seqread/v1";
constexpr int kPeers = 30;

// A decode failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value; the run is returned either way.
result::Run desktop() {
  result::Run run;
  EXPECT_TRUE(result::decodeJSON(testing::fixture("run-desktop.json"), run));
  return run;
}

// Returns a reference into the run, so callers can both read and overwrite a figure. The test must
// be among the run's results, as the iterator is dereferenced directly.
result::Result& resultOf(result::Run& run, const char* test) {
  return *std::find_if(run.Results->begin(), run.Results->end(), [&](const auto& r) { return r.Test == test; });
}

// One case: how the peers and the low machine differ, and the reasons expected under
// each low figure, given the peers that did better than the median.
struct Case {
  const char* name;
  // Called with the peer's index after its figures are set, so a case decides by index which peers
  // differ.
  std::function<void(int, result::Run&)> peer;
  std::function<void(result::Run&)> me;
  // test -> reasons, from the faster peers of that test's scope (processor or drive).
  std::function<std::vector<std::string>(const char* test, const std::vector<const result::Run*>& faster)> reasons;
};

int64_t countOf(const std::vector<const result::Run*>& runs, const std::function<bool(const result::Run&)>& pred) {
  return std::count_if(runs.begin(), runs.end(), [&](const result::Run* r) { return pred(*r); });
}

// Builds the middle of a reason, such as "13 of the 16 faster runs of this processor"; the caller
// adds what comes before and after.
std::string of(int64_t k, std::size_t n, const char* scope) {
  return grouped(k) + " of the " + grouped(static_cast<int64_t>(n)) + " faster runs of this " + scope;
}

std::vector<Case> cases() {
  return {
      {"one channel",
       [](int i, result::Run& r) {
         // Changes peers 0, 7, 14, 21 and 28. For the SHA-256 test the faster peers are 14 to 29,
         // three of them with one channel, so the reason says 13 of the 16.
         if (i % 7 == 0) r.Machine.Memory->Channels = 1;
       },
       [](result::Run& r) { r.Machine.Memory->Channels = 1; },
       [](const char* test, const std::vector<const result::Run*>& faster) -> std::vector<std::string> {
         // Memory channels are expected to explain the processor's figures only, never the
         // drive's.
         if (std::string(test) == kRead) return {};
         return {"this machine's memory runs in one channel; " +
                 of(countOf(faster, [](const result::Run& r) { return r.Machine.Memory->Channels == 2; }),
                    faster.size(), "processor") +
                 " use two"};
       }},
      {"a slower link",
       [](int i, result::Run& r) {
         if (i % 9 == 0) r.Machine.Disks[0].Link->Gen = 3;
       },
       [](result::Run& r) { r.Machine.Disks[0].Link->Gen = 3; },
       [](const char* test, const std::vector<const result::Run*>& faster) -> std::vector<std::string> {
         if (std::string(test) != kRead) return {};
         // The first reason compares the link with what the drive itself can use and needs no
         // peers; the second counts them. The limit is 8 GT/s × 4 lanes × 128/130 / 8 bits, about
         // 3,938 MB/s, and PCIe 4.0 doubles it.
         return {"this drive's link runs at PCIe 3.0 \u00d74, below the PCIe 4.0 \u00d74 it can use",
                 "this drive's link carries at most 3,938 MB/s; " +
                     of(countOf(faster, [](const result::Run& r) { return r.Machine.Disks[0].Link->Gen == 4; }),
                        faster.size(), "drive") +
                     " have a link of 7,877 MB/s"};
       }},
      {"encryption", [](int i, result::Run& r) { r.Machine.Disk.Encrypted = i % 6 == 1; },
       [](result::Run& r) { r.Machine.Disk.Encrypted = true; },
       [](const char* test, const std::vector<const result::Run*>& faster) -> std::vector<std::string> {
         if (std::string(test) != kRead) return {};
         // Peers 1, 7, 13, 19 and 25 are encrypted. Of the faster peers 14 to 29 that leaves out
         // 19 and 25, so 14 of the 16 are not.
         return {"the test folder is encrypted; " +
                 of(countOf(faster, [](const result::Run& r) { return !*r.Machine.Disk.Encrypted; }), faster.size(),
                    "drive") +
                 " are not"};
       }},
      {"a virtual machine", [](int, result::Run&) {}, [](result::Run& r) { r.Machine.Memory->Virtual = true; },
       [](const char* test, const std::vector<const result::Run*>& faster) -> std::vector<std::string> {
         // This reason applies to all three tests, so only the word for the scope changes. No peer
         // is virtual, so the count equals the total.
         std::string scope = std::string(test) == kRead ? "drive" : "processor";
         return {"this machine is a virtual machine; " +
                 of(static_cast<int64_t>(faster.size()), faster.size(), scope.c_str()) + " are not"};
       }},
      {"no difference", [](int, result::Run&) {}, [](result::Run&) {},
       [](const char*, const std::vector<const result::Run*>&) -> std::vector<std::string> { return {}; }},
  };
}

// The peers' figures spread evenly; the low machine's lie below every peer's (above, for
// the latency, where lower is better).
double peerValue(const char* test, int i) {
  // Within a case all peers' values differ: 14000 to 14290 here, 70 to 84.5 for the latency and
  // 3000 to 3580 for the read.
  if (std::string(test) == kSha) return 14000 + 10 * i;
  if (std::string(test) == kLatency) return 70 + 0.5 * i;
  return 3000 + 20 * i;
}
double lowValue(const char* test) {
  return std::string(test) == kLatency ? 120 : std::string(test) == kSha ? 7000 : 900;
}

NewRun stored(const std::string& id, const result::Run& run) {
  NewRun nr;
  nr.id = id;
  nr.receivedAt = "2026-12-01T10:00:00.000Z";
  nr.status = RunStatus::OK;
  nr.clientVersion = run.Client.Version;
  nr.cpuModel = run.Machine.CPU.Model;
  nr.memory = memorySummary(run.Machine);
  nr.startedAt = "2026-12-01T09:59:00Z";
  nr.record = *result::encodeJSON(run);
  nr.results = resultRowsOf(run);
  return nr;
}

void exercise(const std::string& address) {
  auto st = Store::Open(address, 2);
  ASSERT_TRUE(st) << st.error().text();
  Store& store = **st;
  const auto all = cases();
  std::vector<result::Run> everyone;  // every stored run, for the standings among all runs
  std::vector<std::vector<result::Run>> peersOf(all.size());
  std::vector<result::Run> mine(all.size());
  std::vector<NewRun> rows;
  for (std::size_t c = 0; c < all.size(); ++c) {
    for (int i = 0; i < kPeers; ++i) {
      auto r = desktop();
      // A model name per case keeps its 31 runs apart from the others, while the scope of all runs
      // holds 5 × 31 = 155.
      r.Machine.CPU.Model = format("Test CPU %zu", c);
      r.Machine.Disks[0].Model = r.Machine.Disk.Model = format("Test SSD %zu", c);
      for (const char* t : {kSha, kLatency, kRead}) resultOf(r, t).Value = peerValue(t, i);
      all[c].peer(i, r);
      peersOf[c].push_back(r);
      rows.push_back(stored(format("c%zup%d", c, i), r));
    }
    // Peer 0 gives the low machine the case's model names, but it may already carry the peers'
    // edit (0 is a multiple of 7 and of 9). Memory, link and encryption are therefore reset before
    // the case's own edit.
    auto me = peersOf[c][0];
    *me.Machine.Memory = *desktop().Machine.Memory;
    me.Machine.Disks[0].Link = desktop().Machine.Disks[0].Link;
    me.Machine.Disk.Encrypted = false;
    for (const char* t : {kSha, kLatency, kRead}) resultOf(me, t).Value = lowValue(t);
    all[c].me(me);
    mine[c] = me;
    rows.push_back(stored(format("c%zume", c), me));
  }
  ASSERT_TRUE(store.insertRuns(rows));
  for (const auto& nr : rows) {
    // Decoding the stored record makes the expected figures come from what was handed to the
    // store.
    result::Run r;
    ASSERT_TRUE(result::decodeJSON(nr.record, r));
    everyone.push_back(r);
  }

  for (std::size_t c = 0; c < all.size(); ++c) {
    SCOPED_TRACE(all[c].name);
    auto got = standingsOf(store, mine[c], true);
    ASSERT_TRUE(got) << got.error().text();
    for (const char* t : {kSha, kLatency, kRead}) {
      SCOPED_TRACE(t);
      auto [row, found] = result::Lookup(t);
      const bool drive = std::string(t) == kRead;
      const double value = resultOf(mine[c], t).Value;
      // The same hardware: this case's peers and the low machine; all runs: everyone's.
      for (const bool wholeSet : {false, true}) {
        std::vector<const result::Run*> scope;
        if (wholeSet) {
          for (const auto& r : everyone) scope.push_back(&r);
        } else {
          for (const auto& r : peersOf[c]) scope.push_back(&r);
          // The low machine was stored too, so it counts in its own scope.
          scope.push_back(&mine[c]);
        }
        std::vector<double> values;
        for (const auto* r : scope) values.push_back(resultOf(const_cast<result::Run&>(*r), t).Value);
        std::sort(values.begin(), values.end());
        const auto n = static_cast<int64_t>(values.size());
        const auto want = wholeSet ? result::kScopeAll : drive ? result::kScopeDrive : result::kScopeProcessor;
        auto s = std::find_if(got->begin(), got->end(), [&](const auto& x) { return x.Test == t && x.Scope == want; });
        ASSERT_NE(s, got->end());
        EXPECT_EQ((*mine[c].Results)[static_cast<std::size_t>(s->Result)].Test, t);
        EXPECT_EQ(s->Model, wholeSet ? "" : drive ? format("Test SSD %zu", c) : format("Test CPU %zu", c));
        EXPECT_EQ(s->Runs, n);
        // Strict comparisons leave out equal values, the run itself included. For the latency in
        // its own scope, 30 lie below and none above.
        int64_t below = std::count_if(values.begin(), values.end(), [&](double v) { return v < value; });
        int64_t above = std::count_if(values.begin(), values.end(), [&](double v) { return v > value; });
        EXPECT_EQ(s->Below, below);
        EXPECT_EQ(s->Above, above);
        // Integer division rounds down: 30 × 100 / 31 gives 96.
        EXPECT_EQ(s->Percentile, below * 100 / n);
        EXPECT_EQ(s->Median, result::Median(values));
        EXPECT_EQ(s->P10, values[static_cast<std::size_t>(percentilePosition(n, 10))]);
        EXPECT_EQ(s->P90, values[static_cast<std::size_t>(percentilePosition(n, 90))]);
        if (wholeSet) {
          EXPECT_TRUE(s->Reasons.empty());
          continue;
        }
        // The faster runs: the same hardware's at or above the median (at or below it
        // for the latency).
        std::vector<const result::Run*> faster;
        for (const auto* r : scope) {
          double v = resultOf(const_cast<result::Run&>(*r), t).Value;
          // The run at the median counts as faster. For the SHA-256 test the 16th of 31 values is
          // peer 14's 14140, so peers 14 to 29 make 16 runs.
          if (row.HigherIsBetter ? v >= s->Median : v <= s->Median) faster.push_back(r);
        }
        // Compares the full wording and the order of the reasons; "no difference" must give none,
        // however low the figure.
        EXPECT_EQ(s->Reasons, all[c].reasons(t, faster));
      }
    }
  }
}

PELMORA_ON_BOTH_ENGINES(Standings, EveryNumberAndReasonFromTheStoredRuns, exercise)

// A machine that says nothing of its hardware has no standing among the same hardware,
// and a figure within the usual range gets no reason.
TEST(Standings, NoHardwareNoScopeAndAnUsualFigureNoReason) {
  auto run = desktop();
  auto [sha, found] = result::Lookup(kSha);
  run.Machine.CPU.Model.clear();
  EXPECT_FALSE(hardwareScopeOf(run.Machine, resultOf(run, kSha), sha));
  result::ResultStanding s{.Runs = 50, .Median = 100, .P10 = 80, .P90 = 120};
  struct Check {
    double value;
    bool higherIsBetter, low;
  } checks[] = {{79, true, true}, {80, true, false}, {121, true, false}, {121, false, true}, {79, false, false}};
  // The limits are strict: 80 equals P10 and is not low, 79 is. Where lower is better, P90 is the
  // limit, so 121 is low and 79 is not.
  for (const auto& c : checks) EXPECT_EQ(lowFigure(s, c.value, c.higherIsBetter), c.low) << c.value;
  s.Runs = 9;
  // A figure of 1 is far below P10, yet nine runs are too few to call it low.
  EXPECT_FALSE(lowFigure(s, 1, true));
}

}  // namespace
}  // namespace pelmora::server
