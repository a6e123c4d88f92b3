// The lines after the run's address that say how this machine stands among the same
// hardware, from the standings of the service's answer.
#include "cli/standing.hpp"

#include <gtest/gtest.h>

namespace pelmora::cli {
namespace {

using result::ResultStanding;

result::Result measured(const char* test, double value) {
  result::Result r;
  r.Test = test;
  r.Value = value;
  return r;
}

// A run with a SHA-256 (all threads), a latency and a sequential-read result.
result::Run threeResults(double sha = 620, double latency = 80, double read = 3000) {
  result::Run run;
  run.Results.emplace();
  run.Results->push_back(measured("cpu.multi.sha256/v1", sha));
  run.Results->push_back(measured("mem.latency/v1", latency));
  run.Results->push_back(measured("disk.seqread/v1", read));
  return run;
}

ResultStanding standing(int index, const char* test, std::string_view scope, int64_t runs, int64_t below, int64_t above,
                        double median, double p10, double p90, std::vector<std::string> reasons = {},
                        std::string model = "") {
  return {.Result = index,
          .Test = test,
          .Scope = std::string(scope),
          .Model = std::move(model),
          .Runs = runs,
          .Below = below,
          .Above = above,
          .Percentile = runs ? static_cast<int>(below * 100 / runs) : 0,
          .Median = median,
          .P10 = p10,
          .P90 = p90,
          .Reasons = std::move(reasons)};
}

constexpr auto kCPU = result::kScopeProcessor;
constexpr auto kDrive = result::kScopeDrive;
constexpr auto kAll = result::kScopeAll;

// The SHA-256 standing among 212 runs that puts 620 in the lowest 5 %, at index and scope.
ResultStanding lowSHA(int index, std::string_view scope = kCPU, std::vector<std::string> reasons = {}) {
  return standing(index, "cpu.multi.sha256/v1", scope, 212, 9, 202, 1000, 700, 1200, std::move(reasons));
}

TEST(StandingBlock, OneLinePerUnusualResultAndOneForTheRest) {
  const std::string oneChannel = "this machine's memory runs in one channel; 41 of the 47 faster runs use two";
  struct Case {
    const char* name;
    result::Run run;
    std::vector<ResultStanding> standings;
    std::string want;
  } cases[] = {
      {"no standings: nothing", threeResults(), {}, ""},
      {"a low figure with its reason",
       threeResults(),
       {lowSHA(0, kCPU, {oneChannel}), standing(1, "mem.latency/v1", kCPU, 212, 100, 111, 80, 60, 100)},
       "Among 212 runs of the same processor: SHA-256, all threads 38 % below their median (lowest 5 %): " +
           oneChannel + ".\nThe other compared result is as expected.\n"},
      {"a high figure of a drive, named, and no reason",
       threeResults(620, 80, 3000),
       {standing(2, "disk.seqread/v1", kDrive, 47, 46, 0, 2000, 1500, 2500, {}, "Samsung SSD 980 1TB"),
        standing(0, "cpu.multi.sha256/v1", kCPU, 30, 10, 19, 600, 500, 700),
        standing(1, "mem.latency/v1", kCPU, 30, 10, 19, 80, 60, 100)},
       "Among 47 runs of the same drive (Samsung SSD 980 1TB): Sequential read 50 % above their median "
       "(highest 3 %).\nThe other 2 compared results are as expected.\n"},
      {"a latency above the 90th percentile",
       threeResults(620, 112, 3000),
       {standing(1, "mem.latency/v1", kCPU, 1200, 1190, 9, 80, 60, 100, {"the run warned: other work"})},
       "Among 1,200 runs of the same processor: Random access latency 40 % above their median (highest 1 %): "
       "the run warned: other work.\n"},
      {"every figure as expected",
       threeResults(),
       {standing(0, "cpu.multi.sha256/v1", kCPU, 12, 5, 6, 600, 500, 700),
        standing(1, "mem.latency/v1", kCPU, 12, 5, 6, 80, 60, 100),
        standing(0, "cpu.multi.sha256/v1", kAll, 5000, 10, 4989, 900, 700, 1000)},
       "All 2 compared results are as expected for the same hardware.\n"},
      {"one figure as expected",
       threeResults(),
       {standing(0, "cpu.multi.sha256/v1", kCPU, 12, 5, 6, 600, 500, 700)},
       "The compared result is as expected for the same hardware.\n"},
      {"fewer than 10 runs of the same hardware",
       threeResults(),
       {standing(0, "cpu.multi.sha256/v1", kCPU, 9, 0, 8, 1000, 700, 1200),
        standing(0, "cpu.multi.sha256/v1", kAll, 5000, 0, 4999, 1000, 700, 1200)},
       "Too few runs of the same hardware yet to say how this machine stands.\n"},
      {"all runs alone say nothing",
       threeResults(),
       {standing(0, "cpu.multi.sha256/v1", kAll, 5000, 0, 4999, 1000, 700, 1200)},
       ""},
      {"below every compared run, close to the median",
       threeResults(995, 80, 3000),
       {standing(0, "cpu.multi.sha256/v1", kCPU, 40, 0, 40, 1000, 998, 1002)},
       "Among 40 runs of the same processor: SHA-256, all threads less than 1 % below their median (below all of "
       "them).\n"},
      {"one line for a result however many scopes",
       threeResults(),
       {lowSHA(0), lowSHA(0, kDrive)},
       "Among 212 runs of the same processor: SHA-256, all threads 38 % below their median (lowest 5 %).\n"},
      {"a standing that names no result of this run is left out",
       threeResults(),
       {lowSHA(7), lowSHA(-1), lowSHA(1), lowSHA(0, "board")},
       ""},
      {"the service's texts reach the terminal printable",
       threeResults(),
       {standing(2, "disk.seqread/v1", kDrive, 47, 46, 0, 2000, 1500, 2500, {"a\x1b[2Jb", "c"}, "Disk\x07")},
       "Among 47 runs of the same drive (Disk\xef\xbf\xbd): Sequential read 50 % above their median (highest 3 %): "
       "a\xef\xbf\xbd[2Jb; c.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result::Response answer;
    answer.Standings = c.standings;
    EXPECT_EQ(standingBlock(answer, c.run), c.want);
  }
}

}  // namespace
}  // namespace pelmora::cli
