// The submission client against a local service (and a CONNECT proxy). Longer than
// most: every answer of the protocol is one case.
#include "client/submit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "local_server.hpp"
#include "result/json.hpp"
#include "sample_run.hpp"
#include "version.hpp"

namespace pelmora::client {
namespace {

using pelmora::testing::LocalServer;
using pelmora::testing::sampleRun;
using namespace std::chrono_literals;

const char* kCreated =
    R"({"id":"r1","url":"https://results.example/r/r1","status":"ok","latest":"0.31.0","claim_url":"https://results.example/claim/x"})";

TEST(RunsURL, TrailingSlashesAreDropped) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://results.example", "https://results.example/api/v1/runs"},
      {"https://results.example/", "https://results.example/api/v1/runs"},
      {"https://results.example//", "https://results.example/api/v1/runs"},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base/api/v1/runs"},
      {"", "/api/v1/runs"},
  };
  for (const auto& c : cases) EXPECT_EQ(runsURL(c.server), c.want) << c.server;
}

TEST(HostOf, StripsOneSchemeAndTrailingSlashes) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://results.example/", "results.example"},
      {"https://results.example", "results.example"},
      {"http://127.0.0.1:8080//", "127.0.0.1:8080"},
      {"results.example/", "results.example"},
      {"results.example", "results.example"},
      {"https://results.example/base/", "results.example/base"},
      // One of each, https first: the second scheme of this odd value stays.
      {"https://http://x/", "x"},
      {"http://https://x", "https://x"},
      {"HTTPS://results.example", "HTTPS://results.example"},
      {"", ""},
      // The user-information part is never shown: it may hold a password.
      {"https://user:secret@results.example/", "results.example"},
      {"https://user@results.example:8443/base/", "results.example:8443/base"},
      {"http://a:b@c@results.example", "results.example"},
      {"user:secret@results.example/", "results.example"},
      {"https://results.example/runs@2025", "results.example/runs@2025"},
      {"https://results.example?at=x@y", "results.example?at=x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.server), c.want) << c.server;
}

TEST(RetryAfter, OnlyAPositiveIntegerCounts) {
  struct Case {
    const char* header;
    std::chrono::milliseconds want;
  } cases[] = {
      {"1", 1s},
      {"30", 30s},
      {" 30 ", 30s},
      {"+5", 5s},
      {"100000", 100000s},
      {"0", 60s},
      {"-5", 60s},
      {"", 60s},
      {"abc", 60s},
      {"1.5", 60s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 60s},
      // Too large for any integer type: longer than any wait, not a missing value.
      {"99999999999999999999999", std::chrono::milliseconds(1'000'000'000'000)},
      {"+99999999999999999999999", std::chrono::milliseconds(1'000'000'000'000)},
      {"-99999999999999999999999", 60s},
      {"99999999999999999999999x", 60s},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterWait(c.header), c.want) << c.header;
  // Huge but readable values stay huge (and never overflow into a short wait).
  EXPECT_GT(retryAfterWait("9000000000000000000"), std::chrono::milliseconds(15min));
}

TEST(RateLimitedError, KeepsItsKindThroughWraps) {
  Error e = RateLimited(30s, "slow down");
  EXPECT_EQ(e.text(), "server refused the results: slow down");
  Error w = wrap("outer", wrap("inner", e));
  EXPECT_TRUE(w.is(kRateLimited));
  EXPECT_EQ(w.detail<RateLimit>()->retryAfter, std::chrono::milliseconds(30s));
  EXPECT_EQ(w.detail<RateLimit>()->serviceMessage, "slow down");
}

TEST(SubmitWithKey, SendsTheRecordWithItsHeaders) {
  struct Case {
    const char* suffix;  // appended to the server's base URL
    const char* key;
    bool wantKey;
    const char* sentKey;
  } cases[] = {
      {"", "secret-token", true, "secret-token"},
      {"/", "  secret-token\t", true, "secret-token"},
      {"//", "", false, ""},
      {"", "   ", false, ""},
  };
  for (const auto& c : cases) {
    LocalServer srv;
    srv.answer(201, kCreated);
    auto run = sampleRun();
    auto got = SubmitWithKey(Context::background(), srv.url() + c.suffix, c.key, run);
    ASSERT_TRUE(got) << got.error().text();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/runs");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), ("pelmora/" + pelmora::testing::kVersion));
    EXPECT_EQ(r.has("X-Pelmora-Key"), c.wantKey) << c.key;
    EXPECT_EQ(r.header("X-Pelmora-Key"), c.sentKey);
    EXPECT_EQ(r.body, *result::encodeJSON(run));
  }
}

TEST(SubmitWithKey, ReadsTheSuccessAnswer) {
  LocalServer srv;
  srv.answer(201, R"({"id":"r1","url":"https://results.example/r/r1","status":"flagged","flags":["cpu"],)"
                  R"("latest":"0.31.0","claim_token":"t","claim_url":"https://results.example/claim/t","extra":1})");
  auto got = SubmitWithKey(Context::background(), srv.url(), "", sampleRun());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, "r1");
  EXPECT_EQ(got->URL, "https://results.example/r/r1");
  EXPECT_EQ(got->Status, "flagged");
  EXPECT_EQ(got->Flags, std::vector<std::string>{"cpu"});
  EXPECT_EQ(got->Latest, "0.31.0");
  EXPECT_EQ(got->ClaimToken, "t");
  EXPECT_EQ(got->ClaimURL, "https://results.example/claim/t");
}

TEST(SubmitWithKey, StatusRules) {
  const std::string big = R"({"id":"r1","url":"u","status":"ok","pad":")" + std::string(2 << 20, 'a') + "\"}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    httplib::Headers headers;
    const char* reason;     // status line phrase; empty for the standard one
    std::string wantError;  // empty: success
    bool prefixOnly;
  } cases[] = {
      {"created", 201, kCreated, {}, "", "", false},
      {"created, not JSON", 201, "<html>oops</html>", {}, "", "unexpected server answer: ", true},
      {"created, cut at 1 MiB", 201, big, {}, "", "unexpected server answer: ", true},
      {"ok is not created", 200, kCreated, {}, "", "server answered 200 OK", false},
      {"refused with problems",
       400,
       R"({"error":"invalid run","problems":["a","b"]})",
       {},
       "",
       "server refused the results (invalid run): a; b",
       false},
      {"refused", 400, R"({"error":"invalid run"})", {}, "", "server refused the results: invalid run", false},
      {"refused, empty problems",
       422,
       R"({"error":"invalid run","problems":[]})",
       {},
       "",
       "server refused the results: invalid run",
       false},
      {"empty error", 400, R"({"error":"","problems":["a"]})", {}, "", "server answered 400 Bad Request", false},
      {"not JSON", 400, "Bad things", {}, "", "server answered 400 Bad Request", false},
      {"server error, empty body", 500, "", {}, "", "server answered 500 Internal Server Error", false},
      {"rate limited",
       429,
       "",
       {{"Retry-After", "1"}},
       "",
       "server refused the results: too many submissions from your network",
       false},
      {"rate limited, own message",
       429,
       R"({"error":"slow down"})",
       {},
       "",
       "server refused the results: slow down",
       false},
      {"rate limited, not JSON",
       429,
       "nope",
       {},
       "",
       "server refused the results: too many submissions from your network",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer srv;
    srv.answer([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (*c.reason) res.reason = c.reason;
      for (const auto& [k, v] : c.headers) res.set_header(k, v);
      res.set_content(c.body, "application/json");
    });
    auto got = SubmitWithKey(Context::background(), srv.url(), "", sampleRun());
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->URL, "https://results.example/r/r1");
      continue;
    }
    ASSERT_FALSE(got);
    if (c.prefixOnly) {
      EXPECT_TRUE(got.error().text().starts_with(c.wantError)) << got.error().text();
      EXPECT_GT(got.error().text().size(), c.wantError.size()) << "the decoder's message is missing";
    } else {
      EXPECT_EQ(got.error().text(), c.wantError);
    }
    EXPECT_EQ(got.error().is(kRateLimited), c.status == 429);
  }
}

TEST(SubmitWithKey, StatusLineAsTheServerWroteIt) {
  struct Case {
    const char* reply;
    const char* wantError;
  } cases[] = {
      {"HTTP/1.1 503 Down For Maintenance\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "server answered 503 Down For Maintenance"},
      // No reason phrase at all: the standard one is filled in.
      {"HTTP/1.1 400\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "server answered 400 Bad Request"},
      // A body cut short by the server is read as far as it goes.
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"error\":\"invalid run\"}",
       "server refused the results: invalid run"},
  };
  for (const auto& c : cases) {
    pelmora::testing::RawServer srv(c.reply);
    auto got = SubmitWithKey(Context::background(), srv.url(), "", sampleRun());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.wantError);
  }
}

TEST(SubmitWithKey, RateLimitWaits) {
  struct Case {
    std::optional<std::string> retryAfter;
    std::chrono::milliseconds want;
  } cases[] = {
      {"1", 1s}, {"30", 30s}, {"0", 60s}, {std::nullopt, 60s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 60s},
  };
  for (const auto& c : cases) {
    LocalServer srv;
    httplib::Headers h;
    if (c.retryAfter) h.emplace("Retry-After", *c.retryAfter);
    srv.answer(429, R"({"error":"slow down"})", h);
    auto got = SubmitWithKey(Context::background(), srv.url(), "", sampleRun());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kRateLimited));
    EXPECT_EQ(got.error().detail<RateLimit>()->retryAfter, c.want) << c.retryAfter.value_or("(none)");
    EXPECT_EQ(got.error().detail<RateLimit>()->serviceMessage, "slow down");
  }
}

TEST(SubmitWithKey, FollowsRedirectsOnTheSameServerWithTheKey) {
  struct Case {
    int status;
    const char* wantMethod;
  } cases[] = {{307, "POST"}, {308, "POST"}, {302, "GET"}, {303, "GET"}, {301, "GET"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LocalServer srv;
    srv.answer([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/v1/runs") {
        res.status = c.status;
        res.set_header("Location", "/moved/runs");
        return;
      }
      res.status = 201;
      res.set_content(kCreated, "application/json");
    });
    auto got = SubmitWithKey(Context::background(), srv.url(), "secret-token", sampleRun());
    ASSERT_TRUE(got) << got.error().text();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/moved/runs");
    EXPECT_EQ(reqs[1].method, c.wantMethod);
    EXPECT_EQ(reqs[1].header("X-Pelmora-Key"), "secret-token");
    if (std::string(c.wantMethod) == "POST") {
      EXPECT_EQ(reqs[1].body, reqs[0].body);
    } else {
      EXPECT_TRUE(reqs[1].body.empty());
    }
  }
}

TEST(SubmitWithKey, NeverSendsTheKeyToAnotherHost) {
  // A different port is a different server, as is a different host name.
  LocalServer other;
  other.answer(201, kCreated);
  const std::string targets[] = {other.url() + "/elsewhere",
                                 "http://localhost:" + std::to_string(other.port()) + "/elsewhere"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    LocalServer srv;
    srv.answer([&](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", target);
    });
    int before = other.count();
    auto got = SubmitWithKey(Context::background(), srv.url(), "secret-token", sampleRun());
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(srv.count(), 1);
    EXPECT_EQ(srv.requests()[0].header("X-Pelmora-Key"), "secret-token");
    auto reqs = other.requests();
    ASSERT_EQ(static_cast<int>(reqs.size()), before + 1);
    EXPECT_EQ(reqs.back().method, "POST");
    EXPECT_FALSE(reqs.back().has("X-Pelmora-Key"));
    EXPECT_EQ(reqs.back().body, srv.requests()[0].body);
  }
}

TEST(SubmitWithKey, StopsAnEndlessRedirect) {
  LocalServer srv;
  srv.answer([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/again");
  });
  auto got = SubmitWithKey(Context::background(), srv.url(), "", sampleRun());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().ends_with(": stopped after 10 redirects")) << got.error().text();
  EXPECT_EQ(srv.count(), 11);
}

TEST(SubmitWithKey, ASlowAnswerEndsWithTheTimeLimit) {
  LocalServer srv;
  srv.answer([&](const httplib::Request&, httplib::Response& res) {
    srv.hold();
    res.status = 201;
    res.set_content(kCreated, "application/json");
  });
  // The caller's shorter limit stands in for the exchange's own 30 seconds.
  auto ctx = Context::background().withTimeout(300ms);
  auto got = SubmitWithKey(ctx, srv.url(), "secret-token", sampleRun());
  srv.release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::DeadlineExceeded)) << got.error().text();
  EXPECT_EQ(got.error().text(), "Post \"" + srv.url() + "/api/v1/runs\": context deadline exceeded");
}

TEST(SubmitWithKey, CancellationEndsTheExchange) {
  LocalServer srv;
  srv.answer([&](const httplib::Request&, httplib::Response& res) {
    srv.hold();
    res.status = 201;
  });
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    srv.waitForRequests(1);
    ctx.cancel();
  });
  auto got = SubmitWithKey(ctx, srv.url(), "", sampleRun());
  canceller.join();
  srv.release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Canceled)) << got.error().text();
  EXPECT_TRUE(got.error().text().ends_with(": context canceled")) << got.error().text();
}

TEST(SubmitWithKey, AnAlreadyCancelledContextSendsNothing) {
  LocalServer srv;
  srv.answer(201, kCreated);
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto got = SubmitWithKey(ctx, srv.url(), "", sampleRun());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Canceled));
  EXPECT_EQ(got.error().text(), "Post \"" + srv.url() + "/api/v1/runs\": context canceled");
  EXPECT_EQ(srv.count(), 0);
}

// An HTTPS results service whose certificate nobody trusts; null when openssl could not
// make one.
std::unique_ptr<LocalServer> selfSignedServer() {
  pelmora::testing::TempDir dir;
  std::string cert, key;
  if (!pelmora::testing::makeSelfSigned(dir.path(), cert, key)) return nullptr;
  auto srv = std::make_unique<LocalServer>(cert, key);
  srv->answer(201, kCreated);
  return srv;
}

TEST(SubmitWithKey, RefusesASelfSignedCertificate) {
  auto server = selfSignedServer();
  ASSERT_TRUE(server) << "openssl could not make a certificate";
  LocalServer& srv = *server;
  auto got = SubmitWithKey(Context::background(), srv.url("https"), "secret-token", sampleRun());
  ASSERT_FALSE(got) << "a self-signed certificate was accepted";
  EXPECT_TRUE(got.error().text().starts_with("Post \"" + srv.url("https") + "/api/v1/runs\": ")) << got.error().text();
  EXPECT_NE(got.error().text().find("certificate"), std::string::npos) << got.error().text();
  EXPECT_EQ(got.error().text().find("secret-token"), std::string::npos);
  EXPECT_EQ(srv.count(), 0) << "the request reached an unverified server";
}

TEST(SubmitWithKey, BadServersAndKeys) {
  // A port nobody listens on: bind one, note it, and let it go.
  int closedPort;
  {
    LocalServer gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string server;
    std::string key;
    std::string wantPrefix;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort), "secret-token",
       "Post \"http://127.0.0.1:" + std::to_string(closedPort) + "/api/v1/runs\": "},
      {"ftp://127.0.0.1", "", "Post \"ftp://127.0.0.1/api/v1/runs\": unsupported protocol scheme \"ftp\""},
      {"results.example", "", "parse \"results.example/api/v1/runs\": "},
      {"http://user:hunter2@127.0.0.1:" + std::to_string(closedPort), "",
       "Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(closedPort) + "/api/v1/runs\": "},
      {"http://127.0.0.1:1", "secret\r\nX-Other: 1", "invalid account key: it contains control characters"},
  };
  for (const auto& c : cases) {
    auto got = SubmitWithKey(Context::background(), c.server, c.key, sampleRun());
    ASSERT_FALSE(got) << c.server;
    EXPECT_TRUE(got.error().text().starts_with(c.wantPrefix)) << got.error().text();
    EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();
    EXPECT_EQ(got.error().text().find("hunter2"), std::string::npos) << got.error().text();
  }
}

TEST(SubmitWithKey, ARecordThatCannotBeEncodedIsNotSent) {
  LocalServer srv;
  srv.answer(201, kCreated);
  auto run = sampleRun();
  run.Results->back().Value = std::numeric_limits<double>::infinity();
  auto got = SubmitWithKey(Context::background(), srv.url(), "", run);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("json: ")) << got.error().text();
  EXPECT_EQ(srv.count(), 0);
}

TEST(SubmitWithKey, GoesThroughTheProxyFromTheEnvironment) {
  LocalServer proxy;
  proxy.answer(201, kCreated);
  std::string saved = getenv("http_proxy") ? getenv("http_proxy") : "";
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  auto got = SubmitWithKey(Context::background(), "http://results.pelmora.invalid/", "", sampleRun());
  if (saved.empty())
    ::unsetenv("http_proxy");
  else
    ::setenv("http_proxy", saved.c_str(), 1);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(proxy.count(), 1);
  EXPECT_EQ(proxy.requests()[0].header("Host"), "results.pelmora.invalid");
  EXPECT_EQ(proxy.requests()[0].method, "POST");
}

TEST(SubmitWithKey, TheProxysAnswerIsNeverTakenForTheServices) {
  auto https = selfSignedServer();
  ASSERT_TRUE(https) << "openssl could not make a certificate";
  LocalServer& srv = *https;
  const std::string server = srv.url("https");
  auto direct = SubmitWithKey(Context::background(), server, "", sampleRun());
  ASSERT_FALSE(direct);

  struct Case {
    const char* name;
    std::string refusal;  // the proxy's answer to CONNECT; empty: it opens the tunnel
  } cases[] = {
      {"tunnel to a server with an untrusted certificate", ""},
      {"CONNECT forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
      {"CONNECT rate limited",
       "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"
       "Content-Length: 23\r\n\r\n{\"error\":\"proxy quota\"}"},
      {"CONNECT refused with a service-like body",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n"
       "{\"error\":\"proxy quota\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora::testing::ConnectProxy proxy(c.refusal);
    Result<Response> got;
    {
      pelmora::testing::ScopedHTTPSProxy env(proxy.url());
      got = SubmitWithKey(Context::background(), server, "", sampleRun());
    }
    ASSERT_FALSE(got);
    ASSERT_EQ(proxy.connects().size(), 1u) << "the exchange did not go through the proxy";
    EXPECT_EQ(proxy.connects()[0], "CONNECT 127.0.0.1:" + std::to_string(srv.port()) + " HTTP/1.1");
    EXPECT_FALSE(got.error().is(kRateLimited));
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with("Post \"" + server + "/api/v1/runs\": ")) << text;
    EXPECT_EQ(text.find("server answered"), std::string::npos) << text;
    EXPECT_EQ(text.find("server refused"), std::string::npos) << text;
    if (c.refusal.empty()) {
      EXPECT_EQ(text, direct.error().text());
    }
  }
  EXPECT_EQ(srv.count(), 0);
}

TEST(StatusText, StandardPhrases) {
  EXPECT_EQ(statusText(200), "200 OK");
  EXPECT_EQ(statusText(400), "400 Bad Request");
  EXPECT_EQ(statusText(500), "500 Internal Server Error");
  EXPECT_EQ(statusText(599), "599");
}

}  // namespace
}  // namespace pelmora::client
