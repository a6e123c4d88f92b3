// -send FILE: a run record saved earlier, sent instead of measuring.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/build_info.hpp"
#include "cli/run.hpp"
#include "cli/saved_run.hpp"
#include "local_server.hpp"
#include "result/json.hpp"

namespace pelmora::cli {
namespace {

using pelmora::testing::LocalServer;
using pelmora::testing::TempDir;
namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};
Outcome runWith(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int st = run(args, in, out, err);
  return {st, out.str(), err.str()};
}

result::Run savedRun() {
  result::Run r;
  r.Schema = result::kSchema;
  r.Client = {kClientVersion, "linux", "amd64", kToolchain};
  r.StartedAt = std::chrono::sys_days{std::chrono::March / 1 / 2025};
  r.Machine.CPU.Model = "Example CPU";
  r.Results.emplace();
  result::Result one;
  one.Test = "cpu.single.flate/v1";
  one.Unit = "MiB/s";
  one.Value = 12.5;
  r.Results->push_back(one);
  return r;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(Send, CannotBeCombinedWithAnOptionThatMeasuresOrLists) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
  } cases[] = {{{"-list"}, "list"},           {{"-json"}, "json"},
               {{"-offline"}, "offline"},     {{"-disk-dir", "/tmp"}, "disk-dir"},
               {{"-disks", "none"}, "disks"}, {{"-usb", "/media"}, "usb"},
               {{"-read-only"}, "read-only"}, {{"-no-disk"}, "no-disk"},
               {{"-gpu", "all"}, "gpu"}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-send", "run.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runWith(args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, std::string("-send cannot be combined with -") + c.name + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(Send, AFileThatIsNoRunRecordIsRefused) {
  TempDir dir;
  LocalServer srv;
  const fs::path big = dir / "big.json", junk = dir / "junk.json", other = dir / "other.json",
                 wrongType = dir / "type.json";
  write(big, std::string(kMaxSavedRun + 1, ' '));
  write(junk, "{not json");
  write(other, R"({"schema":"someone.else/v2"})");
  write(wrongType, R"({"schema":"pelmora.run/v1","duration_ms":"long"})");
  struct Case {
    fs::path file;
    std::string why;
  } cases[] = {
      {dir / "missing.json", "open " + (dir / "missing.json") + ": no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {big, "larger than 1 MiB, which no run record is"},
      {junk, "json: malformed input"},
      {other, "not a run record (schema \"someone.else/v2\", expected \"pelmora.run/v1\")"},
  };
  for (const auto& c : cases) {
    auto r = runWith({"-send", c.file.string(), "-yes", "-server", srv.url()});
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_EQ(r.err, "Cannot send " + c.file.string() + ": " + c.why + "\n") << c.file;
    EXPECT_EQ(r.out, "") << c.file;
  }
  auto r = runWith({"-send", wrongType.string(), "-yes", "-server", srv.url()});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Cannot send " + wrongType.string() + ": json: cannot read")) << r.err;
  EXPECT_EQ(srv.count(), 0);
}

TEST(Send, AsksFirstAndPrintsWhatASubmissionPrints) {
  TempDir dir;
  LocalServer srv;
  srv.answer(201, R"({"id":"r1","url":"https://example.test/r/1","status":"flagged","latest":"9.0.0"})");
  const fs::path file = dir / "run.json";
  write(file, *result::encodeJSONIndent(savedRun()));
  const std::string host = srv.url().substr(std::string("http://").size());

  auto refused = runWith({"-send", file.string(), "-server", srv.url()}, "no\n");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "\nSend these results to " + host +
                             "?\nThe submission includes hardware details, measurements and your country (from your "
                             "connection). Details: " +
                             host + "/privacy [y/N] Not sent.\n");
  EXPECT_EQ(srv.count(), 0);

  auto sent = runWith({"-send", file.string(), "-server", srv.url(), "-no-country"}, " YES \n");
  EXPECT_EQ(sent.status, 0);
  EXPECT_TRUE(sent.out.find("hardware details and measurements. Details: ") != std::string::npos) << sent.out;
  EXPECT_TRUE(sent.out.ends_with(
      "[y/N] \nYour results: https://example.test/r/1\nA newer version (9.0.0) is available at " + std::string(kSite) +
      "/download\nNote: this run looked unusual, so it is shown but not used in "
      "comparisons.\n"))
      << sent.out;
  EXPECT_EQ(sent.err, "");
  ASSERT_EQ(srv.count(), 1);
  result::Run expected = savedRun();
  expected.Country = "off";
  EXPECT_EQ(srv.requests()[0].body, *result::encodeJSON(expected));
}

}  // namespace
}  // namespace pelmora::cli
