// The built pelmora-server against what an open network sends it: floods inside a
// request's body, lenient framing, stalled log readers, networks that hold connections,
// a database that stops answering. Each bound is on memory or on whether an answer comes
// at all; the time bounds are the service's promises to its clients, kept generous.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/text.hpp"
#include "raw_connection.hpp"
#include "server/store/db.hpp"
#include "support.hpp"

namespace pelmora::testing {
namespace {

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// A chunk extension that never ends and a trailer section that never ends: each is
// refused once it passes the header limit, and the memory stays where it was.
TEST(HostileNetwork, ChunkExtensionsAndTrailersAreBounded) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  ASSERT_EQ(get(srv.url(), "/healthz")->status, 200);
  const std::string head =
      "POST /api/v1/runs HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailerLines;
  for (int i = 0; trailerLines.size() < (1 << 20); ++i)
    trailerLines += format("X-Trailer-%d: %s\r\n", i, std::string(100, 't').c_str());
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    std::size_t total;
  } cases[] = {
      {"256 MiB chunk extension", head + "1;ext=", std::string(1 << 20, 'e'), std::size_t{256} << 20},
      {"50 MiB trailer section", head + "2\r\n{}\r\n0\r\n", trailerLines, std::size_t{50} << 20},
  };
  for (const auto& c : cases) {
    long before = residentKiB(srv.child().pid());
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.ok()) << c.name;
    auto start = Clock::now();
    std::string answer = conn.flood(c.head, c.filler, c.total, milliseconds(3000));
    long took = msSince(start);
    long after = residentKiB(srv.child().pid());
    EXPECT_EQ(statusesOf(answer), std::vector<int>{431}) << c.name << ": " << answer.substr(0, 300);
    EXPECT_LT(took, 4000) << c.name;  // answered long before the request's own deadline
    EXPECT_LT(after - before, 16 << 10) << c.name << ": " << before << " KiB before, " << after << " KiB after";
  }
  EXPECT_EQ(get(srv.url(), "/healthz")->status, 200);
}

TEST(HostileNetwork, TransferCodingsAndHostAsTheStandardSays) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string post = "POST /account HTTP/1.1\r\nHost: t\r\n" + form;
  struct Case {
    const char* name;
    std::string request;
    std::vector<int> want;
  } cases[] = {
      {"gzip before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nkey=x\r\n0\r\n\r\n", {501}},
      {"identity, then chunked in a second field",
       post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nkey=x\r\n0\r\n\r\n",
       {501}},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nkey=x\r\n0\r\n\r\n", {400}},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", {400}},
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
      {"HTTP/1.0 needs no Host", "GET /healthz HTTP/1.0\r\n\r\n", {200}},
      {"one Host", "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", {200}},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.ok()) << c.name;
    conn.send(c.request);
    std::string answer = conn.receive(milliseconds(5000));
    EXPECT_EQ(statusesOf(answer), c.want) << c.name << ":\n" << answer;
    EXPECT_TRUE(conn.closed()) << c.name;
  }
}

TEST(HostileNetwork, StopsAtOnceWhenOnlyIdleConnectionsAreOpen) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db");
  ASSERT_TRUE(srv.up()) << srv.log();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    idle.back()->send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(statusesOf(idle.back()->receive(milliseconds(500))), std::vector<int>{200});  // kept alive
  }
  for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<RawConn>(srv.port()));  // never a byte
  std::this_thread::sleep_for(milliseconds(200));
  auto signalled = Clock::now();
  ::kill(srv.child().pid(), SIGTERM);
  while (srv.child().running() && msSince(signalled) < 10000) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LT(msSince(signalled), 1000);
  EXPECT_EQ(srv.stop(), 0) << srv.log();
  for (auto& c : idle) {
    c->receive(milliseconds(100));
    EXPECT_TRUE(c->closed());
  }
}

// Nine networks fill every connection with silent ones: a tenth network still gets in,
// in place of the connection that has been idle longest; one network cannot take more
// than its share, however many addresses it uses.
TEST(HostileNetwork, AdmissionIsFairBetweenNetworks) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-max-connections", "45", "-max-connections-per-address", "5"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int net = 1; net <= 9; ++net)
    for (int host = 1; host <= 5; ++host) {
      std::string from = format("127.0.%d.%d", net, host);
      silent.push_back(std::make_unique<RawConn>(srv.port(), from.c_str()));
      ASSERT_TRUE(silent.back()->ok()) << from;
    }
  std::this_thread::sleep_for(milliseconds(300));
  auto healthFrom = [&](const char* from) {
    RawConn c(srv.port(), from);
    auto start = Clock::now();
    c.send(kHealth);
    auto got = statusesOf(c.receive(milliseconds(3000)));
    return std::pair{got, msSince(start)};
  };
  auto [sixth, _] = healthFrom("127.0.3.77");  // a sixth connection of a full network
  EXPECT_EQ(sixth, std::vector<int>{503});
  auto [tenth, took] = healthFrom("127.0.10.1");
  EXPECT_EQ(tenth, std::vector<int>{200});
  EXPECT_LT(took, 1000);
  int closed = 0;
  for (auto& c : silent) {
    c->receive(milliseconds(1));
    closed += c->closed();
  }
  EXPECT_GE(closed, 1);
}

// Standard error read by nobody (a full pipe, a stuck journal): requests are answered all
// the same, and the lines that could not be written are counted in the log once it flows.
TEST(HostileNetwork, AStalledLogReaderStopsNoRequest) {
  TempDir dir;
  std::string fifo = dir / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string log;
  auto drain = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  };
  Child child({PELMORA_SERVER_BINARY, "-listen", "127.0.0.1:0", "-db", dir / "runs.db"}, dir / "out", fifo,
              {.cwd = dir.path()});
  std::smatch m;
  std::regex listening(R"re("msg":"listening","address":"http://127\.0\.0\.1:(\d+))re");
  for (int i = 0; i < 600 && !std::regex_search(log, m, listening); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    drain();
  }
  ASSERT_TRUE(std::regex_search(log, m, listening)) << log;
  int port = std::stoi(m[1]);

  // From here on nobody reads: the pipe fills after a few hundred lines.
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(5, 0);
  int answered = 0;
  for (int i = 0; i < 12000; ++i) {
    auto res = c.Get(i % 2 ? "/healthz" : "/static/style.css");
    if (!res || res->status != 200) break;
    ++answered;
  }
  EXPECT_EQ(answered, 12000);
  RawConn fresh(port);
  auto start = Clock::now();
  fresh.send(kHealth);
  EXPECT_EQ(statusesOf(fresh.receive(milliseconds(3000))), std::vector<int>{200});
  EXPECT_LT(msSince(start), 1000);

  // Reading again, the log says how many lines it lost.
  std::regex dropped(R"re("msg":"log lines dropped","dropped":(\d+))re");
  for (int i = 0; i < 100 && !std::regex_search(log, m, dropped); ++i) {
    drain();
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(std::regex_search(log, m, dropped)) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_GT(std::stol(m[1]), 0);
  ::kill(child.pid(), SIGTERM);
  for (int i = 0; i < 100 && child.running(); ++i) {
    drain();
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_FALSE(child.running());
  ::close(reader);
}

httplib::Result postAccount(const std::string& url, const std::string& key, const httplib::Headers& h) {
  httplib::Client c(url);
  c.set_read_timeout(30, 0);
  return c.Post("/account", h, "key=" + key, "application/x-www-form-urlencoded");
}

// A hostile page's form posted by its visitors' browsers neither reads an account nor
// spends the wrong-key attempts of the visitors' network.
TEST(HostileNetwork, CrossSiteFormPostsAreRefusedAndNotCounted) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  const std::string key = "a-key-of-some-length";
  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"), key)->status, 201);
  const httplib::Headers crossSite[] = {
      {{"Origin", "https://hostile.example"}},
      {{"Origin", "null"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://sub.hostile.example"}},
  };
  for (int i = 0; i < 40; ++i) {
    const auto& h = crossSite[i % std::size(crossSite)];
    auto res = postAccount(srv.url(), i % 2 ? key : "guess-" + std::to_string(i), h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << h.begin()->second;
    EXPECT_EQ(res->body.find("/runs/"), std::string::npos);
  }
  const httplib::Headers sameSite[] = {
      {},
      {{"Origin", srv.url()}},
      {{"Sec-Fetch-Site", "same-origin"}, {"Origin", srv.url()}},
      {{"Sec-Fetch-Site", "none"}},
  };
  for (const auto& h : sameSite) {
    auto res = postAccount(srv.url(), key, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << (h.empty() ? "no header" : h.begin()->second);
    EXPECT_EQ(count(res->body, "href=\"/runs/"), 1);
  }
}

TEST(HostileNetwork, ANewRunTakesNoShortKey) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  for (std::string key : {"a", "fifteen-chars-k"}) {
    auto res = postRun(srv.url(), fixture("run-desktop.json"), key);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << key;
    EXPECT_EQ(res->body,
              "{\"error\":\"invalid key\",\"problems\":[\"the X-Pelmora-Key header must hold 16 to 256 printable "
              "ASCII characters\"]}\n")
        << key;
  }
  EXPECT_EQ(postRun(srv.url(), fixture("run-desktop.json"), "sixteen-chars-ky")->status, 201);
}

// A PostgreSQL table locked by someone else, then the database server gone: the routes
// that need no database answer at once, the others within their bound and with a wait,
// health says so at once, and the log holds one line a second for the same failure.
TEST(HostileNetwork, AStalledDatabaseHoldsEveryWaitWithinItsBound) {
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  TempDir dir;
  ServerProcess srv(dir.path(), pg.address(), {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto posted = postRun(srv.url(), fixture("run-desktop.json"));
  ASSERT_EQ(posted->status, 201);
  std::string id = jsonMember(posted->body, "id");

  auto admin = server::Db::Open(pg.address(), 1);
  ASSERT_TRUE(admin) << admin.error().text();
  {
    auto locker = (*admin)->writer();
    ASSERT_TRUE(locker->exec("BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE"));
    auto lockedAt = Clock::now();
    // Many page views at once: more than the pool and the workers.
    std::vector<std::thread> viewers;
    std::atomic<int> refused{0}, late{0}, other{0};
    for (int i = 0; i < 40; ++i)
      viewers.emplace_back([&] {
        auto start = Clock::now();
        auto res = get(srv.url(), "/runs/" + id);
        if (msSince(start) > 8000) ++late;
        if (res && res->status == 503 && !res->get_header_value("Retry-After").empty())
          ++refused;
        else
          ++other;
      });
    std::this_thread::sleep_for(milliseconds(1500));
    for (const char* path : {"/static/style.css", "/healthz"}) {
      auto start = Clock::now();
      auto res = get(srv.url(), path);
      EXPECT_LT(msSince(start), 1000) << path;
      EXPECT_EQ(res ? res->status : -1, std::string(path) == "/healthz" ? 503 : 200) << path;
    }
    auto start = Clock::now();
    auto run = postRun(srv.url(), fixture("run-desktop.json"));
    EXPECT_EQ(run ? run->status : -1, 503);
    EXPECT_FALSE(run && run->get_header_value("Retry-After").empty());
    EXPECT_LT(msSince(start), 8000);
    for (auto& t : viewers) t.join();
    EXPECT_EQ(refused, 40);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(late, 0);
    EXPECT_LT(msSince(lockedAt), 12000);
    ASSERT_TRUE(locker->exec("COMMIT"));
  }
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    status = get(srv.url(), "/healthz")->status;
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(get(srv.url(), "/runs/" + id)->status, 200);

  // The same failure hundreds of times within a second or two: a few lines, with counts.
  ASSERT_TRUE(pg.halt());
  auto before = count(srv.log(), "\"level\":\"error\"");
  for (int i = 0; i < 300; ++i) EXPECT_EQ(get(srv.url(), "/runs/" + id)->status, 503) << i;
  for (std::string path : {"/api/v1/runs/" + id, "/api/v1/compare?test=mem.copy%2Fv1&run=" + id}) {
    auto res = get(srv.url(), path);
    EXPECT_EQ(res->status, 503) << path;
    EXPECT_EQ(res->get_header_value("Retry-After"), "5") << path;
  }
  std::this_thread::sleep_for(milliseconds(1500));
  get(srv.url(), "/runs/" + id);
  std::string log = srv.logWith("\"repeated\":");
  EXPECT_LE(count(log, "\"level\":\"error\"") - before, 10);
  EXPECT_NE(log.find("\"repeated\":"), std::string::npos);
  ASSERT_TRUE(pg.resume());
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace pelmora::testing
