/*
 * Checks the server's small building blocks one at a time: address grouping, run and key limits,
 * HTML and form text, configuration, keys and the pepper, and the scanners for SQL and JSON text.
 * The functions are called directly, without a listening server or a database. Time reaches the
 * limiters as an argument and the environment reaches the configuration as a lambda, so those
 * results can be fixed in advance. FakeSlots takes the place of the shared slots behind
 * RateLimiter, and the pepper test works on real files in a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/text.hpp"
#include "server/config.hpp"
#include "server/http/message.hpp"
#include "server/pages/charts.hpp"
#include "server/pages/figures.hpp"
#include "server/pages/frame.hpp"
#include "server/store/db.hpp"
#include "server/keys.hpp"
#include "server/ratelimit.hpp"
#include "server/service.hpp"
#include "server/validate.hpp"
#include "support.hpp"

namespace pelmora::server {
namespace {

using namespace pages;

TEST(Network, AddressesBecomeTheirNetworks) {
  struct Case {
    const char* addr;
    int v4, v6;
    const char* want;
  } cases[] = {
      {"192.0.2.7", 24, 64, "192.0.2.0/24"},
      {"192.0.2.255", 24, 64, "192.0.2.0/24"},
      {"192.0.3.1", 24, 64, "192.0.3.0/24"},
      {"10.1.2.3", 16, 64, "10.1.0.0/16"},
      {"10.1.2.3", 32, 64, "10.1.2.3/32"},
      {"::ffff:192.0.2.7", 24, 64, "192.0.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 24, 48, "2001:db8:1::/48"},
      {"[2001:db8::1]", 24, 64, "2001:db8::/64"},
      {"fe80::1%eth0", 24, 64, "fe80::/64"},
      {"not an address", 24, 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(networkOf(c.addr, c.v4, c.v6), c.want) << c.addr;
}

TEST(RateLimit, OneRunPerNetworkPerInterval) {
  using namespace std::chrono;
  RateLimiter rl(seconds(60), 24, 64);
  RateLimiter::Clock::time_point t0{hours(1)};
  auto a = rl.acquire("192.0.2.7", t0);
  EXPECT_TRUE(a.granted);
  auto b = rl.acquire("192.0.2.99", t0 + seconds(10));  // same /24
  EXPECT_FALSE(b.granted);
  EXPECT_EQ(b.retryAfter, seconds(50));
  // Half a second is left here. Waits are given in whole seconds, and a 0 would invite a retry
  // that is still refused.
  auto c = rl.acquire("192.0.2.99", t0 + milliseconds(59500));
  EXPECT_FALSE(c.granted);
  EXPECT_EQ(c.retryAfter, seconds(1));                                // rounded up, never 0
  EXPECT_TRUE(rl.acquire("198.51.100.1", t0 + seconds(10)).granted);  // another network
  // Exactly 60 s after the grant the slot is free again. The refused tries at 10 s and 59.5 s must
  // not have restarted the interval, or this one would be refused too.
  EXPECT_TRUE(rl.acquire("192.0.2.99", t0 + seconds(60)).granted);

  // A refused run gives its slot back.
  auto d = rl.acquire("203.0.113.5", t0);
  ASSERT_TRUE(d.granted);
  rl.release(d);
  EXPECT_TRUE(rl.acquire("203.0.113.5", t0 + seconds(1)).granted);

  // An interval of zero lifts the limit: two runs at the same instant both pass.
  RateLimiter lifted(seconds(0), 24, 64);
  EXPECT_TRUE(lifted.acquire("192.0.2.7", t0).granted);
  EXPECT_TRUE(lifted.acquire("192.0.2.7", t0).granted);
}

TEST(Html, EscapesEverythingThatCouldBecomeMarkup) {
  EXPECT_EQ(escape("<img src=x onerror=\"alert('1')\">&"),
            "&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;");
  // The literal is split because \x takes in as many hex digits as follow, and b is one. The
  // control character comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(escape("a\x01"
                   "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(escape("\xff"), "\xEF\xBF\xBD");
  // The replacement goes byte by byte: two invalid bytes give two U+FFFD.
  EXPECT_EQ(escape("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
  EXPECT_EQ(escape("Ryzen™ · 5800X"), "Ryzen™ · 5800X");
  EXPECT_EQ(urlEncode("cpu.multi.flate/v1"), "cpu.multi.flate%2Fv1");
  EXPECT_EQ(urlEncode("a b&c"), "a%20b%26c");
}

TEST(Html, FiguresAsTheReportWritesThem) {
  // Fewer decimals as the number grows: two for 0.5, one for 78.4, none for 1234.5, whose half is
  // not rounded up.
  EXPECT_EQ(figure(1234.5), "1234");
  EXPECT_EQ(figure(0.5), "0.50");
  EXPECT_EQ(figure(12345678), "12345678");
  EXPECT_EQ(figure(78.4), "78.4");
}

TEST(Html, SampleChartMarksTheMedian) {
  auto svg = samplesChart({1, 2, 3}, 2, "MiB/s");
  EXPECT_EQ(svg.find("<svg class=\"samples\""), 0u);
  EXPECT_EQ(svg.rfind("</svg>"), svg.size() - 6);
  EXPECT_NE(svg.find("class=\"median\""), std::string::npos);
  EXPECT_NE(svg.find("median 2.00 MiB/s"), std::string::npos);
  // With one sample the lowest and highest value coincide, so a scale divided by their distance
  // would divide by zero.
  auto one = samplesChart({5}, 5, "ns");  // a single sample still draws
  EXPECT_NE(one.find("class=\"sample\""), std::string::npos);
}

TEST(Form, ValuesAreDecoded) {
  auto formValue = [](std::string_view body, std::string_view name) { return valueOf(parseForm(body), name); };
  // Plus signs have to become spaces before %2B is decoded; the other way round the real plus
  // would turn into a space too.
  EXPECT_EQ(formValue("a=1&key=abc%2B+d", "key"), "abc+ d");
  EXPECT_EQ(formValue("key=", "key"), "");
  EXPECT_EQ(formValue("x=1", "key"), "");
  EXPECT_EQ(formValue("key=%zz", "key"), "%zz");
}

TEST(Form, QueryStringsAndHeaders) {
  Request req;
  req.query = parseForm("&a=1&b=x+y&a=2&&c");
  req.headers.emplace("X-Pelmora-Key", "k1");
  req.headers.emplace("x-pelmora-key", "k2");
  // The string splits at & into six pieces, two of them empty; the empty ones are dropped, which
  // leaves a, b, a and c.
  EXPECT_EQ(req.query.size(), 4u);
  EXPECT_EQ(req.param("a"), "1");
  EXPECT_EQ(req.param("b"), "x y");
  EXPECT_TRUE(req.hasParam("c"));
  EXPECT_EQ(req.param("c"), "");
  EXPECT_FALSE(req.hasParam("d"));
  EXPECT_EQ(req.header("X-PELMORA-KEY"), "k1");
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  Response res;
  EXPECT_EQ(res.status, 200);
  res.setContent("{}", "application/json");
  EXPECT_EQ(res.headers.find("content-type")->second, "application/json");
}

TEST(Limits, TextsFollowTheNumbers) {
  EXPECT_EQ(sizeText(kMaxBody), "1 MiB");
  EXPECT_EQ(sizeText(kMaxHeader), "64 KiB");
  EXPECT_EQ(sizeText(1000), "1000 bytes");
  EXPECT_EQ(tooLargeText(), "the request is larger than 1 MiB");
  EXPECT_EQ(keyShape(), "1 to 256 printable");
  EXPECT_EQ(runIdPattern(), "[A-Za-z0-9]{1,64}");
}

TEST(Keys, RunIdsAreLettersAndDigits) {
  for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{{"abc123XYZ", true},
                                                                           {std::string(64, 'a'), true},
                                                                           {std::string(65, 'a'), false},
                                                                           {"", false},
                                                                           {"ab-c", false},
                                                                           {"ab%20", false},
                                                                           {"\xc3\xa9", false}})
    EXPECT_EQ(validRunId(id), ok) << id;
}

TEST(Keys, HashIsSaltedAndKeyShapeChecked) {
  EXPECT_EQ(hashKey("salt", "k").size(), 64u);
  EXPECT_EQ(hashKey("salt", "k"), hashKey("salt", "k"));
  EXPECT_NE(hashKey("salt", "k"), hashKey("other", "k"));
  EXPECT_EQ(hashKey("salt", "k").find('k'), std::string::npos);
  EXPECT_TRUE(validKey("abc DEF-123"));
  EXPECT_FALSE(validKey(""));
  EXPECT_FALSE(validKey(std::string(257, 'a')));
  EXPECT_FALSE(validKey("a\nb"));
  auto id = newRunId();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_NE(*id, *newRunId());
}

// A shared place that grants every other slot, or fails.
class FakeSlots final : public SharedSlots {
 public:
  bool broken = false;
  int taken = 0, givenBack = 0;
  Result<Taken> take(const std::string&, std::chrono::milliseconds interval) override {
    if (broken) return fail("postgres: server closed the connection unexpectedly");
    Taken t;
    // The old count decides: call 0 is granted, call 1 refused, call 2 granted.
    t.granted = taken++ % 2 == 0;
    t.stamp = 1000;
    // For 60 s this is 30001 ms, just past a whole second, so the caller's rounding becomes
    // visible.
    t.retryAfter = interval / 2 + std::chrono::milliseconds(1);
    return t;
  }
  Status giveBack(const std::string&, int64_t stamp, std::optional<int64_t>) override {
    // Counts a return when it carries the stamp that take() handed out, so the count also proves
    // that the stamp travelled through acquire() and release().
    givenBack += stamp == 1000;
    return {};
  }
};

TEST(RateLimit, SharedSlotsDecideInsteadOfMemory) {
  using namespace std::chrono;
  FakeSlots shared;
  RateLimiter rl(seconds(60), 24, 64, &shared);
  RateLimiter::Clock::time_point t0{hours(1)};
  auto a = rl.acquire("192.0.2.7", t0);
  ASSERT_TRUE(a.granted);
  auto b = rl.acquire("192.0.2.7", t0);
  EXPECT_FALSE(b.granted);
  // Counting in memory would give 60 s at the same instant, so 31 s shows that the fake's answer
  // was used.
  EXPECT_EQ(b.retryAfter, seconds(31));  // rounded up
  rl.release(a);
  EXPECT_EQ(shared.givenBack, 1);
  // Two calls have been counted, so the next would be granted by parity; the fault has to come
  // through instead.
  shared.broken = true;
  auto c = rl.acquire("192.0.2.7", t0);
  EXPECT_FALSE(c.granted);
  ASSERT_TRUE(c.failure);  // neither granted nor refused: the caller answers 503
  EXPECT_NE(c.failure->text().find("closed the connection"), std::string::npos);
}

TEST(KeyAttempts, ANetworkWaitsAfterTooManyWrongKeys) {
  using namespace std::chrono;
  AttemptLimiter al(3, minutes(10));
  AttemptLimiter::Clock::time_point t0{hours(1)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(al.wait("192.0.2.0/24", t0 + seconds(i)), seconds(0)) << i;
    al.failed("192.0.2.0/24", t0 + seconds(i));
  }
  // 600 s less the 3 s since the first failure. Counted from the last one, at 2 s, it would be
  // 599.
  EXPECT_EQ(al.wait("192.0.2.0/24", t0 + seconds(3)), seconds(597));  // the window began with the first
  EXPECT_EQ(al.wait("198.51.100.0/24", t0 + seconds(3)), seconds(0));
  EXPECT_EQ(al.wait("192.0.2.0/24", t0 + minutes(10)), seconds(0));
  al.failed("192.0.2.0/24", t0 + minutes(10));  // a new window
  // One failure in the new window; were the old three still counted, the network would have to
  // wait.
  EXPECT_EQ(al.wait("192.0.2.0/24", t0 + minutes(10)), seconds(0));
}

TEST(Keys, ThePepperComesFromOutsideTheDatabase) {
  testing::TempDir dir;
  std::string made = dir / "pelmora-server.pepper";
  auto first = loadPepper("", "", made);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves the permission bits: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*loadPepper("", "", made), *first);                              // made once, then read
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(), made);  // nothing else left
  {
    // The block closes the file, so its text is written out before loadPepper() reads it.
    std::ofstream f(dir / "given");
    f << "  a-pepper-from-a-file-0123\n";
  }
  EXPECT_EQ(*loadPepper("", dir / "given", made), "a-pepper-from-a-file-0123");
  EXPECT_EQ(*loadPepper("from-the-environment-42", dir / "given", made), "from-the-environment-42");
  std::string other = dir / "other.pepper";
  EXPECT_NE(*loadPepper("", "", other), *first);
  // A value that is too short, a named file that does not exist and a place that cannot be written
  // are errors. The second does not fall back to the pepper already stored at made, which would
  // hide a wrong path.
  for (auto bad : {loadPepper("short", "", made), loadPepper("", dir / "no/such/folder/p", made),
                   loadPepper("", "", "/proc/no/such/folder/p")})
    EXPECT_FALSE(bad);
  EXPECT_NE(loadPepper("short", "", made).error().text().find("shorter than 16 characters"), std::string::npos);

  KeySecrets k{"salt", *first};
  // Two steps: the key is hashed with the salt, then that hash with the pepper in the salt's
  // place. So a plain salted hash can be turned into an account hash without knowing the key.
  EXPECT_EQ(accountHash(k, "key"), hashKey(*first, hashKey("salt", "key")));
  EXPECT_NE(accountHash(k, "key"), accountHash(KeySecrets{"salt", "another-pepper-000"}, "key"));
  auto none = [](const char*) -> const char* { return nullptr; };
  EXPECT_EQ(*pepperPath(Config{.database = "/var/lib/pelmora/runs.db"}, none),
            "/var/lib/pelmora/pelmora-server.pepper");
  EXPECT_EQ(*pepperPath(Config{.database = "runs.db"}, none), "pelmora-server.pepper");
  // With PostgreSQL the working folder is no place for a secret: a folder must be named.
  EXPECT_FALSE(pepperPath(Config{.database = "postgres:///x?host=/run/pg"}, none));
}

TEST(Sql, PlaceholdersAreNumberedOutsideQuotes) {
  // The quoted question mark is neither replaced nor counted, so d gets $2 and not $3.
  EXPECT_EQ(numberPlaceholders("SELECT a FROM t WHERE b = ? AND c = '?' AND d = ?"),
            "SELECT a FROM t WHERE b = $1 AND c = '?' AND d = $2");
  EXPECT_TRUE(isPostgresAddress("postgres:///x?host=/tmp"));
  EXPECT_TRUE(isPostgresAddress("postgresql://u@h/db"));
  EXPECT_FALSE(isPostgresAddress("/var/lib/pelmora/runs.db"));
  EXPECT_EQ(redactURL("postgres://u:secret@h/db"), "postgres://u:xxxxx@h/db");
}

TEST(Json, NestingIsMeasuredOutsideStrings) {
  EXPECT_EQ(nestingDepth("{}", 16), 1);
  EXPECT_EQ(nestingDepth(R"({"a":[{"b":"[[[[{{{"}]})", 16), 3);
  EXPECT_EQ(nestingDepth(R"({"a":"\"[[["})", 16), 1);
  EXPECT_EQ(nestingDepth(std::string(100000, '['), 16), 17);  // stops counting past the limit
}

TEST(Config, DatabaseConnectionsFitTheMachine) {
  auto none = [](const char*) -> const char* { return nullptr; };
  int processors = static_cast<int>(std::thread::hardware_concurrency());
  // Twice the processors, held between 2 and 32: 8 processors give 16, 64 give 32.
  // hardware_concurrency() may return 0 when the count is unknown, and the lower bound then gives
  // 2.
  EXPECT_EQ(parseConfig({}, none)->dbConnections, std::clamp(2 * processors, 2, 32));
  // The bound of 32 belongs to the default; a number set by hand may go up to 256.
  EXPECT_EQ(parseConfig({"-db-connections", "48"}, none)->dbConnections, 48);
  auto env = [](const char* name) -> const char* {
    return std::string(name) == "PELMORA_SERVER_DB_CONNECTIONS" ? "12" : nullptr;
  };
  EXPECT_EQ(parseConfig({}, env)->dbConnections, 12);
  auto zero = parseConfig({"-db-connections", "0"}, none);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "invalid value \"0\" for -db-connections: want a whole number from 1 to 256");
}

TEST(Config, FlagsOverEnvironmentOverDefaults) {
  auto env = [](const char* name) -> const char* {
    std::string n = name;
    if (n == "PELMORA_SERVER_RATE") return "30";
    if (n == "PELMORA_SERVER_DB") return "/env.db";
    return nullptr;
  };
  // Both -name value and --name=value are accepted. The environment also sets a database, which
  // the flag must override, while the rate has no flag here and comes from the environment.
  auto c = parseConfig({"-db", "postgres:///x", "--listen=[::1]:9000", "-base-url", "https://r.example/"}, env);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->database, "postgres:///x");
  EXPECT_EQ(c->rateInterval, std::chrono::seconds(30));
  EXPECT_EQ(c->baseURL, "https://r.example");
  auto hp = splitHostPort(c->listen);
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 9000);
  EXPECT_EQ(parseConfig({}, [](const char*) -> const char* { return nullptr; })->latest, "0.30.1");
  auto pepper = parseConfig({"-pepper-file", "/etc/pelmora/pepper"}, [](const char* name) -> const char* {
    return std::string(name) == "PELMORA_SERVER_PEPPER" ? "secret-from-env" : nullptr;
  });
  ASSERT_TRUE(pepper);
  // parseConfig() keeps both settings and leaves the choice to loadPepper(), which takes the value
  // first.
  EXPECT_EQ(pepper->pepper, "secret-from-env");
  EXPECT_EQ(pepper->pepperFile, "/etc/pelmora/pepper");
  // Trusted proxies are compared in their canonical form, an IPv4-mapped one as IPv4.
  auto proxies = parseConfig({"-trusted-proxy", "::ffff:192.0.2.1, 2001:DB8:0::1,198.51.100.2"}, env);
  ASSERT_TRUE(proxies) << proxies.error().text();
  EXPECT_EQ(proxies->trustedProxies, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "198.51.100.2"}));

  auto none = [](const char*) -> const char* { return nullptr; };
  struct Bad {
    std::vector<std::string> args;
    const char* want;
  } bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-rate"}, "flag needs an argument: -rate"},
      {{"-rate", "-1"}, "invalid value \"-1\" for -rate"},
      {{"-listen", "8080"}, "invalid listen address"},
      {{"-base-url", "r.example"}, "want an http:// or https:// address"},
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"-trusted-proxy", "127.0.0.1,proxy.example"}, "invalid value \"proxy.example\" for -trusted-proxy"},
      {{"-max-connections", "0"}, "invalid value \"0\" for -max-connections"},
      {{"-request-timeout", "0"}, "invalid value \"0\" for -request-timeout"},
  };
  for (const auto& b : bad) {
    auto r = parseConfig(b.args, none);
    ASSERT_FALSE(r) << b.want;
    // A fragment is enough, as messages may carry more text; the ASSERT above guards error(),
    // which needs a failed result.
    EXPECT_NE(r.error().text().find(b.want), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace pelmora::server
