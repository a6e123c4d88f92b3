// Several pelmora-server processes on one PostgreSQL database, the way operators run it
// behind a proxy: they start together on a fresh database, share one rate limit, and
// ride out a restart of the database server.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "server/store/db.hpp"
#include "support.hpp"

namespace pelmora::testing {
namespace {

// A run sent through the trusted proxy on behalf of the client at from.
httplib::Result postFrom(const std::string& url, const std::string& from) {
  httplib::Client c(url);
  c.set_read_timeout(30, 0);
  return c.Post("/api/v1/runs", httplib::Headers{{"X-Forwarded-For", from}}, fixture("run-desktop.json"),
                "application/json");
}

// n servers on one database, all started at the same moment, each in its own folder.
std::vector<std::unique_ptr<ServerProcess>> startTogether(const TempDir& dir, const std::string& name,
                                                          const std::string& db, int n) {
  std::vector<std::unique_ptr<ServerProcess>> out(static_cast<std::size_t>(n));
  std::vector<std::thread> starters;
  for (int i = 0; i < n; ++i) {
    std::string folder = dir / (name + std::to_string(i));
    std::filesystem::create_directories(folder);
    starters.emplace_back([&, i, folder] {
      out[static_cast<std::size_t>(i)] = std::make_unique<ServerProcess>(
          folder, db, std::vector<std::string>{"-trusted-proxy", "127.0.0.1", "-pepper-file", dir / "pepper"});
    });
  }
  for (auto& t : starters) t.join();
  return out;
}

TEST(Processes, ShareOnePostgreSQL) {
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  TempDir dir;
  {
    std::ofstream f(dir / "pepper");
    f << "one-pepper-for-every-process-0123456789\n";
  }

  // Migrations: any number of processes start together on a fresh database.
  auto admin = server::Db::Open(pg.address(), 1);
  ASSERT_TRUE(admin) << admin.error().text();
  for (int trial = 0; trial < 4; ++trial) {
    std::string name = "fresh" + std::to_string(trial);
    ASSERT_TRUE((*admin)->writer()->exec("CREATE DATABASE " + name));
    std::string db = pg.address();
    db.replace(db.find("/pelmora?"), 9, "/" + name + "?");
    auto servers = startTogether(dir, name + "-", db, 3);
    for (auto& s : servers) {
      ASSERT_TRUE(s->up()) << "trial " << trial << ": " << s->log();
      EXPECT_EQ(get(s->url(), "/healthz")->status, 200);
    }
  }

  // The rate limit: one run per network per minute whichever process takes it, and a
  // restarted process remembers.
  auto servers = startTogether(dir, "main-", pg.address(), 2);
  auto& a = *servers[0];
  ASSERT_TRUE(a.up()) << a.log();
  ASSERT_TRUE(servers[1]->up()) << servers[1]->log();
  EXPECT_EQ(postFrom(a.url(), "192.0.2.1")->status, 201);
  auto second = postFrom(servers[1]->url(), "192.0.2.77");  // the same /24
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429) << second->body;
  int wait = std::stoi(second->get_header_value("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  EXPECT_EQ(servers[1]->stop(), 0);
  servers[1] = std::make_unique<ServerProcess>(
      dir / "main-1", pg.address(),
      std::vector<std::string>{"-trusted-proxy", "127.0.0.1", "-pepper-file", dir / "pepper"});
  auto& b = *servers[1];
  ASSERT_TRUE(b.up()) << b.log();
  EXPECT_EQ(postFrom(b.url(), "192.0.2.9")->status, 429);
  EXPECT_EQ(postFrom(b.url(), "198.51.100.1")->status, 201);  // another network

  // Wrong account keys are counted together too: 30 for the network, whichever process.
  auto postKey = [](const std::string& url, const std::string& key, const std::string& from) {
    httplib::Client c(url);
    return c.Post("/account", httplib::Headers{{"X-Forwarded-For", from}}, "key=" + key,
                  "application/x-www-form-urlencoded");
  };
  for (int i = 0; i < 30; ++i) ASSERT_EQ(postKey((i % 2 ? a : b).url(), "guess", "192.0.2.5")->status, 200) << i;
  for (auto* s : {&a, &b}) {
    auto refused = postKey(s->url(), "guess", "192.0.2.5");
    EXPECT_EQ(refused->status, 429);
    EXPECT_GT(std::stoi(refused->get_header_value("Retry-After")), 500);
  }

  // An outage: 503 with Retry-After, on runs and on health; a refused run keeps no slot.
  ASSERT_TRUE(pg.halt());
  for (auto* s : {&a, &b}) {
    auto down = postFrom(s->url(), "203.0.113.1");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503) << down->body;
    EXPECT_EQ(down->get_header_value("Retry-After"), "5");
    auto health = get(s->url(), "/healthz");
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->get_header_value("Retry-After"), "5");
  }
  ASSERT_TRUE(pg.resume());
  // Every pooled connection is now stale; each is replaced on its first use and the
  // statement run again, so not one answer fails.
  for (auto [s, from] : {std::pair{&a, "203.0.113.1"}, std::pair{&b, "198.18.0.1"}}) {
    EXPECT_EQ(postFrom(s->url(), from)->status, 201) << from;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(get(s->url(), "/")->status, 200) << from << " " << i;
    EXPECT_EQ(get(s->url(), "/healthz")->status, 200);
  }
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
}  // namespace pelmora::testing
