// The built pelmora-server over HTTP: the submission protocol, its refusals, the pages,
// the key's privacy, the health endpoint, a graceful stop and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "server/keys.hpp"
#include "server/store/store.hpp"
#include "support.hpp"
#include "version.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

// Posts one run and then follows what the answer links to. No rate of 0 is passed here, unlike in
// most tests below, because the refusal of a second submission is part of what is checked.
TEST(Service, AcceptsARunAndAnswersWhatTheClientPrints) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db");
  ASSERT_TRUE(srv.up()) << srv.log();
  auto res = postRun(srv.url(), fixture("run-desktop.json"), "my-key-for-this-test");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  auto body = json::parse(res->body);
  std::string id = body["id"];
  EXPECT_EQ(body["url"], srv.url() + "/runs/" + id);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["latest"], pelmora::testing::kVersion);
  EXPECT_EQ(body["claim_url"], srv.url() + "/claim/" + body["claim_token"].get<std::string>());
  EXPECT_EQ(res->get_header_value("Location"), srv.url() + "/runs/" + id);

  auto page = get(srv.url(), "/runs/" + id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(count(page->body, "<svg class=\"samples\""), 10);
  EXPECT_NE(page->body.find("AMD Ryzen 7 5800X 8-Core Processor (8 cores, 16 threads)"), std::string::npos);
  EXPECT_NE(page->body.find("Samsung SSD 980 PRO 1TB [0] · Random 4K read, QD1"), std::string::npos);

  // The second run from the same network within the minute waits.
  auto again = postRun(srv.url(), fixture("run-desktop.json"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 429);
  // The exact wait depends on how long the requests above took, so only its range is checked: at
  // least 1 s, at most the whole minute.
  int wait = std::stoi(again->get_header_value("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(again->body, "{\"error\":\"too many submissions from your network\"}\n");

  // An unknown run is not found; a known one is marked on its comparison.
  EXPECT_EQ(get(srv.url(), "/runs/nosuchrun")->status, 404);
  auto compare = get(srv.url(), "/compare?test=cpu.multi.flate%2Fv1&run=" + id);
  ASSERT_TRUE(compare);
  EXPECT_EQ(compare->status, 200);
  EXPECT_EQ(count(compare->body, "class=\"this-run\""), 2);  // the sentence and the marker line
  EXPECT_EQ(get(srv.url(), "/compare?test=nope")->status, 404);
  auto health = get(srv.url(), "/healthz");
  // The expected schema is the number of the last migration, so adding a migration needs no change
  // here.
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"database\":\"sqlite\",\"schema\":" +
                              std::to_string(server::Migrations().back().version) + "}\n");
  EXPECT_EQ(srv.stop(), 0);
}

TEST(Service, RefusesNonsenseWithTheAnswerTheClientUnderstands) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string good = fixture("run-desktop.json");
  // Swaps the first occurrence of from in a valid run, so that each such case differs from an
  // accepted body by one fault. The text must occur in the fixture: otherwise find gives npos and
  // replace throws out_of_range.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Forty arrays inside an object are well past the limit of 16. The brackets are balanced, so the
  // refusal can only be about depth and not about malformed JSON.
  std::string deep = "{\"schema\":" + std::string(40, '[') + std::string(40, ']') + "}";
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error;
    const char* problem;  // a text one problem must hold, or ""
  } cases[] = {
      {"NaN text", replace("\"value\":1412", "\"value\":\"NaN\""), 400, "invalid run",
       "cannot read string value into number"},
      {"huge number", replace("\"value\":1412", "\"value\":1e400"), 400, "invalid run", "json: malformed input"},
      {"wrong type", replace("\"cores\":8", "\"cores\":\"eight\""), 400, "invalid run", "into integer field cores"},
      {"not JSON", "<run/>", 400, "invalid run", "json: malformed input"},
      {"array", "[1,2]", 400, "invalid run", "into an object"},
      {"deep", deep, 400, "invalid run", "the JSON nests deeper than 16 levels"},
      {"catalogue", replace("\"unit\":\"ns\"", "\"unit\":\"ms\""), 400, "invalid run",
       "(mem.latency/v1).unit is \"ms\""},
      {"too large", std::string((1 << 20) + 1, ' '), 413, "the request is larger than 1 MiB", ""},
      // The decoder would keep the last of two keys; PostgreSQL would cut a text at a NUL.
      {"duplicate key", replace("\"cores\":8", "\"cores\":8,\"cores\":9"), 400, "invalid run",
       "machine.cpu.cores appears more than once"},
      {"NUL", replace("\"AMD Ryzen 7 5800X", "\"\\u0000AMD Ryzen 7 5800X"), 400, "invalid run",
       "machine.cpu.model holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto res = postRun(srv.url(), c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object, so the assertion below fails with the case's name and the body.
    auto j = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << res->body;
    EXPECT_EQ(j["error"], c.error) << c.name;
    // An empty text means that the list of problems is not looked at, as for the body that is too
    // large.
    if (*c.problem) {
      ASSERT_TRUE(j["problems"].is_array()) << c.name;
      // Only the first problem is read, so the planted fault has to be the first one the server
      // reports.
      EXPECT_NE(j["problems"][0].get<std::string>().find(c.problem), std::string::npos) << c.name << ": " << res->body;
    }
  }
  httplib::Client cl(srv.url());
  // The body is the valid one, so the media type alone must cause the 415. The next request
  // likewise differs from a good one only by its key of 300 characters.
  auto plain = cl.Post("/api/v1/runs", good, "text/plain");
  EXPECT_EQ(plain->status, 415);
  auto badKey = postRun(srv.url(), good, std::string(300, 'k'));
  EXPECT_EQ(badKey->status, 400);
  EXPECT_EQ(json::parse(badKey->body)["error"], "invalid key");
  // Nothing refused was stored.
  EXPECT_EQ(count(get(srv.url(), "/")->body, "href=\"/runs/"), 0);
}

// Plants markup in two stored fields, then looks for raw tags on each page that is fetched and for
// the escaped form on the run page.
TEST(Service, HostileTextIsShownEscaped) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto j = json::parse(fixture("run-desktop.json"));
  j["machine"]["cpu"]["model"] = "<script>alert(1)</script><img src=x onerror=alert(2)>";
  // Starts with a quote and a bracket, so that it would also break out of an attribute value and
  // not only out of element text.
  j["machine"]["disks"][0]["model"] = "\"><svg onload=alert(3)>";
  auto res = postRun(srv.url(), j.dump());
  ASSERT_EQ(res->status, 201) << res->body;
  std::string id = json::parse(res->body)["id"];
  // The last path carries an encoded <script> in the query itself, so text that comes from the
  // address and was never stored is covered too.
  for (std::string path : {"/runs/" + id, std::string("/"), "/compare?test=disk.rand4k%2Fv1&run=" + id + "&device=0",
                           std::string("/compare?test=cpu.single.flate%2Fv1&cpu=%3Cscript%3E")}) {
    auto page = get(srv.url(), path);
    ASSERT_EQ(page->status, 200) << path;
    // The tag is forbidden outright, so a page that gained a script of its own would fail here as
    // well; the same holds for images on the next line.
    EXPECT_EQ(page->body.find("<script"), std::string::npos) << path;
    EXPECT_EQ(page->body.find("<img"), std::string::npos) << path;
    // The pages draw their charts as svg, so only the planted form can be searched for.
    EXPECT_EQ(page->body.find("<svg onload"), std::string::npos) << path;
  }
  EXPECT_NE(get(srv.url(), "/runs/" + id)->body.find("&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x"),
            std::string::npos);
}

// A figure outside the plausible range is still accepted with 201 and can be seen on its page, but
// the run's status changes and comparisons leave it out.
TEST(Service, AnImplausibleRunIsShownButNotCompared) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto j = json::parse(fixture("run-desktop.json"));
  // 1e300 is a finite double and so passes the decoder, unlike the 1e400 of the refusals above,
  // which overflows. The sample below is set to match, so that value and samples agree and one
  // flag is all that is expected.
  j["results"][1]["value"] = 1e300;
  j["results"][1]["samples"] = {1e300};
  auto res = postRun(srv.url(), j.dump());
  ASSERT_EQ(res->status, 201) << res->body;
  auto body = json::parse(res->body);
  EXPECT_EQ(body["status"], "unusual");  // the client prints its unusual-run note
  ASSERT_EQ(body["flags"].size(), 1u);
  std::string id = body["id"];
  auto page = get(srv.url(), "/runs/" + id);
  EXPECT_NE(page->body.find("This run looked unusual"), std::string::npos);
  EXPECT_NE(page->body.find("value 1e+300 is outside the plausible range 0.5 to 2000"), std::string::npos);
  auto cmp = get(srv.url(), "/compare?test=cpu.single.flate%2Fv1&run=" + id);
  EXPECT_NE(cmp->body.find("No runs compared yet."), std::string::npos);
  EXPECT_NE(cmp->body.find("This result is not compared: the run looked unusual."), std::string::npos);
  // The page still marks where this run stands, although there is nothing to compare it with.
  EXPECT_NE(cmp->body.find("<line class=\"this-run\""), std::string::npos);
}

// 1.7e308 is finite, but the sum of two such samples overflows to infinity, and infinity minus
// infinity is NaN. Neither may show up on a page, nor may the number written out in full.
TEST(Service, AbsurdFiguresNeverReachAPage) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto j = json::parse(fixture("run-desktop.json"));
  j["results"][4]["value"] = 1.7e308;
  j["results"][4]["samples"] = {1.7e308, 1.7e308, 1.7e308};
  auto res = postRun(srv.url(), j.dump());
  ASSERT_EQ(res->status, 201) << res->body;
  std::string id = json::parse(res->body)["id"];
  for (std::string path : {"/runs/" + id, "/compare?test=mem.copy%2Fv1&run=" + id, std::string("/")}) {
    auto page = get(srv.url(), path);
    ASSERT_EQ(page->status, 200) << path;
    // These words are searched for in the whole page, so a harmless text that contains one of
    // them, such as "information", would fail the test too.
    for (const char* bad : {"nan", "inf", "NaN", "Inf", "17000000000000000"})
      EXPECT_EQ(page->body.find(bad), std::string::npos) << path << ": " << bad;
  }
  auto page = get(srv.url(), "/runs/" + id)->body;
  // The row stays in the table and only its figure gives way to a dash.
  EXPECT_NE(page.find("<td>Copy bandwidth</td><td class=\"num\">–</td>"), std::string::npos);
  EXPECT_EQ(count(page, "<svg class=\"samples\""), 9);  // the absurd result has no chart
}

TEST(Service, ADisturbedResultIsShownButLeftOutOfComparisons) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  const std::string warning =
      "other programs used 54% of the processor time during this test, so its figure may be low";
  auto j = json::parse(fixture("run-desktop.json"));
  j["results"][4]["warnings"] = {warning};
  auto res = postRun(srv.url(), j.dump());
  ASSERT_EQ(res->status, 201) << res->body;
  EXPECT_EQ(json::parse(res->body)["status"], "ok");
  std::string id = json::parse(res->body)["id"];
  // A second run without warnings gives the comparisons something to count: it is the one run
  // compared for the copy test, and it makes two for the others.
  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"))->status, 201);

  auto page = get(srv.url(), "/runs/" + id)->body;
  EXPECT_NE(page.find("<tr class=\"disturbed\"><td>Copy bandwidth</td>"), std::string::npos);
  EXPECT_NE(page.find("<ul class=\"warnings\"><li>" + warning + "</li></ul>"), std::string::npos);
  EXPECT_EQ(count(page, "class=\"disturbed\""), 1);

  // Exactly that result is left out: the run's other results still count.
  auto copy = json::parse(get(srv.url(), "/api/v1/compare?test=mem.copy%2Fv1&run=" + id)->body);
  EXPECT_EQ(copy["compared"], 1);
  EXPECT_EQ(copy["disturbed_left_out"], 1);
  // The run's own entry says that it is not compared, so a client need not work that out from the
  // counts.
  EXPECT_EQ(copy["run"]["compared"], false);
  auto cmp = get(srv.url(), "/compare?test=mem.copy%2Fv1&run=" + id)->body;
  EXPECT_NE(cmp.find("1 run compared"), std::string::npos);
  EXPECT_NE(cmp.find("1 result was left out because the run warned"), std::string::npos);
  EXPECT_NE(cmp.find("This result is not compared: " + warning), std::string::npos);
  for (const char* test : {"cpu.multi.flate%2Fv1", "mem.latency%2Fv1", "disk.rand4k%2Fv1"}) {
    auto other = json::parse(get(srv.url(), std::string("/api/v1/compare?test=") + test + "&run=" + id)->body);
    EXPECT_EQ(other["compared"], 2) << test;
    EXPECT_EQ(other["disturbed_left_out"], 0) << test;
    EXPECT_EQ(other["run"]["compared"], true) << test;
  }

  // Warnings beyond the limits are refused.
  j["results"][4]["warnings"] = std::vector<std::string>(9, "busy");
  auto refused = postRun(srv.url(), j.dump());
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("warnings has 9 texts, at most 8 are allowed"), std::string::npos);
}

// Sends two runs under one key and reads them back as JSON, side by side and as a history. They
// differ only in the kernel and in one result, which is why the counts below can be exact.
TEST(Service, ReadAPISideBySideAndHistory) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  const std::string key = "history-key-of-a-test";
  auto first = json::parse(postRun(srv.url(), fixture("run-desktop.json"), key)->body)["id"].get<std::string>();
  auto j = json::parse(fixture("run-desktop.json"));
  j["machine"]["kernel"] = "6.12.0-1-amd64";
  j["results"][4]["samples"] = {19600, 19620, 19624};
  // From 17840 to 19620 is a factor of 1.0998, shown as 1.10× side by side and as +10.0 % in the
  // history. The value is also the middle one of the three samples.
  j["results"][4]["value"] = 19620;
  auto second = json::parse(postRun(srv.url(), j.dump(), key)->body)["id"].get<std::string>();

  auto api = get(srv.url(), "/api/v1/runs/" + first);
  ASSERT_EQ(api->status, 200);
  EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");
  auto run = json::parse(api->body);
  EXPECT_EQ(run["id"], first);
  EXPECT_EQ(run["status"], "ok");
  EXPECT_EQ(run["url"], srv.url() + "/runs/" + first);
  EXPECT_EQ(run["run"]["results"][4]["value"], 17840);
  EXPECT_EQ(run["run"]["machine"]["cpu"]["model"], "AMD Ryzen 7 5800X 8-Core Processor");
  auto missing = get(srv.url(), "/api/v1/runs/nosuchrun");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body)["error"], "there is no run with this id");
  EXPECT_EQ(get(srv.url(), "/api/v1/compare?test=nope")->status, 404);

  auto side = get(srv.url(), "/compare?a=" + first + "&b=" + second);
  ASSERT_EQ(side->status, 200);
  // The class marks rows of the machine table whose two sides differ, and the kernel is the only
  // one changed.
  EXPECT_EQ(count(side->body, "<tr class=\"differs\">"), 1);
  EXPECT_NE(side->body.find("<tr class=\"differs\"><th scope=\"row\">Kernel</th>"), std::string::npos);
  EXPECT_NE(
      side->body.find("<td>Copy bandwidth</td><td class=\"num\">17840</td><td class=\"num\">19620</td><td>MiB/s</td>"
                      "<td class=\"num\">1.10× (better)</td>"),
      std::string::npos);
  EXPECT_NE(side->body.find("<td class=\"num\">1.00×</td>"), std::string::npos);
  EXPECT_EQ(get(srv.url(), "/compare?a=" + first + "&b=nosuchrun")->status, 404);
  // A quote can't be part of an id, so this is a bad request, while the well-formed but unknown id
  // above is merely not found.
  EXPECT_EQ(get(srv.url(), "/compare?a=" + first + "&b=%27x")->status, 400);

  httplib::Client c(srv.url());
  auto history = c.Post("/account", "key=" + key, "application/x-www-form-urlencoded");
  ASSERT_EQ(history->status, 200);
  auto at = history->body.find("<h3>Copy bandwidth</h3>");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the text from the heading to the end of the next table; the run ids appear under
  // other tests too, and their order there must not decide the check below.
  auto table = history->body.substr(at, history->body.find("</table>", at) - at);
  EXPECT_LT(table.find(first), table.find(second));  // oldest first
  EXPECT_NE(table.find("<td class=\"num\">+10.0 %</td><td>kernel 6.1.0-28-amd64 → 6.12.0-1-amd64</td>"),
            std::string::npos)
      << table;
  // Each test's figures drawn over time, the run whose kernel changed marked.
  EXPECT_EQ(count(history->body, "<svg class=\"history\""), 10);
  // Ten tests have a chart with two runs each, and only the second run follows a kernel change, so
  // there is one marked point and one line per chart.
  EXPECT_EQ(count(history->body, "<circle class=\"run changed\""), 10);
  EXPECT_EQ(count(history->body, "<line class=\"change\""), 10);
  EXPECT_NE(history->body.find("<title>changed: kernel 6.1.0-28-amd64 → 6.12.0-1-amd64</title>"), std::string::npos);
}

// Follows one key through the account page, the log and the database files. Its text may be in
// none of them, yet the run sent with it must still be found.
TEST(Service, TheKeyIsNeverLoggedNorStoredInTheClear) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  const std::string key = "k3y-only-its-owner-knows";
  // The bare key has to find this run below, so the spaces around it must not become part of what
  // is hashed.
  auto res = postRun(srv.url(), fixture("run-desktop.json"), "  " + key + "  ");
  ASSERT_EQ(res->status, 201);
  std::string id = json::parse(res->body)["id"];
  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"))->status, 201);  // another run, no key

  httplib::Client c(srv.url());
  auto listed = c.Post("/account", "key=" + key, "application/x-www-form-urlencoded");
  ASSERT_EQ(listed->status, 200);
  // The list belongs to whoever holds the key, so no cache may keep it.
  EXPECT_EQ(listed->get_header_value("Cache-Control"), "no-store");
  // Exactly one link: the run sent without a key is not listed.
  EXPECT_EQ(count(listed->body, "href=\"/runs/"), 1);
  EXPECT_NE(listed->body.find("/runs/" + id), std::string::npos);
  EXPECT_EQ(listed->body.find(key), std::string::npos);
  auto other = c.Post("/account", "key=someone-else", "application/x-www-form-urlencoded");
  EXPECT_NE(other->body.find("No runs were sent with this key."), std::string::npos);
  auto form = c.Get("/account");
  EXPECT_NE(form->body.find("<form method=\"post\" action=\"/account\">"), std::string::npos);

  // Stopping first makes the log read next cover the whole life of the process, its shutdown
  // included.
  EXPECT_EQ(srv.stop(), 0);
  std::string log = srv.log();
  // Shows that account requests are logged at all; without this the search for the key would also
  // pass on an empty log.
  EXPECT_NE(log.find("\"path\":\"/account\""), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
  // SQLite writes to the write-ahead log before the main file, so the key could be in either.
  for (const char* f : {"runs.db", "runs.db-wal"}) EXPECT_EQ(readFile(dir / f).find(key), std::string::npos) << f;
}

// A run whose request is still arriving when SIGTERM comes is stored and answered.
TEST(Service, StopsGracefullyWithoutLosingAnAcceptedRun) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string body = fixture("run-desktop.json");
  // A plain socket, since the request has to be cut in two around the signal.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(srv.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head =
      "POST /api/v1/runs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // The head announces the full length, but only 100 bytes of the body follow, so the server holds
  // a request that it cannot finish yet.
  std::string first = head + body.substr(0, 100);
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  // Gives the server time to accept the connection and read the first part; otherwise the signal
  // could come before the request has begun for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(srv.child().pid(), SIGTERM);
  // Gives the signal time to take effect, so that the rest of the body arrives during the shutdown
  // and not before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string rest = body.substr(100);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buf[4096];
  // The request asked for Connection: close, so recv returns 0 once the answer is complete and the
  // loop ends.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // rfind from position 0 can match only at the very start, so this checks the status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
  EXPECT_EQ(srv.stop(), 0);
  EXPECT_NE(srv.log().find("\"msg\":\"stopped\""), std::string::npos);
  std::string id = jsonMember(answer, "id");
  ASSERT_FALSE(id.empty());

  // The run is there after a restart, and new connections were no longer taken.
  ServerProcess again(dir.path(), dir / "runs.db");
  // A second process on the same database file proves that the run was really stored and not just
  // acknowledged.
  ASSERT_TRUE(again.up()) << again.log();
  EXPECT_EQ(get(again.url(), "/runs/" + id)->status, 200);
}

TEST(Service, ServesHTTPSWithAGivenCertificate) {
  TempDir dir;
  // The address is given as an IP alternative name as well as the subject, because the client
  // connects by number and checks the name in the certificate.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      (dir / "key.pem") + " -out " + (dir / "cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ServerProcess srv(dir.path(), dir / "runs.db", {"-tls-cert", dir / "cert.pem", "-tls-key", dir / "key.pem"});
  ASSERT_TRUE(srv.up()) << srv.log();
  EXPECT_EQ(srv.url().rfind("https://", 0), 0u);
  httplib::SSLClient c("127.0.0.1", srv.port());
  // A self-signed certificate is its own authority, so verification can stay switched on, and a
  // successful request proves that the server uses the given files.
  c.set_ca_cert_path((dir / "cert.pem").c_str());
  c.enable_server_certificate_verification(true);
  auto res = c.Post("/api/v1/runs", fixture("run-desktop.json"), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 201);
  // Links in the answer must carry the https scheme too, or the client would print an address that
  // does not work.
  EXPECT_EQ(jsonMember(res->body, "url").rfind(srv.url() + "/runs/", 0), 0u);
  EXPECT_EQ(res->get_header_value("Strict-Transport-Security"), "max-age=31536000");
}

TEST(Service, StartupFailuresAreClear) {
  TempDir dir;
  // Nothing can be created under /proc, not even by root, so opening the database fails whoever
  // runs the test.
  ServerProcess srv(dir.path(), "/proc/nonexistent/runs.db");
  EXPECT_FALSE(srv.up());
  EXPECT_EQ(srv.stop(), 1);
  EXPECT_NE(srv.log().find("cannot open the database"), std::string::npos) << srv.log();
}

// Sends a key to the account page, on behalf of the client address in from when one is given. The
// key goes into the form body as it stands, so it must not hold characters that a form encodes,
// such as & or +.
httplib::Result postKey(const std::string& url, const std::string& key, const std::string& from = "") {
  httplib::Client c(url);
  c.set_read_timeout(30, 0);
  httplib::Headers h;
  if (!from.empty()) h.emplace("X-Forwarded-For", from);
  return c.Post("/account", h, "key=" + key, "application/x-www-form-urlencoded");
}

TEST(Service, WrongKeysOnTheAccountPageAreLimitedPerNetwork) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0", "-trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(srv.up()) << srv.log();
  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"), "the-right-key-of-a-test")->status, 201);
  ASSERT_EQ(postKey(srv.url(), "the-right-key-of-a-test", "192.0.2.1")->status, 200);  // a right key does not count
  for (int i = 0; i < 30; ++i) {
    auto res = postKey(srv.url(), "guess-" + std::to_string(i), "192.0.2." + std::to_string(i + 2));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << i;
  }
  // The network has used its attempts: refused whatever the key, until the window passes.
  for (const char* key : {"guess-31", "the-right-key-of-a-test"}) {
    // This address has sent nothing so far and is refused for what its neighbours did. The right
    // key is refused like the wrong one, so the answer does not tell which of them exists.
    auto res = postKey(srv.url(), key, "192.0.2.200");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429) << key;
    int wait = std::stoi(res->get_header_value("Retry-After"));
    // The window runs for 600 s from the first wrong key; the lower bound leaves a slow machine
    // 100 s for the requests in between.
    EXPECT_GT(wait, 500);
    EXPECT_LE(wait, 600);
    EXPECT_EQ(res->body.find("/runs/"), std::string::npos);
  }
  // Another network is not held back.
  auto other = postKey(srv.url(), "the-right-key-of-a-test", "198.51.100.7");
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(count(other->body, "href=\"/runs/"), 1);
}

// The key salt kept in a database.
std::string saltOf(const std::string& db) {
  auto s = server::Store::Open(db, 1);
  // A failure gives an empty text, which the caller notices when it checks the salt's length.
  if (!s) return "";
  auto salt = (*s)->keySalt();
  return salt ? *salt : "";
}

// Starts three servers in turn on one database: the first makes the pepper, the second is given
// the file under another path, and the third finds none in the usual place and has to refuse.
TEST(Service, TheKeyPepperIsKeptOutsideTheDatabase) {
  TempDir dir;
  const std::string key = "k3y-only-its-owner-knows";
  std::string id;
  std::string pepper;
  {
    ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
    ASSERT_TRUE(srv.up()) << srv.log();
    auto res = postRun(srv.url(), fixture("run-desktop.json"), key);
    ASSERT_EQ(res->status, 201);
    id = json::parse(res->body)["id"];
    EXPECT_EQ(srv.stop(), 0);
    // Made on first start next to the database, readable by its owner alone, never logged.
    struct stat st{};
    ASSERT_EQ(::stat((dir / "pelmora-server.pepper").c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    pepper = trim(readFile(dir / "pelmora-server.pepper"));
    ASSERT_EQ(pepper.size(), 64u);
    EXPECT_EQ(srv.log().find(pepper), std::string::npos);
  }
  // The database alone does not give the key's hash: the salt it holds is not enough.
  std::string salt = saltOf(dir / "runs.db");
  ASSERT_EQ(salt.size(), 64u);
  // This hash can be worked out from the key and the database alone. If it were stored, the pepper
  // would add nothing.
  std::string saltedOnly = server::hashKey(salt, key);
  for (const char* f : {"runs.db", "runs.db-wal"}) {
    EXPECT_EQ(readFile(dir / f).find(saltedOnly), std::string::npos) << f;
    EXPECT_EQ(readFile(dir / f).find(pepper), std::string::npos) << f;
  }
  // The peppered hash must be there, which also shows that the searches above look in the right
  // file for the right form of text.
  EXPECT_NE(readFile(dir / "runs.db").find(server::accountHash({salt, pepper}, key)), std::string::npos);

  // The same pepper from a file elsewhere finds the run; another pepper is refused at start.
  std::string moved = dir / "elsewhere.pepper";
  // Moved and not copied, because the last server below must find the usual place empty.
  std::filesystem::rename(dir / "pelmora-server.pepper", moved);
  {
    ServerProcess srv(dir.path(), dir / "runs.db", {"-pepper-file", moved});
    ASSERT_TRUE(srv.up()) << srv.log();
    auto listed = postKey(srv.url(), key);
    EXPECT_NE(listed->body.find("/runs/" + id), std::string::npos);
  }
  ServerProcess wrong(dir.path(), dir / "runs.db");  // would make a new pepper
  // With another pepper the same key would give another hash, and the runs stored under it could
  // no longer be found, so the server must not start at all.
  EXPECT_FALSE(wrong.up());
  EXPECT_EQ(wrong.stop(), 1);
  EXPECT_NE(wrong.log().find("the key pepper is not the one this database's account keys were hashed with"),
            std::string::npos)
      << wrong.log();
}

// A database whose accounts were stored with the salted hash alone, before the pepper.
TEST(Service, KeysStoredBeforeThePepperKeepWorking) {
  TempDir dir;
  {
    // The store lives only inside this block, so it is closed before a server opens the same file.
    auto s = server::Store::Open(dir / "runs.db", 1);
    ASSERT_TRUE(s) << s.error().text();
    server::NewRun r;
    r.id = "oldrun0000000001";
    r.receivedAt = "2026-12-01T10:00:00.000Z";
    // Made with the salt alone, where accountHash would take the pepper as well; this is the value
    // the server has to recognise and bring over.
    r.account = server::hashKey(*(*s)->keySalt(), "an-old-key");
    r.status = server::RunStatus::OK;
    r.clientVersion = "0.30.0";
    r.cpuModel = "CPU A";
    r.startedAt = "2026-12-01T09:59:00Z";
    r.record = fixture("run-desktop.json");
    ASSERT_TRUE((*s)->insertRun(r));
  }
  // The first start meets the old hash and the second one the hash already brought over.
  // Converting it again would change it once more and lose the run, so the run must be found both
  // times.
  for (int start = 0; start < 2; ++start) {  // brought over once, then kept
    ServerProcess srv(dir.path(), dir / "runs.db");
    ASSERT_TRUE(srv.up()) << srv.log();
    auto listed = postKey(srv.url(), "an-old-key");
    ASSERT_EQ(listed->status, 200);
    EXPECT_NE(listed->body.find("/runs/oldrun0000000001"), std::string::npos) << start;
  }
}

// A small file system of its own, unmounted again even when the test fails.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    // Mounting needs privileges, so a failure is only recorded and the test can skip. The 2 MiB
    // hold a new database but are quickly filled.
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    // Unmounts only what was mounted here. MNT_DETACH lets this succeed even if some process still
    // has a file open in it.
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Writes to path until the file system is full.
void fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string block(4096, 'x');
  // When space runs short a write may store just part of a block; the loop goes on until nothing
  // more is taken, so not even a small write fits afterwards.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

TEST(Service, HealthFailsWhileRunsCannotBeStored) {
  TempDir dir;
  std::string data = dir / "data";
  std::filesystem::create_directory(data);
  // Declared after dir and before the server, so that on leaving the test the server goes first,
  // then the mount, then the directory beneath it.
  SmallFileSystem fs(data);
  if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  ServerProcess srv(dir.path(), data + "/runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  EXPECT_EQ(get(srv.url(), "/healthz")->status, 200);

  fill(data + "/filler");
  auto refused = postRun(srv.url(), fixture("run-desktop.json"));
  ASSERT_TRUE(refused);
  // A full disk is no fault of the run, so the answer is 503 with a time to try again, and not the
  // 400 that a bad run gets.
  EXPECT_EQ(refused->status, 503) << refused->body;
  EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
  auto sick = get(srv.url(), "/healthz");
  EXPECT_EQ(sick->status, 503) << sick->body;
  EXPECT_EQ(sick->get_header_value("Retry-After"), "5");
  EXPECT_EQ(sick->get_header_value("Cache-Control"), "no-store");
  // Unlike the healthy answer, this one names neither the database nor its schema, and it gives no
  // cause.
  EXPECT_EQ(sick->body, "{\"status\":\"unavailable\"}\n");

  // Healthy again once a write succeeds: the probe's, without waiting for a run.
  std::filesystem::remove(data + "/filler");
  int status = 0;
  // Asks up to 100 times, 100 ms apart, so for about ten seconds, and stops at the first 200. No
  // run is sent meanwhile, so only a write of the server's own can change the state.
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = get(srv.url(), "/healthz")->status;
  }
  EXPECT_EQ(status, 200);
  // Health alone is not enough: a run must be stored again by the same process, without a restart.
  EXPECT_EQ(postRun(srv.url(), fixture("run-desktop.json"))->status, 201);
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace pelmora::testing
