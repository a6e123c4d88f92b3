// The built pelmora-server over HTTP: what a sender can do with its run (the claim page,
// deletion, saving to an account), a record sent twice, and a noisy result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

// The fixture with another copy figure: a record of its own.
std::string variant(int i) {
  auto j = json::parse(fixture("run-desktop.json"));
  j["results"][4]["samples"][2] = 17840 + i;
  j["results"][4]["value"] = 17840 + i;
  return j.dump();
}

// A client that sends again after a lost answer gets the run already stored, counted once.
TEST(Claim, ARecordSentTwiceIsStoredOnce) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto first = postRun(srv.url(), fixture("run-desktop.json"));
  // The same record in other spacing is the same record.
  auto j = json::parse(fixture("run-desktop.json"));
  auto second = postRun(srv.url(), j.dump(2));
  ASSERT_EQ(first->status, 201);
  ASSERT_EQ(second->status, 201) << second->body;
  auto a = json::parse(first->body), b = json::parse(second->body);
  EXPECT_EQ(a["id"], b["id"]);
  EXPECT_EQ(a["url"], b["url"]);
  EXPECT_EQ(second->get_header_value("Location"), a["url"]);
  EXPECT_EQ(count(get(srv.url(), "/")->body, "href=\"/runs/"), 1);
  EXPECT_EQ(json::parse(get(srv.url(), "/api/v1/compare?test=mem.copy%2Fv1")->body)["compared"], 1);
  // Another record is another run.
  auto third = json::parse(postRun(srv.url(), variant(1))->body);
  EXPECT_NE(third["id"], a["id"]);
  EXPECT_EQ(json::parse(get(srv.url(), "/api/v1/compare?test=mem.copy%2Fv1")->body)["compared"], 2);
}

// One result whose samples spread more than tenfold is left out and says why; the run and
// its other results count.
TEST(Claim, ANoisyResultIsLeftOutAndTheRunCounts) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto j = json::parse(fixture("run-desktop.json"));
  j["results"][6]["samples"] = {250.5, 2650, 2688};
  auto res = postRun(srv.url(), j.dump());
  ASSERT_EQ(res->status, 201) << res->body;
  auto body = json::parse(res->body);
  EXPECT_EQ(body["status"], "ok");
  std::string id = body["id"];

  auto write = json::parse(get(srv.url(), "/api/v1/compare?test=disk.seqwrite%2Fv1&run=" + id + "&device=0")->body);
  EXPECT_EQ(write["compared"], 0);
  EXPECT_EQ(write["noisy_left_out"], 1);
  EXPECT_EQ(write["run"]["compared"], false);
  for (const char* test : {"disk.seqread%2Fv1", "mem.copy%2Fv1", "cpu.multi.flate%2Fv1"}) {
    auto other = json::parse(get(srv.url(), std::string("/api/v1/compare?test=") + test + "&run=" + id)->body);
    EXPECT_EQ(other["compared"], 1) << test;
    EXPECT_EQ(other["noisy_left_out"], 0) << test;
    EXPECT_EQ(other["run"]["compared"], true) << test;
  }
  auto cmp = get(srv.url(), "/compare?test=disk.seqwrite%2Fv1&run=" + id + "&device=0")->body;
  EXPECT_NE(cmp.find("This result is not compared: its samples spread more than tenfold (250.5 to 2688)."),
            std::string::npos)
      << cmp;
  EXPECT_NE(cmp.find("1 result was left out because its samples spread more than tenfold."), std::string::npos);
  auto page = get(srv.url(), "/runs/" + id)->body;
  EXPECT_EQ(page.find("This run looked unusual"), std::string::npos);
  EXPECT_NE(page.find("<ul class=\"warnings\"><li>not compared: its samples spread more than tenfold (250.5 to "
                      "2688)</li></ul>"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace pelmora::testing
