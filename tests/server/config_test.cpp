/*
 * Runs parseConfig on argument lists together with a lookup function that takes the place of the
 * real environment, so variables set on the test machine change nothing. A lookup answers nullptr
 * for a variable that is not set. Accepted input is checked through the fields of the result,
 * refused input through the text of its error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "server/config.hpp"
#include "support.hpp"
#include "version.hpp"

namespace pelmora::server {
namespace {

TEST(Config, DatabaseConnectionsFitTheMachine) {
  auto none = [](const char*) -> const char* { return nullptr; };
  int processors = static_cast<int>(std::thread::hardware_concurrency());
  // Two connections per processor, held between 2 and 32: 1 processor gives 2, 8 give 16, 64 give
  // 32. hardware_concurrency may return 0 when the count is unknown, and the lower bound then
  // still yields 2.
  EXPECT_EQ(parseConfig({}, none)->dbConnections, std::clamp(2 * processors, 2, 32));
  // The cap of 32 binds only the derived default; a value given outright may go up to 256.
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
  // -db is set in both places and the flag wins, while the rate comes from the environment alone.
  // Two dashes with "=" work like one dash with a separate value, and the base URL loses its
  // trailing slash.
  auto c = parseConfig({"-db", "postgres:///x", "--listen=[::1]:9000", "-base-url", "https://r.example/"}, env);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->database, "postgres:///x");
  EXPECT_EQ(c->rateInterval, std::chrono::seconds(30));
  EXPECT_EQ(c->baseURL, "https://r.example");
  auto hp = splitHostPort(c->listen);
  ASSERT_TRUE(hp);
  // The brackets only separate an IPv6 host from its port, so they are not part of the host.
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 9000);
  EXPECT_EQ(parseConfig({}, [](const char*) -> const char* { return nullptr; })->latest, pelmora::testing::kVersion);
  auto pepper = parseConfig({"-pepper-file", "/etc/pelmora/pepper"}, [](const char* name) -> const char* {
    return std::string(name) == "PELMORA_SERVER_PEPPER" ? "secret-from-env" : nullptr;
  });
  ASSERT_TRUE(pepper);
  // A pepper from the environment and a pepper file can be set together; neither clears the other.
  EXPECT_EQ(pepper->pepper, "secret-from-env");
  EXPECT_EQ(pepper->pepperFile, "/etc/pelmora/pepper");
  // Trusted proxies are compared in their canonical form, an IPv4-mapped one as IPv4.
  auto proxies = parseConfig({"-trusted-proxy", "::ffff:192.0.2.1, 2001:DB8:0::1,198.51.100.2"}, env);
  ASSERT_TRUE(proxies) << proxies.error().text();
  // The space after a comma is dropped, and 2001:DB8:0::1 becomes 2001:db8::1.
  EXPECT_EQ(proxies->trustedProxies, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "198.51.100.2"}));

  auto none = [](const char*) -> const char* { return nullptr; };
  struct Bad {
    std::vector<std::string> args;
    // Part of the expected message, so a row may give just its beginning.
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
      {{"-retention-days", "-1"}, "invalid value \"-1\" for -retention-days"},
      {{"-log-addresses", "some"}, "invalid value \"some\" for -log-addresses: want full, truncated or none"},
      {{"-metrics-listen", "9464"}, "invalid listen address"},
      {{"-pepper-file", ""}, "invalid value \"\" for -pepper-file: want a file"},
      {{"-privacy-file="}, "invalid value \"\" for -privacy-file: want a file"},
      {{"-listen", "127.0.0.1:9000", "-metrics-listen", "127.0.0.1:9000"},
       "-metrics-listen must differ from -listen: the metrics are never on the public address"},
  };
  for (const auto& b : bad) {
    auto r = parseConfig(b.args, none);
    // Stops at a row that was wrongly accepted, because the next line reads the error, which
    // exists only on failure.
    ASSERT_FALSE(r) << b.want;
    EXPECT_NE(r.error().text().find(b.want), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace pelmora::server
