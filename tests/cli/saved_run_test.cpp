#include "cli/saved_run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "child.hpp"
#include "local_server.hpp"
#include "result/json.hpp"
#include "sample_run.hpp"
#include "test_files.hpp"

using pelmora::testing::readFile;

extern char** environ;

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
      "Send them later with: pelmora -send (.*) -server (.*)\n$");
  ASSERT_TRUE(std::regex_search(err, m, tail));
  fs::path saved = m[1].str();
  EXPECT_EQ(m[2].str(), saved.string());
  EXPECT_EQ(m[3].str(), srv.url());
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
                saved.string() + " -server " + srv.url() + "\n");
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

TEST(SendLater, RepeatsTheServerQuotedAndWithoutItsPassword) {
  struct Case {
    SendLater later;
    const char* tail;
  } cases[] = {
      {{}, ""},
      {{"", true}, " -no-country"},
      {{"https://results.example/", false}, " -server https://results.example/"},
      {{"https://results.example/base?a=1&b=2", true}, " -server 'https://results.example/base?a=1&b=2' -no-country"},
      {{"https://me:secret@results.example:8443", false}, " -server https://me:xxxxx@results.example:8443"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendLaterLine("/tmp/run.json", c.later),
              std::string("Send them later with: pelmora -send /tmp/run.json") + c.tail + "\n");
}

// The built program started with args (each one word) and no standard input, its
// output and errors going to files in dir; XDG_CACHE_HOME points into dir.
class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> args)
      : out_(dir / "out"),
        err_(dir / "err"),
        child_(withBinary(std::move(args)), out_, err_, {.env = {"XDG_CACHE_HOME=" + (dir / "cache").string()}}) {}

  // Waits until the output holds text; false when the program ended first.
  bool waitFor(const std::string& text) {
    while (readFile(out_).find(text) == std::string::npos) {
      if (!child_.running()) return false;
      ::usleep(20000);
    }
    return true;
  }
  void interrupt() const { child_.signal(SIGINT); }
  // The exit status, -1 when it ended by a signal.
  int wait() { return testing::exitCode(child_.wait()); }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  static std::vector<std::string> withBinary(std::vector<std::string> args) {
    args.insert(args.begin(), PELMORA_BINARY);
    return args;
  }
  fs::path out_, err_;
  testing::Child child_;
};

// After a failed -send: the command to send again repeats -server and -no-country when
// they were given, and is left out after a refusal that sending the same record again
// cannot mend (a 4xx other than 408 and 429); the file stays where it is either way.
TEST(SendLater, TheHintRepeatsTheOptionsAndOnlyWhenSendingAgainMayHelp) {
  TempDir dir;
  const fs::path file = dir / "run.json";
  std::ofstream(file) << *result::encodeJSONIndent(sampleRun());
  const std::string kept = readFile(file);
  struct Case {
    int status;
    const char* body;
    const char* retryAfter;
    std::string line;  // after "Could not send the results: "
    bool hint;
  } cases[] = {
      {500, "", "", "server answered 500 Internal Server Error", true},
      {503, R"({"error":"database down"})", "", "server refused the results: database down", true},
      {408, "", "", "server answered 408 Request Timeout", true},
      {429, R"({"error":"slow down"})", "100000", "server refused the results: slow down", true},
      {400, R"({"error":"invalid run","problems":["a"]})", "", "server refused the results (invalid run): a", false},
      {403, R"({"error":"this client version is blocked"})", "",
       "server refused the results: this client version is blocked", false},
      {413, "", "", "server answered 413 Payload Too Large", false},
  };
  for (const auto& c : cases) {
    for (bool noCountry : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (noCountry ? " -no-country" : ""));
      LocalServer srv;
      httplib::Headers h;
      if (*c.retryAfter) h.emplace("Retry-After", c.retryAfter);
      srv.answer(c.status, c.body, h);
      std::vector<std::string> args = {"-send", file.string(), "-yes", "-server", srv.url() + "/"};
      if (noCountry) args.push_back("-no-country");
      Program p(dir.path(), args);
      EXPECT_EQ(p.wait(), 1);
      std::string want = "Could not send the results: " + c.line + "\n";
      if (c.hint)
        want += "Send them later with: pelmora -send " + file.string() + " -server " + srv.url() + "/" +
                (noCountry ? " -no-country" : "") + "\n";
      EXPECT_EQ(p.out(), want);
      EXPECT_EQ(p.err(), "");
      EXPECT_EQ(readFile(file), kept);
    }
  }
}

// A run whose results the service refuses for good keeps them all the same, without a
// command that would only be refused again.
TEST(SendLater, ARunRefusedForGoodIsSavedWithoutTheHint) {
  LocalServer srv;
  srv.answer(400, R"({"error":"invalid run"})");
  TempDir dir;
  Program p(dir.path(), {"-yes", "-server", srv.url(), "-no-disk", "-gpu", "none", "-disks", "none"});
  EXPECT_EQ(p.wait(), 1) << p.out() << p.err();
  std::smatch m;
  const std::string out = p.out();
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("\nCould not send the results: server refused the results: invalid run\n"
                                           "The results were saved to (.*/run-[0-9]{8}T[0-9]{6}Z\\.json)\\.\n$")))
      << out;
  EXPECT_EQ(nlohmann::json::parse(readFile(m[1].str())), nlohmann::json::parse(srv.requests()[0].body));
}

// Ctrl+C while the run waits out the service's rate limit: the run ends as cancelled,
// and what was measured is kept as after any failed send.
TEST(SendLater, CtrlCDuringTheRateLimitWaitCancelsAndKeepsTheRun) {
  const std::string wait = "Sending again in 10m0s (Ctrl+C to stop)...\n";
  for (bool measured : {false, true}) {
    SCOPED_TRACE(measured ? "a run" : "-send");
    LocalServer srv;
    srv.answer(429, R"({"error":"slow down"})", {{"Retry-After", "600"}});
    TempDir dir;
    const fs::path file = dir / "run.json";
    std::ofstream(file) << *result::encodeJSONIndent(sampleRun());
    std::vector<std::string> args = {"-yes", "-server", srv.url()};
    if (measured)
      args.insert(args.end(), {"-no-disk", "-gpu", "none", "-disks", "none"});
    else
      args.insert(args.end(), {"-send", file.string()});
    Program p(dir.path(), args);
    ASSERT_TRUE(p.waitFor(wait)) << p.out() << p.err();
    p.interrupt();
    EXPECT_EQ(p.wait(), 130);
    const std::string out = p.out();
    EXPECT_EQ(srv.count(), 1);
    std::smatch m;
    if (measured) {
      ASSERT_TRUE(std::regex_search(out, m,
                                    std::regex("\\(Ctrl\\+C to stop\\)\\.\\.\\.\\n"
                                               "The results were saved to (.*/run-[0-9]{8}T[0-9]{6}Z\\.json)\\.\\n"
                                               "Send them later with: pelmora -send (.*) -server (.*)\\n"
                                               "\\nCancelled\\.\\n$")))
          << out;
      EXPECT_EQ(m[1].str(), m[2].str());
      EXPECT_EQ(m[3].str(), srv.url());
      EXPECT_EQ(nlohmann::json::parse(readFile(m[1].str())), nlohmann::json::parse(srv.requests()[0].body));
    } else {
      EXPECT_TRUE(out.ends_with(wait + "Send them later with: pelmora -send " + file.string() + " -server " +
                                srv.url() + "\n\nCancelled.\n"))
          << out;
    }
    EXPECT_EQ(p.err(), "");
  }
}

}  // namespace
}  // namespace pelmora::cli
