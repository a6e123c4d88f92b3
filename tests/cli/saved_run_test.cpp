#include "cli/saved_run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "local_server.hpp"
#include "result/json.hpp"
#include "sample_run.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;

namespace pelmora::cli {
namespace {

using pelmora::testing::LocalServer;
using pelmora::testing::sampleRun;
using pelmora::testing::TempDir;
namespace fs = std::filesystem;

unsigned mode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SaveRun, TheIndentedRecordInANewFileOnlyTheUserReads) {
  TempDir dir;
  fs::path folder = dir / "cache/pelmora";
  auto run = sampleRun();
  auto saved = saveRun(run, folder.string());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, (folder / "run-20250301T140509Z.json").string());
  EXPECT_EQ(readFile(*saved), *result::encodeJSONIndent(run));
  EXPECT_EQ(mode(*saved), 0600u);
  EXPECT_EQ(mode(folder), 0700u);

  // A second run that started in the same second gets a name of its own.
  auto again = saveRun(run, folder.string());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, (folder / "run-20250301T140509Z-2.json").string());
  EXPECT_EQ(readFile(*saved), readFile(*again));
}

TEST(SaveRun, FailuresLeaveNothingBehind) {
  TempDir dir;
  std::ofstream(dir / "taken") << "a file where the folder should be";
  auto bad = sampleRun();
  bad.Results->front().Value = std::nan("");
  struct Case {
    std::string folder;
    result::Run run;
    std::string wantPrefix;
  } cases[] = {
      {"", sampleRun(), "no cache folder"},
      {dir / "taken", sampleRun(), "create folder " + dir / "taken" + ": "},
      {dir / "new", bad, "json: "},
  };
  for (const auto& c : cases) {
    auto saved = saveRun(c.run, c.folder);
    ASSERT_FALSE(saved) << c.folder;
    EXPECT_TRUE(saved.error().text().starts_with(c.wantPrefix)) << saved.error().text();
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(KeepUnsent, SaysWhereTheRunWentOrWhyItCouldNotBeKept) {
  TempDir dir;
  std::ostringstream report;
  keepUnsent(report, sampleRun(), dir.path());
  const std::string saved = dir / "run-20250301T140509Z.json";
  EXPECT_EQ(report.str(),
            "The results were saved to " + saved + ".\nSend them later with: pelmora -send " + saved + "\n");
  report.str("");
  keepUnsent(report, sampleRun(), "");
  EXPECT_EQ(report.str(), "The results could not be saved either: no cache folder (set HOME or XDG_CACHE_HOME)\n");
}

// The built program, as a user runs it, against a service that fails: the run that was
// measured is kept in the user's cache folder, byte for byte what -json printed.
TEST(KeepUnsent, TheBinaryKeepsTheRunWhenTheServerFails) {
  LocalServer srv;
  srv.answer(500, "oops");
  TempDir dir;
  fs::path cache = dir / "cache", output = dir / "output", errors = dir / "errors";
  std::string cmd = "XDG_CACHE_HOME='" + cache.string() + "' '" + std::string(PELMORA_BINARY) +
                    "' -json -yes -server '" + srv.url() + "' -no-disk -gpu none -disks none </dev/null >'" +
                    output.string() + "' 2>'" + errors.string() + "'";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  std::string out = readFile(output), err = readFile(errors);
  SCOPED_TRACE(err);
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_EQ(srv.count(), 1);

  std::smatch m;
  std::regex tail(
      "Could not send the results: server answered 500 Internal Server Error\n"
      "The results were saved to (.*/run-[0-9]{8}T[0-9]{6}Z\\.json)\\.\n"
      "Send them later with: pelmora -send (.*)\n$");
  ASSERT_TRUE(std::regex_search(err, m, tail));
  fs::path saved = m[1].str();
  EXPECT_EQ(m[2].str(), saved.string());
  EXPECT_EQ(saved.parent_path(), cache / "pelmora");
  EXPECT_EQ(mode(saved), 0600u);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(readFile(saved), out);

  // Later, the command it suggests: refused again, then accepted; the service gets the
  // very record that was measured.
  auto sendLater = [&] {
    std::string again = "'" + std::string(PELMORA_BINARY) + "' -send '" + saved.string() + "' -yes -server '" +
                        srv.url() + "' </dev/null >'" + output.string() + "' 2>'" + errors.string() + "'";
    int st = std::system(again.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(sendLater(), 1);
  EXPECT_EQ(readFile(output),
            "Could not send the results: server answered 500 Internal Server Error\n"
            "Send them later with: pelmora -send " +
                saved.string() + "\n");
  srv.answer(201, R"({"id":"r1","url":"https://example.test/r/1","status":"ok"})");
  EXPECT_EQ(sendLater(), 0);
  EXPECT_EQ(readFile(output), "\nYour results: https://example.test/r/1\n");
  EXPECT_EQ(readFile(errors), "");
  ASSERT_EQ(srv.count(), 3);
  EXPECT_EQ(nlohmann::json::parse(srv.requests()[2].body), nlohmann::json::parse(out));
  EXPECT_EQ(srv.requests()[2].body, srv.requests()[0].body);
}

TEST(SendLater, QuotesAFileNameTheShellWouldSplit) {
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/home/me/.cache/pelmora/run-20250301T140509Z.json", "/home/me/.cache/pelmora/run-20250301T140509Z.json"},
      {"/home/my files/run.json", "'/home/my files/run.json'"},
      {"/tmp/it's.json", "'/tmp/it'\\''s.json'"}};
  for (const auto& c : cases)
    EXPECT_EQ(sendLaterLine(c.path), std::string("Send them later with: pelmora -send ") + c.shown + "\n");
}

}  // namespace
}  // namespace pelmora::cli
