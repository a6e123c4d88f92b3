// The built program, run as a user would: offline, as JSON, without disk tests.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/runner.hpp"
#include "result/catalogue.hpp"
#include "result/json.hpp"
#include "result/labels.hpp"
#include "child.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;

namespace pelmora::cli {
namespace {

namespace fs = std::filesystem;

// A started copy of the program with its output going to two files in a private
// folder, removed when the object goes away.
class Program {
 public:
  Program(const std::vector<std::string>& args, const cpu_set_t* affinity)
      : child_(withBinary(args), dir_ / "out", dir_ / "err", {.affinity = affinity}) {}
  // The exit status, or -1.
  int wait() { return testing::exitCode(child_.wait()); }
  void signal(int sig) { child_.signal(sig); }
  std::string out() const { return readFile(dir_ / "out"); }
  std::string err() const { return readFile(dir_ / "err"); }

 private:
  static std::vector<std::string> withBinary(std::vector<std::string> args) {
    args.insert(args.begin(), PELMORA_BINARY);
    return args;
  }
  TempDir dir_{"", "pelmora-run-test-"};
  testing::Child child_;
};

// Runs with one processor fewer than this process may use (when there are two or
// more), so that the all-threads count visibly follows the affinity mask.
TEST(RunBinary, OfflineJsonRunHasTheSixResults) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  int allowed = CPU_COUNT(&mask);
  if (allowed >= 2) {
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &mask)) {
        CPU_CLR(c, &mask);
        break;
      }
    --allowed;
  }
  Program child({"-json", "-offline", "-no-disk", "-gpu", "none"}, &mask);
  ASSERT_EQ(child.wait(), 0) << child.err();

  const std::string err = child.err();
  const std::string out = child.out();
  result::Run run;
  ASSERT_TRUE(result::decodeJSON(out, run).has_value()) << out;
  ASSERT_TRUE(run.Results.has_value());
  ASSERT_EQ(run.Results->size(), 6u) << out;

  struct Want {
    const char* id;
    bool all;
  };
  const Want want[] = {{"cpu.single.flate/v1", false}, {"cpu.multi.flate/v1", true}, {"cpu.single.sha256/v1", false},
                       {"cpu.multi.sha256/v1", true},  {"mem.copy/v1", false},       {"mem.latency/v1", false}};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const result::Result& r = (*run.Results)[i];
    const result::TestInfo& row = **result::MustLookup(want[i].id);
    EXPECT_EQ(r.Test, want[i].id);
    EXPECT_EQ(r.Unit, row.Unit);
    EXPECT_EQ(r.Threads, want[i].all ? allowed : 1) << r.Test;
    EXPECT_FALSE(r.Device.has_value());
    ASSERT_TRUE(r.Samples.has_value());
    EXPECT_GE(r.Samples->size(), 3u);
    EXPECT_LE(r.Samples->size(), 30u);
    for (double s : *r.Samples) EXPECT_EQ(bench::round(s), s) << r.Test << " sample " << s << " is not rounded";
    EXPECT_DOUBLE_EQ(r.Value, result::Median(*r.Samples));
    EXPECT_GE(r.Value, row.Min) << r.Test;
    EXPECT_LE(r.Value, row.Max) << r.Test;
    EXPECT_GE(r.DurationMS, 1);

    const std::string line = "  [" + std::to_string(i + 1) + "/6] " + row.Label + "\n";
    std::size_t pos = err.find(line, at);
    EXPECT_NE(pos, std::string::npos) << "missing progress line " << line << " in\n" << err;
    if (pos != std::string::npos) at = pos + line.size();
  }
  // The only warnings a run without disks may give are the interference notices, each
  // right after the progress line of the test it is about; on a busy machine they are
  // the honest outcome.
  const std::regex notice(
      "(other programs used|the hypervisor took) [0-9]+% of the (processor time|disk's transfers) during this "
      "test, so its figure may be low");
  std::string current;
  std::istringstream lines(err);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(  \[[0-9]+/6\] (.*))"))) current = m[1];
    if (l.find("warning:") == std::string::npos) continue;
    const std::string head = "  warning: " + current + ": ";
    EXPECT_TRUE(!current.empty() && l.starts_with(head) && std::regex_match(l.substr(head.size()), notice))
        << l << "\nin\n"
        << err;
  }
  EXPECT_NE(err.find("\nRunning tests. Close other programs for a fair result.\n"), std::string::npos);
}

// Ctrl+C during the processor tests: "Cancelled." on the report stream, status 130,
// and no run record.
TEST(RunBinary, InterruptDuringProcessorTests) {
  Program child({"-json", "-offline", "-no-disk", "-gpu", "none"}, nullptr);
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = child.err().find("  [1/6] ") != std::string::npos;
  }
  ASSERT_TRUE(started) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(), 130);
  const std::string err = child.err();
  EXPECT_NE(err.find("\nCancelled.\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("[5/6]"), std::string::npos) << err;
  EXPECT_EQ(child.out(), "");
}

}  // namespace
}  // namespace pelmora::cli
