// The model pages, the search over model names and the ranking, read from the built
// service against the runs the test sent, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "result/labels.hpp"
#include "server/store/comparison.hpp"
#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

constexpr const char* kSha = "cpu.multi.sha256/v1";

// Runs of three processors: 12 of the first, 10 of the second, 3 of the third; the
// SHA-256 figures differ so that no two records are the same.
struct Sent {
  std::map<std::string, std::vector<double>> sha;  // processor -> figures sent
  int total = 0;
};

Sent sendRuns(const std::string& url) {
  Sent s;
  const std::pair<const char*, int> cpus[] = {
      {"AMD Ryzen 7 5800X 8-Core Processor", 12}, {"AMD Ryzen 5 3600 6-Core Processor", 10}, {"Intel Core i5", 3}};
  int n = 0;
  for (const auto& [cpu, runs] : cpus) {
    for (int i = 0; i < runs; ++i, ++n) {
      auto j = json::parse(fixture("run-desktop.json"));
      j["machine"]["cpu"]["model"] = cpu;
      double v = 10000 + 37 * n + (std::string(cpu).find("5 3600") != std::string::npos ? 5000 : 0);
      j["results"][2]["value"] = v;
      j["results"][2]["samples"] = {v, v, v};
      EXPECT_EQ(postRun(url, j.dump())->status, 201);
      s.sha[cpu].push_back(v);
      ++s.total;
    }
  }
  for (auto& [cpu, v] : s.sha) std::sort(v.begin(), v.end());
  return s;
}

json getJSON(const std::string& url, const std::string& path) {
  auto res = get(url, path);
  EXPECT_EQ(res->status, 200) << path << " " << res->body;
  return json::parse(res->body, nullptr, false);
}

void exercise(const std::string& dir, const std::string& db) {
  ServerProcess srv(dir, db, {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto sent = sendRuns(srv.url());
  const std::string ryzen7 = "AMD Ryzen 7 5800X 8-Core Processor";

  // A processor's page: every number of its SHA-256 test from the figures sent.
  auto model = getJSON(srv.url(), "/api/v1/models/processor?name=AMD%20Ryzen%207%205800X%208-Core%20Processor");
  EXPECT_EQ(model["kind"], "processor");
  auto test =
      std::find_if(model["tests"].begin(), model["tests"].end(), [](const json& t) { return t["test"] == kSha; });
  ASSERT_NE(test, model["tests"].end());
  const auto& v = sent.sha[ryzen7];
  auto n = static_cast<int64_t>(v.size());
  EXPECT_EQ((*test)["runs"], n);
  EXPECT_EQ((*test)["median"].get<double>(), result::Median(v));
  EXPECT_EQ((*test)["p10"].get<double>(), v[static_cast<std::size_t>(server::percentilePosition(n, 10))]);
  EXPECT_EQ((*test)["p90"].get<double>(), v[static_cast<std::size_t>(server::percentilePosition(n, 90))]);
  int64_t inBars = 0;
  for (const auto& b : (*test)["histogram"]) inBars += b["runs"].get<int64_t>();
  EXPECT_EQ(inBars, n);
  ASSERT_EQ((*test)["best"].size(), 10u);
  EXPECT_EQ((*test)["best"][0]["value"].get<double>(), v.back());
  EXPECT_EQ(model["tests"].size(), 6u) << "the processor and memory tests";
  auto page = get(srv.url(), "/models/processor?name=AMD%20Ryzen%207%205800X%208-Core%20Processor");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<dd class=\"n\">12</dd>"), std::string::npos);
  EXPECT_EQ(get(srv.url(), "/models/processor?name=Nobody")->body.find("<section"), std::string::npos);

  // A drive and a graphics device: every run measured them.
  auto drive = getJSON(srv.url(), "/api/v1/models/drive?name=Samsung%20SSD%20980%20PRO%201TB");
  EXPECT_EQ(drive["tests"].size(), 3u) << "the system disk's three file tests";
  for (const auto& t : drive["tests"]) EXPECT_EQ(t["runs"], sent.total) << t["test"];
  auto gpu = getJSON(srv.url(), "/api/v1/models/graphics?name=GeForce%20RTX%203070");
  ASSERT_EQ(gpu["tests"].size(), 1u);
  EXPECT_EQ(gpu["tests"][0]["runs"], sent.total);

  // The search: a prefix in any letter case, most measured first, with counts.
  auto found = getJSON(srv.url(), "/api/v1/models?q=amd%20RYZEN");
  ASSERT_EQ(found["processor"].size(), 2u);
  EXPECT_EQ(found["processor"][0]["name"], ryzen7);
  EXPECT_EQ(found["processor"][0]["runs"], 12);
  EXPECT_EQ(found["processor"][1]["runs"], 10);
  EXPECT_EQ(found["drive"].size(), 0u);
  EXPECT_EQ(getJSON(srv.url(), "/api/v1/models?q=%25")["processor"].size(), 0u) << "no pattern characters";
  auto index = get(srv.url(), "/");
  EXPECT_NE(index->body.find("<form class=\"search\" method=\"get\" action=\"/models\">"), std::string::npos);
  EXPECT_NE(index->body.find(">AMD Ryzen 7 5800X 8-Core Processor</a> <span class=\"muted\">12 runs</span>"),
            std::string::npos);
  auto search = get(srv.url(), "/models?q=intel");
  EXPECT_NE(search->body.find(">Intel Core i5</a> <span class=\"muted\">3 runs</span>"), std::string::npos);

  // The ranking: models with at least 10 runs, by median, best first.
  auto ranking = getJSON(srv.url(), "/api/v1/ranking?test=cpu.multi.sha256%2Fv1");
  ASSERT_EQ(ranking["models"].size(), 2u);
  EXPECT_EQ(ranking["models"][0]["name"], "AMD Ryzen 5 3600 6-Core Processor");
  EXPECT_EQ(ranking["models"][0]["median"].get<double>(),
            result::Median(sent.sha["AMD Ryzen 5 3600 6-Core Processor"]));
  EXPECT_EQ(ranking["models"][1]["name"], ryzen7);
  EXPECT_EQ(get(srv.url(), "/ranking?test=nope")->status, 404);

  // One model's runs page by page: every run once, best first, then no next page.
  std::vector<double> paged;
  std::string cursor;
  for (int pages = 0; pages < 10; ++pages) {
    auto p = getJSON(srv.url(),
                     "/api/v1/models/processor/runs?name=AMD%20Ryzen%207%205800X%208-Core%20Processor&test=" +
                         std::string("cpu.multi.sha256%2Fv1&limit=5") + (cursor.empty() ? "" : "&after=" + cursor));
    for (const auto& r : p["runs"]) paged.push_back(r["value"].get<double>());
    if (!p.contains("next")) break;
    cursor = p["next"];
  }
  std::vector<double> want(v.rbegin(), v.rend());
  EXPECT_EQ(paged, want);
  EXPECT_EQ(get(srv.url(), "/api/v1/models/processor/runs?name=x&test=cpu.multi.sha256%2Fv1&after=junk")->status, 400);
  EXPECT_EQ(get(srv.url(), "/api/v1/models/processor/runs?name=x&test=disk.seqread%2Fv1")->status, 400);
  EXPECT_EQ(srv.stop(), 0);
}

TEST(Models, PagesSearchRankingAndRunListsSQLite) {
  TempDir dir;
  exercise(dir.path(), dir / "runs.db");
}

TEST(Models, PagesSearchRankingAndRunListsPostgreSQL) {
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  TempDir dir;
  exercise(dir.path(), pg.address());
}

}  // namespace
}  // namespace pelmora::testing
