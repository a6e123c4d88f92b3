#include "cli/submit.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "cli/build_info.hpp"
#include "cli/run.hpp"
#include "local_server.hpp"
#include "sample_run.hpp"
#include "test_files.hpp"
#include "version.hpp"

using pelmora::testing::readFile;

namespace pelmora::cli {
namespace {

using pelmora::testing::LocalServer;
using pelmora::testing::sampleRun;
using namespace std::chrono_literals;

std::string created(const std::string& status, const std::string& latest = "", const std::string& claim = "") {
  std::string s = R"({"id":"r1","url":"https://results.example/r/r1","status":")" + status + "\"";
  if (!latest.empty()) s += R"(,"latest":")" + latest + "\"";
  if (!claim.empty()) s += R"(,"claim_url":")" + claim + "\"";
  return s + "}";
}

const std::string kWaitLine = "The server takes one run a minute from each network. Sending again in ";

// Fast waits for the retry loop, so that no test sleeps for seconds.
const Patience kQuick{.limit = 10s, .minWait = 1ms, .maxWait = 20ms};

TEST(WaitText, GoStyleDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1s, "1s"},
      {45s, "45s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {150s, "2m30s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {3723s, "1h2m3s"},
      // Rounded to the nearest second, halves away from zero.
      {1499ms, "1s"},
      {1500ms, "2s"},
      {59500ms, "1m0s"},
      {20ms, "0s"},
      {500ms, "1s"},
      {-1500ms, "-2s"},
      {-90s, "-1m30s"},
      // The extremes of the type, where negating the count would overflow.
      {std::chrono::nanoseconds::min(), "-2562047h47m17s"},
      {std::chrono::nanoseconds::max(), "2562047h47m17s"},
  };
  for (const auto& c : cases) EXPECT_EQ(waitText(c.d), c.want) << c.d.count();
}

// The service refuses the first `limited` attempts with 429 and then accepts.
void rateLimitThenAccept(LocalServer& srv, int limited, const std::string& retryAfter,
                         const std::string& msg = "slow down") {
  srv.answer([=, &srv](const httplib::Request&, httplib::Response& res) {
    if (srv.count() <= limited) {
      res.status = 429;
      if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
      res.set_content(R"({"error":")" + msg + "\"}", "application/json");
      return;
    }
    res.status = 201;
    res.set_content(created("ok"), "application/json");
  });
}

int countLines(const std::string& text, const std::string& start) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(start)) ++n;
  return n;
}

TEST(SubmitPatiently, WaitsOutTheRateLimitAndSendsAgain) {
  LocalServer srv;
  rateLimitThenAccept(srv, 2, "30");
  std::ostringstream out;
  auto got = submitPatiently(Context::background(), out, srv.url(), "", sampleRun(), kQuick);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->URL, "https://results.example/r/r1");
  EXPECT_EQ(srv.count(), 3);
  // The 30 seconds asked for were held to the test's 20 ms.
  EXPECT_EQ(out.str(), kWaitLine + "0s (Ctrl+C to stop)...\n" + kWaitLine + "0s (Ctrl+C to stop)...\n");
}

TEST(SubmitPatiently, AnnouncesTheRealWait) {
  // With the program's own bounds: Retry-After 1 waits one second.
  LocalServer srv;
  rateLimitThenAccept(srv, 1, "1");
  std::ostringstream out;
  auto got = submitPatiently(Context::background(), out, srv.url(), "", sampleRun());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(out.str(), kWaitLine + "1s (Ctrl+C to stop)...\n");
}

TEST(SubmitPatiently, GivesUpAtOnceWhenTheWaitPassesTheDeadline) {
  struct Case {
    const char* retryAfter;
    Patience patience;
  } cases[] = {
      // Held at 15 minutes, which ends past the 15-minute deadline.
      {"100000", Patience{}},
      // Too large to read as a number, yet a wait all the same: never the 60-second default.
      {"99999999999999999999", Patience{.limit = 90s}},
      // 60 seconds by default, longer than this deadline.
      {"0", Patience{.limit = 30s}},
      {"", Patience{.limit = 30s}},
  };
  for (const auto& c : cases) {
    LocalServer srv;
    rateLimitThenAccept(srv, 100, c.retryAfter);
    std::ostringstream out;
    auto got = submitPatiently(Context::background(), out, srv.url(), "", sampleRun(), c.patience);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(client::kRateLimited));
    EXPECT_EQ(got.error().text(), "server refused the results: slow down");
    EXPECT_EQ(srv.count(), 1);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(SubmitPatiently, StopsAtTheDeadline) {
  LocalServer srv;
  rateLimitThenAccept(srv, 1'000'000, "1");
  std::ostringstream out;
  Patience p{.limit = 200ms, .minWait = 1ms, .maxWait = 30ms};
  auto got = submitPatiently(Context::background(), out, srv.url(), "", sampleRun(), p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(client::kRateLimited));
  EXPECT_EQ(got.error().text(), "server refused the results: slow down");
  EXPECT_GE(srv.count(), 2);
  EXPECT_EQ(countLines(out.str(), kWaitLine), srv.count() - 1);
}

TEST(SubmitPatiently, OtherAnswersAreReturnedAsTheyAre) {
  struct Case {
    int status;
    const char* body;
    const char* wantError;
  } cases[] = {
      {400, R"({"error":"invalid run","problems":["a","b"]})", "server refused the results (invalid run): a; b"},
      {500, "", "server answered 500 Internal Server Error"},
      {201, "not json", "unexpected server answer: json: malformed input"},
  };
  for (const auto& c : cases) {
    LocalServer srv;
    srv.answer(c.status, c.body);
    std::ostringstream out;
    auto got = submitPatiently(Context::background(), out, srv.url(), "", sampleRun(), kQuick);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.wantError);
    EXPECT_EQ(srv.count(), 1);
    EXPECT_EQ(out.str(), "");
  }
}

// A report stream that presses Ctrl+C (cancels ctx) as soon as something is written.
class CancelOnWrite : public std::streambuf {
 public:
  explicit CancelOnWrite(Context ctx) : ctx_(std::move(ctx)) {}
  std::string text;

 protected:
  int overflow(int c) override {
    if (c != EOF) text += static_cast<char>(c);
    ctx_.cancel();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<size_t>(n));
    ctx_.cancel();
    return n;
  }

 private:
  Context ctx_;
};

TEST(SubmitPatiently, CtrlCDuringAWaitReturnsTheRateLimitError) {
  LocalServer srv;
  rateLimitThenAccept(srv, 100, "30");
  auto ctx = Context::background().withCancel();
  CancelOnWrite buf(ctx);
  std::ostream out(&buf);
  // The program's own bounds: a 30-second wait, ended by the cancellation.
  auto got = submitPatiently(ctx, out, srv.url(), "", sampleRun());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(client::kRateLimited)) << got.error().text();
  EXPECT_EQ(got.error().text(), "server refused the results: slow down");
  EXPECT_EQ(buf.text, kWaitLine + "30s (Ctrl+C to stop)...\n");
  EXPECT_EQ(srv.count(), 1);
}

TEST(SubmitPatiently, CtrlCFromAnotherThreadDuringAWait) {
  LocalServer srv;
  rateLimitThenAccept(srv, 100, "600");
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    srv.waitForRequests(1);
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  std::ostringstream out;
  auto got = submitPatiently(ctx, out, srv.url(), "", sampleRun());
  canceller.join();
  ASSERT_FALSE(got);
  // Either the wait or, on a very slow machine, the exchange itself was cut short.
  EXPECT_TRUE(got.error().is(client::kRateLimited) || got.error().is(ErrorKind::Canceled)) << got.error().text();
  EXPECT_EQ(srv.count(), 1);
}

std::string question(const std::string& host, bool noCountry) {
  return "\nSend these results to " + host + "?\nThe submission includes hardware details" +
         (noCountry ? " and measurements" : ", measurements and your country (from your connection)") +
         ". Details: " + host + "/privacy [y/N] ";
}

TEST(SendRun, ConsentAndAnswerLines) {
  const std::string url = "https://results.example/r/r1";
  const std::string site = kSite;
  struct Case {
    const char* name;
    std::string input;
    bool ask;
    bool noCountry;
    std::string answer;  // body of the service's 201
    bool wantSent;
    std::string wantTail;  // what follows the question (or everything, without one)
  } cases[] = {
      {"yes", "yes\n", true, false, created("ok"), true, "\nYour results: " + url + "\n"},
      {"y", "y\n", true, false, created("ok"), true, "\nYour results: " + url + "\n"},
      {"YES with spaces", " YES \n", true, false, created("ok"), true, "\nYour results: " + url + "\n"},
      {"Yes without newline", "Yes", true, false, created("ok"), true, "\nYour results: " + url + "\n"},
      {"yep", "yep\n", true, false, created("ok"), false, "Not sent.\n"},
      {"n", "n\n", true, false, created("ok"), false, "Not sent.\n"},
      {"empty line", "\n", true, false, created("ok"), false, "Not sent.\n"},
      {"end of input", "", true, false, created("ok"), false, "Not sent.\n"},
      {"only the first line counts", "no\nyes\n", true, false, created("ok"), false, "Not sent.\n"},
      {"no country", "yes\n", true, true, created("ok"), true, "\nYour results: " + url + "\n"},
      {"-yes asks nothing", "", false, false, created("ok"), true, "\nYour results: " + url + "\n"},
      {"all answer lines", "yes\n", true, false, created("flagged", "0.31.0", "https://results.example/claim/t"), true,
       "\nYour results: " + url + "\nSave this run to an account: https://results.example/claim/t\n" +
           "A newer version (0.31.0) is available at " + site + "/download\n" +
           "Note: this run looked unusual, so it is shown but not used in comparisons.\n"},
      {"standings after the address", "yes\n", true, false,
       R"({"id":"r1","url":"https://results.example/r/r1","status":"ok","claim_url":"https://results.example/claim/t",)"
       R"("standings":[{"result":0,"test":"cpu.single.sha256/v1","scope":"processor","runs":15,"below":0,"above":14,)"
       R"("percentile":0,"median":2500,"p10":2000,"p90":2600,"reasons":["this machine runs in a virtual machine"]},)"
       R"({"result":0,"test":"cpu.single.sha256/v1","scope":"all","runs":90,"below":3,"above":86,"percentile":3,)"
       R"("median":2400,"p10":1900,"p90":2700,"future":true}]})",
       true,
       "\nYour results: " + url +
           "\nAmong 15 runs of the same processor: SHA-256, 1 thread 25 % below their median (lowest 7 %): this "
           "machine runs in a virtual machine.\nSave this run to an account: https://results.example/claim/t\n"},
      {"empty status is unusual", "yes\n", true, false, created(""), true,
       "\nYour results: " + url + "\nNote: this run looked unusual, so it is shown but not used in comparisons.\n"},
      {"same version", "yes\n", true, false, created("ok", pelmora::testing::kVersion), true,
       "\nYour results: " + url + "\n"},
      {"older version with v", "yes\n", true, false, created("ok", "v0.29.0"), true, "\nYour results: " + url + "\n"},
      {"unreadable version", "yes\n", true, false, created("ok", "1.0"), true, "\nYour results: " + url + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer srv;
    srv.answer(201, c.answer);
    std::istringstream in(c.input);
    std::ostringstream report;
    SendSettings s{srv.url() + "/", "  secret-token  ", c.ask, c.noCountry};
    int status = sendRun(Context::background(), in, report, s, sampleRun(), kQuick);
    EXPECT_EQ(status, 0);
    std::string want = (c.ask ? question("127.0.0.1:" + std::to_string(srv.port()), c.noCountry) : "") + c.wantTail;
    EXPECT_EQ(report.str(), want);
    EXPECT_EQ(srv.count(), c.wantSent ? 1 : 0);
    if (c.wantSent) {
      EXPECT_EQ(srv.requests()[0].header("X-Pelmora-Key"), "secret-token");
    }
    EXPECT_EQ(report.str().find("secret-token"), std::string::npos);
  }
}

TEST(SendRun, FailuresEndWithStatusOne) {
  struct Case {
    int status;
    const char* body;
    const char* retryAfter;
    std::string want;
  } cases[] = {
      {400, R"({"error":"invalid run"})", "", "Could not send the results: server refused the results: invalid run\n"},
      {429, R"({"error":"slow down"})", "100000",
       "Could not send the results: server refused the results: slow down\n"},
      {200, R"({"url":"x","status":"ok"})", "", "Could not send the results: server answered 200 OK\n"},
  };
  for (const auto& c : cases) {
    LocalServer srv;
    httplib::Headers h;
    if (*c.retryAfter) h.emplace("Retry-After", c.retryAfter);
    srv.answer(c.status, c.body, h);
    std::istringstream in;
    std::ostringstream report;
    int status = sendRun(Context::background(), in, report, {srv.url(), "secret-token", false, false}, sampleRun());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report.str(), c.want);
  }
}

TEST(SendRun, TheServiceCannotSendControlCharactersToTheTerminal) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    const char* name;
    std::string reply;  // the whole HTTP answer
    std::string want;   // the report after the consent question
  } cases[] = {
      {"answer lines",
       "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n"
       R"({"url":"https://r.example/r/1\u001b]0;owned\u0007","status":"ok","claim_url":"https://r.example/c\u009b31m"})",
       "\nYour results: https://r.example/r/1" + r + "]0;owned" + r +
           "\nSave this run to an account: https://r.example/c" + r + "31m\n"},
      {"refusal with problems",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"
       R"({"error":"bad\u001b[31m","problems":["a\r\nb","c\u007f"]})",
       "Could not send the results: server refused the results (bad" + r + "[31m): a" + r + r + "b; c" + r + "\n"},
      {"reason phrase", "HTTP/1.1 503 Down\x1b[2J\x1b[H\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "Could not send the results: server answered 503 Down" + r + "[2J" + r + "[H\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora::testing::RawServer srv(c.reply);
    std::istringstream in;
    std::ostringstream report;
    sendRun(Context::background(), in, report, {srv.url(), "", false, false}, sampleRun(), kQuick);
    EXPECT_EQ(report.str(), c.want);
  }
}

TEST(SendRun, TheQuestionShowsNoPasswordOfTheServerAddress) {
  std::istringstream in("n\n");
  std::ostringstream report;
  SendSettings s{"https://user:secret@results.example:8443/", "", true, false};
  EXPECT_EQ(sendRun(Context::background(), in, report, s, sampleRun(), kQuick), 0);
  EXPECT_EQ(report.str(), question("results.example:8443", false) + "Not sent.\n");
}

// The whole run in this process, with string streams.
TEST(RunSubmits, ThroughTheRunSequence) {
  ::unsetenv("PELMORA_KEY");
  struct Case {
    std::vector<std::string> extra;
    std::string input;
    int wantStatus;
    int wantRequests;
    std::string wantInReport;
  } cases[] = {
      {{}, "yes\n", 0, 1, "\nYour results: https://results.example/r/r1\n"},
      {{}, "nope\n", 0, 0, "Not sent.\n"},
      {{"-yes"}, "", 0, 1, "\nYour results: https://results.example/r/r1\n"},
      {{"-offline"}, "yes\n", 0, 0, ""},
      {{"-json"}, "yes\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    LocalServer srv;
    srv.answer(201, created("ok"));
    std::vector<std::string> args = {"-server", srv.url(), "-key", " secret-token ", "-no-disk", "-gpu",
                                     "none",    "-disks",  "none"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::istringstream in(c.input);
    std::ostringstream out, err;
    int status = run(args, in, out, err);
    SCOPED_TRACE(out.str() + err.str());
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(srv.count(), c.wantRequests);
    if (!c.wantInReport.empty()) {
      EXPECT_NE(out.str().find(c.wantInReport), std::string::npos);
    }
    if (c.wantRequests) {
      EXPECT_EQ(srv.requests()[0].header("X-Pelmora-Key"), "secret-token");
      EXPECT_NE(srv.requests()[0].body.find("\"schema\":\"pelmora.run/v1\""), std::string::npos);
      EXPECT_EQ(srv.requests()[0].body.find("secret-token"), std::string::npos);
    }
    EXPECT_EQ(out.str().find("secret-token"), std::string::npos);
    EXPECT_EQ(err.str().find("secret-token"), std::string::npos);
  }
}

// The built program, as a user runs it: consent typed on standard input, the token in
// the environment.
TEST(RunSubmits, TheBinaryAgainstALocalServer) {
  LocalServer srv;
  srv.answer(201, created("ok", "0.31.0", "https://results.example/claim/t"));
  pelmora::testing::TempDir dir;
  auto input = dir / "input", output = dir / "output", errors = dir / "errors";
  std::ofstream(input) << " YES \n";
  std::string cmd = "PELMORA_KEY=' secret-token ' '" + std::string(PELMORA_BINARY) + "' -server '" + srv.url() +
                    "//' -no-disk -gpu none -disks none <'" + input + "' >'" + output + "' 2>'" + errors + "'";
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  std::string out = readFile(output), err = readFile(errors);
  SCOPED_TRACE(out + err);
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  EXPECT_NE(out.find(question("127.0.0.1:" + std::to_string(srv.port()), false)), std::string::npos);
  EXPECT_TRUE(
      out.ends_with("\nYour results: https://results.example/r/r1\n"
                    "Save this run to an account: https://results.example/claim/t\n"
                    "A newer version (0.31.0) is available at " +
                    std::string(kSite) + "/download\n"));
  ASSERT_EQ(srv.count(), 1);
  auto req = srv.requests()[0];
  EXPECT_EQ(req.path, "/api/v1/runs");
  EXPECT_EQ(req.header("X-Pelmora-Key"), "secret-token");
  EXPECT_EQ(req.header("User-Agent"), std::string("pelmora/") + kClientVersion);
  EXPECT_EQ(out.find("secret-token"), std::string::npos);
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
  EXPECT_EQ(req.body.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace pelmora::cli
