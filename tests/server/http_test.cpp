// The built pelmora-server's HTTP transport over raw sockets: slow and silent clients,
// limits on header size, request time and connections, request framing, pipelining, the
// stop with slow clients open, and the address of a trusted proxy.
#include <gtest/gtest.h>

#include <memory>

#include "base/text.hpp"
#include "raw_connection.hpp"
#include "support.hpp"

namespace pelmora::testing {
namespace {

// Each case has its own connection and is judged by the list of statuses that comes back. A single
// 400 means the request was refused and kHealth behind it went unanswered; two 200s mean the end
// of the body was found and kHealth was answered next. The cases post from one address in a row,
// so the rate is set to 0: a 429 would match no list.
TEST(Http, FramingFollowsTheStandard) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  const std::string post = "POST /account HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // A request the server must not see as a second one: each case is followed by kHealth,
  // which is answered only when the first request's end was found where it really is.
  struct Case {
    const char* name;
    std::string request;
    std::vector<int> want;
  } cases[] = {
      {"Content-Length with chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
      {"chunked with Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", {400}},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nkey=xy", {400}},
      {"negative length", post + "Content-Length: -1\r\n\r\n", {400}},
      {"length with letters", post + "Content-Length: 5x\r\n\r\nkey=x", {400}},
      {"coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\nkey=x", {400}},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nkey=x\r\n0\r\n\r\n", {200, 200}},
      {"one length given twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nkey=x", {200, 200}},
      {"plain length", post + "Content-Length: 5\r\n\r\nkey=x", {200, 200}},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    ASSERT_TRUE(conn.ok()) << c.name;
    // One send carries both requests, so kHealth starts right behind the body. In the chunked case
    // 5 covers key=x and the 0 chunk ends the body; stopping anywhere else would garble kHealth.
    conn.send(c.request + kHealth);
    std::string answer = conn.receive(milliseconds(5000));
    EXPECT_EQ(statusesOf(answer), c.want) << c.name << ":\n" << answer;
    EXPECT_TRUE(conn.closed()) << c.name;
  }

  // A declared body over the limit is refused at once, before any of it is sent.
  RawConn big(srv.port());
  // Only the header goes out, so an answer within 2 s must rest on the declared length alone.
  big.send(
      "POST /api/v1/runs HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 99999999999\r\n\r\n");
  std::string answer = big.receive(milliseconds(2000));
  EXPECT_EQ(statusesOf(answer), std::vector<int>{413}) << answer;
  EXPECT_NE(answer.find("{\"error\":\"the request is larger than 1 MiB\"}"), std::string::npos) << answer;
  EXPECT_TRUE(big.closed());
}

TEST(Http, PipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db");
  ASSERT_TRUE(srv.up()) << srv.log();
  RawConn conn(srv.port());
  ASSERT_TRUE(conn.ok());
  conn.send(
      "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\nGET /runs/nosuchrun HTTP/1.1\r\nHost: t\r\n\r\n"
      "HEAD /static/style.css HTTP/1.1\r\nHost: t\r\n\r\n" +
      kHealth);
  std::string answer = conn.receive(milliseconds(5000));
  EXPECT_EQ(statusesOf(answer), (std::vector<int>{200, 404, 200, 200})) << answer;
  // The content types mark the order: JSON from /healthz, HTML from the 404, CSS from the HEAD,
  // and JSON again from kHealth, which rfind picks out. A type that is missing gives npos, the
  // largest value, and then at least one of the comparisons fails.
  auto json = answer.find("application/json");
  auto html = answer.find("text/html");
  auto css = answer.find("text/css");
  EXPECT_LT(json, html);
  EXPECT_LT(html, css);
  EXPECT_LT(css, answer.rfind("application/json"));
  EXPECT_EQ(answer.find("font"), std::string::npos);  // HEAD: no body
  EXPECT_TRUE(conn.closed());
}

TEST(Http, RequestHeadersHaveATotalLimit) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db");
  ASSERT_TRUE(srv.up()) << srv.log();
  // Adds whole lines until the size is reached, so the result may run over by less than one line.
  // For 60 << 10 = 61440 that gives 1098 lines and 61476 bytes, still under 64 KiB with the rest
  // of the header.
  auto lines = [](std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += format("X-Filler-%d: %s\r\n", i, std::string(40, 'f').c_str());
    return out;
  };
  struct Case {
    const char* name;
    std::string headers;
    int want;
  } cases[] = {
      {"many lines under the limit", lines(60 << 10), 200},
      {"many lines over the limit", lines(70 << 10), 431},
      {"one long line", "X-Long: " + std::string(70 << 10, 'l') + "\r\n", 431},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.port());
    conn.send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + c.headers + "\r\n");
    std::string answer = conn.receive(milliseconds(5000));
    EXPECT_EQ(statusesOf(answer), std::vector<int>{c.want}) << c.name;
  }

  // 20 MiB of header lines on one connection: refused early, and the memory stays small.
  long before = residentKiB(srv.child().pid());
  RawConn flood(srv.port());
  // No blank line ever ends this header, so the refusal has to come from the running total and
  // cannot wait for a complete header.
  flood.send("GET /healthz HTTP/1.1\r\nHost: t\r\n");
  std::string chunk = lines(1 << 20);
  // A failed send ends the loop early, since the server may close the connection before all 20
  // chunks are out.
  for (int i = 0; i < 20 && flood.send(chunk); ++i) {
  }
  std::string answer = flood.receive(milliseconds(5000));
  long after = residentKiB(srv.child().pid());
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
  // Both readings are in KiB, so 64 << 10 allows a growth of 64 MiB.
  EXPECT_LT(after - before, 64 << 10) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(get(srv.url(), "/healthz")->status, 200);
}

// Trickling clients hold no worker: /healthz keeps answering.
TEST(Http, SlowAndSilentClientsDoNotStopHealth) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db");
  ASSERT_TRUE(srv.up()) << srv.log();
  std::vector<std::unique_ptr<RawConn>> slow, silent;
  // Two kinds of waiting are held open for the whole test: 300 clients with a header begun but not
  // ended, and 40 that never send a byte.
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(slow.back()->ok()) << i;
    slow.back()->send("GET /healthz HTTP/1.1\r\nHost: t\r\n");
  }
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  auto until = Clock::now() + std::chrono::seconds(7);
  int round = 0, answered = 0;
  while (Clock::now() < until) {
    // A fresh line in every round keeps the slow clients active, yet none of them ever completes
    // its header.
    for (auto& c : slow) c->send(format("X-Slow-%d: still here\r\n", round));
    ++round;
    for (int i = 0; i < 4; ++i) {
      RawConn probe(srv.port());
      auto start = Clock::now();
      probe.send(kHealth);
      std::string answer = probe.receive(milliseconds(1000));
      auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
      EXPECT_EQ(statusesOf(answer), std::vector<int>{200}) << "after " << took << " ms, round " << round;
      EXPECT_LT(took, 1000);
      answered += statusesOf(answer) == std::vector<int>{200};
      std::this_thread::sleep_for(milliseconds(500));
    }
  }
  // The clock is checked only between rounds, and a round has four probes. If every probe took its
  // full second plus the 500 ms pause, a round would last 6 s, so rounds would start at 0 s and 6
  // s and make 8 probes. Quick answers give about 16.
  EXPECT_GE(answered, 8);
}

TEST(Http, AWholeRequestHasADeadline) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-request-timeout", "2"});
  ASSERT_TRUE(srv.up()) << srv.log();
  RawConn conn(srv.port());
  conn.send("GET /healthz HTTP/1.1\r\nHost: t\r\n");
  auto start = Clock::now();
  std::string answer;
  // One header line every 500 ms would keep a per-read timeout waiting for ever.
  for (int i = 0; i < 20 && !conn.closed(); ++i) {
    conn.send(format("X-Slow-%d: y\r\n", i));
    // The receive is also the pause between lines: it waits up to 500 ms and collects whatever
    // part of the answer has come.
    answer += conn.receive(milliseconds(500));
  }
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  EXPECT_TRUE(conn.closed()) << took << " ms";
  EXPECT_EQ(statusesOf(answer), std::vector<int>{408}) << answer;
  // Left alone, the loop would run for about 10 s, so ending before 6 s shows that the 2 s timeout
  // closed the connection.
  EXPECT_LT(took, 6000);
}

// Loopback addresses stand for separate clients, and the /24 is what counts as one network. The
// steps build on each other: fill one network's share of 3, then the total of 5, then go beyond
// it, then release everything.
TEST(Http, ConnectionsAreLimitedPerNetworkAndInTotal) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-max-connections-per-address", "3", "-max-connections", "5"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto healthFrom = [&](RawConn& c) {
    c.send(kHealth);
    return statusesOf(c.receive(milliseconds(3000)));
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(srv.port(), "127.0.1.1"));
  RawConn fourth(srv.port(), "127.0.1.2");  // another address of the same /24
  EXPECT_EQ(healthFrom(fourth), std::vector<int>{503});
  // The refused fourth takes no place in the total: the three held ones and this one make four,
  // which leaves room for the next as the fifth.
  held.push_back(std::make_unique<RawConn>(srv.port(), "127.0.2.1"));
  RawConn other(srv.port(), "127.0.3.1");  // the fifth connection: still taken
  EXPECT_EQ(healthFrom(other), std::vector<int>{200});
  // The connection before this one was answered and closed, so this one brings the held
  // connections back to five.
  held.push_back(std::make_unique<RawConn>(srv.port(), "127.0.2.2"));
  // A connect can succeed before the server has accepted it. The pause lets all five be counted
  // before the sixth arrives.
  std::this_thread::sleep_for(milliseconds(100));
  // A sixth: the connection silent longest makes room for it.
  RawConn sixth(srv.port(), "127.0.4.1");
  EXPECT_EQ(healthFrom(sixth), std::vector<int>{200});
  // The first connection opened has been silent longest, so it is the one that must go. Reading
  // from it lets the client see the close.
  held.front()->receive(milliseconds(100));
  EXPECT_TRUE(held.front()->closed());
  held.clear();
  std::this_thread::sleep_for(milliseconds(300));
  RawConn later(srv.port(), "127.0.1.1");
  EXPECT_EQ(healthFrom(later), std::vector<int>{200});
}

// SIGTERM with slow and silent clients open: the run being sent is stored and answered,
// and the process ends within 5 s.
TEST(Http, StopsWithinFiveSecondsWhateverTheClientsDo) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::vector<std::unique_ptr<RawConn>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<RawConn>(srv.port()));
    others.back()->send("GET /healthz HTTP/1.1\r\nHost: t\r\nX-Slow: 1\r\n");
  }
  for (int i = 0; i < 2; ++i) others.push_back(std::make_unique<RawConn>(srv.port()));
  // A body that stops arriving: in hand, but it cannot hold the stop beyond its bound.
  others.push_back(std::make_unique<RawConn>(srv.port()));
  others.back()->send("POST /account HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nkey=");
  std::string body = fixture("run-desktop.json");
  RawConn run(srv.port());
  // Only the first 100 bytes of the body go out before the signal, so the run is half received
  // when the stop begins.
  run.send("POST /api/v1/runs HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 100));
  // Gives the server time to read what was sent, so that the signal finds these requests in hand
  // and not still unread.
  std::this_thread::sleep_for(milliseconds(300));
  auto signalled = Clock::now();
  ::kill(srv.child().pid(), SIGTERM);
  std::this_thread::sleep_for(milliseconds(300));
  // The slow clients send once more after the signal; this new activity must not win them more
  // time.
  for (auto& c : others) c->send("X-Slow: 2\r\n");
  run.send(body.substr(100));
  std::string answer = run.receive(milliseconds(5000));
  EXPECT_EQ(statusesOf(answer), std::vector<int>{201}) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  // Waits up to 10 s, twice the allowed time, so a server that stops late fails on the measured
  // time and the test does not hang.
  while (srv.child().running() && Clock::now() - signalled < std::chrono::seconds(10))
    std::this_thread::sleep_for(milliseconds(50));
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled).count();
  EXPECT_LT(took, 5000);
  EXPECT_EQ(srv.stop(), 0) << srv.log();
  std::string id = jsonMember(answer, "id");
  ASSERT_FALSE(id.empty());
  // A new process on the same database file can know the run only from disk, which proves that the
  // 201 stood for a stored run.
  ServerProcess again(dir.path(), dir / "runs.db");
  ASSERT_TRUE(again.up()) << again.log();
  EXPECT_EQ(get(again.url(), "/runs/" + id)->status, 200);
}

// On a dual-stack socket an IPv4 proxy arrives as ::ffff:127.0.0.1 and is still trusted:
// its clients' networks are limited one by one.
TEST(Http, ATrustedIPv4ProxyIsKnownOnADualStackSocket) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-listen", "[::]:0", "-trusted-proxy", "127.0.0.1"});
  ASSERT_TRUE(srv.up()) << srv.log();
  httplib::Client c("127.0.0.1", srv.port());
  auto from = [&](const char* client) {
    auto res = c.Post("/api/v1/runs", httplib::Headers{{"X-Forwarded-For", client}}, fixture("run-desktop.json"),
                      "application/json");
    return res ? res->status : -1;
  };
  EXPECT_EQ(from("198.51.100.7"), 201);
  EXPECT_EQ(from("203.0.113.9"), 201);
  EXPECT_EQ(from("198.51.100.8"), 429);
  EXPECT_NE(srv.logWith("\"remote\":\"203.0.113.9\"").find("\"remote\":\"203.0.113.9\""), std::string::npos);
}

// A proxy of the wrong address family could never match a peer, so the server must exit with
// status 2 and name both settings, rather than run with a trust rule that has no effect.
TEST(Http, ATrustedProxyTheSocketCannotTakeIsAStartError) {
  struct Case {
    const char* listen;
    const char* proxy;
    const char* why;
  } cases[] = {
      {"127.0.0.1:0", "::1", "-trusted-proxy ::1 can never connect: 127.0.0.1:0 takes only IPv4 peers"},
      {"[::1]:0", "127.0.0.1", "-trusted-proxy 127.0.0.1 can never connect: [::1]:0 takes only IPv6 peers"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServerProcess srv(dir.path(), dir / "runs.db", {"-listen", c.listen, "-trusted-proxy", c.proxy});
    EXPECT_FALSE(srv.up()) << c.listen;
    EXPECT_EQ(srv.stop(), 2) << c.listen;
    EXPECT_NE(srv.log().find(c.why), std::string::npos) << srv.log();
  }
}

}  // namespace
}  // namespace pelmora::testing
