// The real client sends a real run to the real server, as a user would: with SQLite
// (meeting the rate limit on the way) and with PostgreSQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

// Waits until file holds text (or the child ends); true when it does.
bool waitFor(Child& child, const std::string& file, const std::string& text, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readFile(file).find(text) != std::string::npos) return true;
    if (!child.running()) return readFile(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string runPath(const std::string& out, const std::string& base) {
  return firstGroup(out, "Your results: " + base + "(/runs/[a-z0-9]+)\n");
}

TEST(ClientToServer, SQLiteWithTheRateLimitMetOnTheWay) {
  TempDir dir;
  // The window is longer than the client's last test, so the run that lands just before
  // the client's own submission makes the client wait and send again.
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "25"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string out = dir / "client.out";
  Child client(
      {PELMORA_BINARY, "-yes", "-no-disk", "-gpu", "none", "-server", srv.url() + "/", "-key", "e2e-key-of-the-test"},
      out, dir / "client.err");
  ASSERT_TRUE(waitFor(client, out, "[6/6]", std::chrono::seconds(180))) << readFile(out);
  ASSERT_EQ(postRun(srv.url(), fixture("run-desktop.json"))->status, 201);
  int st = client.wait();
  std::string text = readFile(out);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text << readFile(dir / "client.err");
  EXPECT_NE(text.find("The server takes one run a minute from each network. Sending again in "), std::string::npos)
      << text;
  std::string path = runPath(text, srv.url());
  ASSERT_FALSE(path.empty()) << text;
  EXPECT_TRUE(
      std::regex_search(text, std::regex("Save this run to an account: " + srv.url() + "/claim/[0-9a-f]{32}\n")))
      << text;
  EXPECT_EQ(text.find("A newer version"), std::string::npos);

  auto page = get(srv.url(), path);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(count(page->body, "<svg class=\"samples\""), 6);
  for (const char* label : {"Compression, 1 thread", "Compression, all threads", "SHA-256, 1 thread",
                            "SHA-256, all threads", "Copy bandwidth", "Random access latency"})
    // A row of a result the client warned about (a busy test machine) is marked disturbed.
    EXPECT_NE(page->body.find(std::string("<td>") + label + "</td><td class=\"num\">"), std::string::npos) << label;

  httplib::Client c(srv.url());
  auto mine = c.Post("/account", "key=e2e-key-of-the-test", "application/x-www-form-urlencoded");
  EXPECT_EQ(count(mine->body, "href=\"/runs/"), 1);
  EXPECT_NE(mine->body.find(path), std::string::npos);
  EXPECT_EQ(srv.stop(), 0);
}

// A saved run whose SHA-256 figure is half that of twelve runs of the same processor:
// the client prints, after the address, the standing the service computed from them.
TEST(ClientToServer, PrintsHowTheMachineStandsAmongTheSameHardware) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto peer = json::parse(fixture("run-desktop.json"));
  auto& sha = peer["results"][2];
  ASSERT_EQ(sha["test"], "cpu.multi.sha256/v1");
  std::vector<double> values;
  for (int i = 0; i < 12; ++i) {
    double v = 14000 + 10 * i;
    sha["value"] = v;
    sha["samples"] = {v, v, v};
    values.push_back(v);
    ASSERT_EQ(postRun(srv.url(), peer.dump())->status, 201);
  }
  auto mine = peer;
  mine["machine"]["memory"]["channels"] = 1;
  mine["results"][2]["value"] = 7000;
  mine["results"][2]["samples"] = {7000, 7000, 7000};
  values.push_back(7000);
  std::sort(values.begin(), values.end());
  std::string saved = dir / "saved.json";
  std::ofstream(saved) << mine.dump(2);

  std::string out = dir / "client.out";
  Child client({PELMORA_BINARY, "-send", saved, "-yes", "-server", srv.url()}, out, dir / "client.err");
  int st = client.wait();
  std::string text = readFile(out);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text << readFile(dir / "client.err");
  // Thirteen runs: the median is the seventh value, the faster runs are the seven peers
  // from it on, and 7,000 is the lowest, below the 10th percentile (the second value).
  ASSERT_EQ(values[6], 14050);
  std::string path = runPath(text, srv.url());
  ASSERT_FALSE(path.empty()) << text;
  // Right after the address, before the claim address.
  EXPECT_NE(
      text.find("Your results: " + srv.url() + path +
                "\nAmong 13 runs of the same processor: SHA-256, all threads 50 % below their median (lowest 8 "
                "%): this machine's memory runs in one channel; 7 of the 7 faster runs of this processor use two.\n"
                "The other 9 compared results are as expected.\nSave this run to an account: " +
                srv.url() + "/claim/"),
      std::string::npos)
      << text;

  // The run's page leads with the same answer, among the same processor and all runs.
  auto page = get(srv.url(), path);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  auto stands = html.find("<h2>How this machine stands</h2>");
  ASSERT_NE(stands, std::string::npos);
  EXPECT_LT(stands, html.find("<h2>Machine</h2>"));
  for (const char* scope : {"Same processor (AMD Ryzen 7 5800X 8-Core Processor)", "All runs"})
    EXPECT_NE(html.find(std::string(scope) +
                        "</a>: faster than 0 % of 13 runs (0 of them); median 14050 MiB/s, 10th to 90th percentile "
                        "14000 to 14100 MiB/s."),
              std::string::npos)
        << scope << "\n"
        << html.substr(stands, 1200);
  EXPECT_NE(html.find("<ul class=\"reasons\"><li>this machine&#39;s memory runs in one channel; 7 of the 7 faster "
                      "runs of this processor use two</li></ul>"),
            std::string::npos);
  EXPECT_EQ(count(html, "<li class=\"standing low\">"), 1);
  EXPECT_EQ(count(html, "<svg class=\"bar\""), 2 * 10);
  EXPECT_EQ(srv.stop(), 0);
}

TEST(ClientToServer, PostgreSQL) {
  PgCluster pg;
  if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why();
  TempDir dir;
  ServerProcess srv(dir.path(), pg.address());
  ASSERT_TRUE(srv.up()) << srv.log();
  EXPECT_NE(get(srv.url(), "/healthz")->body.find("\"database\":\"postgres\""), std::string::npos);
  std::string out = dir / "client.out";
  Child client({PELMORA_BINARY, "-yes", "-no-disk", "-gpu", "none", "-server", srv.url()}, out, dir / "client.err");
  int st = client.wait();
  std::string text = readFile(out);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text << readFile(dir / "client.err");
  std::string path = runPath(text, srv.url());
  ASSERT_FALSE(path.empty()) << text;
  // Every run has its claim address, with a key or without.
  EXPECT_TRUE(
      std::regex_search(text, std::regex("Save this run to an account: " + srv.url() + "/claim/[0-9a-f]{32}\n")))
      << text;
  auto page = get(srv.url(), path);
  ASSERT_EQ(page->status, 200);
  EXPECT_EQ(count(page->body, "<svg class=\"samples\""), 6);
  // The run is marked whether it counts or not (on a busy machine its latency can lie
  // outside the plausible range, which makes it "unusual").
  auto compare = get(srv.url(), "/compare?test=mem.copy%2Fv1&run=" + path.substr(6));
  EXPECT_NE(compare->body.find("<line class=\"this-run\""), std::string::npos);
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace pelmora::testing
