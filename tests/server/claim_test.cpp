// The built pelmora-server over HTTP: what a sender can do with its run (the claim page,
// deletion, saving to an account), a record sent twice, and a noisy result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

// Each call opens its own client, so no connection or cookie carries over between posts. The form
// goes out as written: the caller encodes it itself, with + for a space. The Result is false when
// no answer came at all, so test it before reading the status.
httplib::Result postForm(const std::string& url, const std::string& path, const std::string& form,
                         httplib::Headers headers = {}) {
  httplib::Client c(url);
  c.set_read_timeout(30, 0);
  return c.Post(path, headers, form, "application/x-www-form-urlencoded");
}

// The fixture with another copy figure: a record of its own.
std::string variant(int i) {
  auto j = json::parse(fixture("run-desktop.json"));
  // The figure stands twice in the record, as the third sample and as the value of the result, and
  // both change together: variant(1) has 17841 in each place. Two runs that must count separately
  // need different i, since equal records are stored once.
  j["results"][4]["samples"][2] = 17840 + i;
  j["results"][4]["value"] = 17840 + i;
  return j.dump();
}

// The value of the hidden field name in the form of a page.
std::string hiddenField(const std::string& page, const std::string& name) {
  // The name goes into the pattern unescaped, and the attributes must stand in the order type,
  // name, value with this spacing. A change of the page's markup therefore breaks the tests that
  // post forms.
  return firstGroup(page, "<input type=\"hidden\" name=\"" + name + "\" value=\"([^\"]*)\">");
}

TEST(Claim, TheSenderDeletesItsRun) {
  TempDir dir;
  // With -rate 0 the server takes several runs in a row from one address; the test sends three.
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto res = postRun(srv.url(), fixture("run-desktop.json"));
  ASSERT_EQ(res->status, 201) << res->body;
  auto body = json::parse(res->body);
  std::string id = body["id"], token = body["claim_token"];
  // The token is written in hex digits of 4 bits each, so 32 characters make 128 bits.
  EXPECT_GE(token.size(), 32u) << "at least 128 random bits";
  EXPECT_EQ(body["claim_url"], srv.url() + "/claim/" + token);
  ASSERT_EQ(postRun(srv.url(), variant(1))->status, 201);  // other runs
  auto other = json::parse(postRun(srv.url(), variant(2))->body);
  EXPECT_NE(other["claim_token"], token);

  auto page = get(srv.url(), "/claim/" + token);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("href=\"/runs/" + id + "\""), std::string::npos);
  EXPECT_NE(page->body.find(">Delete this run</button>"), std::string::npos);
  EXPECT_NE(page->body.find(">Save to an account</button>"), std::string::npos);
  std::string check = hiddenField(page->body, "check");
  ASSERT_FALSE(check.empty()) << page->body;
  // A token of the right length that belongs to no run gives 404; further down, the token of a
  // deleted run gives 410.
  EXPECT_EQ(get(srv.url(), "/claim/" + std::string(32, 'a'))->status, 404);

  // Posts from another site, or without the page's check, change nothing.
  struct Refused {
    const char* name;
    std::string form;
    httplib::Headers headers;
  } refused[] = {
      {"no check", "action=delete", {}},
      {"wrong check", "action=delete&check=" + std::string(check.size(), '0'), {}},
      {"other origin", "action=delete&check=" + check, {{"Origin", "https://evil.example"}}},
      {"null origin", "action=delete&check=" + check, {{"Origin", "null"}}},
      {"cross-site", "action=delete&check=" + check, {{"Sec-Fetch-Site", "cross-site"}}},
  };
  // The wrong check has the length of the real one, so its content is what gets refused. The last
  // three cases carry the right check, so only their header can cause the 403. Reading the run
  // after each post shows that it is still stored.
  for (const auto& r : refused) {
    auto done = postForm(srv.url(), "/claim/" + token, r.form, r.headers);
    ASSERT_TRUE(done) << r.name;
    EXPECT_EQ(done->status, 403) << r.name;
    EXPECT_EQ(get(srv.url(), "/runs/" + id)->status, 200) << r.name;
  }

  auto api = json::parse(get(srv.url(), "/api/v1/compare?test=mem.copy%2Fv1")->body);
  // The fixture and variants 1 and 2 make three; after the deletion the same question must give
  // two.
  EXPECT_EQ(api["compared"], 3);
  // These are the headers a browser sends for the page's own form. The check is the one the
  // refused posts carried, so a refusal must not use it up.
  auto done = postForm(srv.url(), "/claim/" + token, "action=delete&check=" + check,
                       {{"Origin", srv.url()}, {"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_NE(done->body.find("The run was deleted."), std::string::npos) << done->body;
  // 410 tells that the run existed and is gone, on the page, in the API and at the claim address;
  // an id that was not stored gives 404.
  EXPECT_EQ(get(srv.url(), "/runs/" + id)->status, 410);
  EXPECT_EQ(get(srv.url(), "/api/v1/runs/" + id)->status, 410);
  EXPECT_EQ(get(srv.url(), "/claim/" + token)->status, 410);
  EXPECT_EQ(get(srv.url(), "/runs/nosuchrun")->status, 404);
  api = json::parse(get(srv.url(), "/api/v1/compare?test=mem.copy%2Fv1")->body);
  EXPECT_EQ(api["compared"], 2);
  EXPECT_EQ(count(get(srv.url(), "/")->body, "href=\"/runs/" + id), 0);
  // Mistyped forms of the address still hold the token; none of them may reach the log.
  for (const std::string& typo : {"//claim/" + token, "/x/claim/" + token, "/claim/" + token + "/", "/Claim/" + token})
    EXPECT_EQ(get(srv.url(), typo)->status, 404) << typo;

  // The server ends before its log and database files are searched, so nothing it writes while
  // stopping is missed.
  EXPECT_EQ(srv.stop(), 0);
  std::string log = srv.log();
  // Claim requests must appear in the log in some form; otherwise the search for the token below
  // would pass just because they were not logged.
  EXPECT_NE(log.find("\"path\":\"/claim/"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos) << "the token never reaches the log";
  for (const char* f : {"runs.db", "runs.db-wal"}) EXPECT_EQ(readFile(dir / f).find(token), std::string::npos) << f;
}

TEST(Claim, TheSenderSavesItsRunToAnAccount) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto body = json::parse(postRun(srv.url(), fixture("run-desktop.json"))->body);
  std::string id = body["id"], token = body["claim_token"];
  auto page = get(srv.url(), "/claim/" + token);
  std::string check = hiddenField(page->body, "check");
  // The check is right and the key is empty, so the key alone causes the 400. The error text, the
  // hint on the page and the attributes of the input field must all state the same limits.
  auto bad = postForm(srv.url(), "/claim/" + token, "action=account&key=&check=" + check);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("<p>A key is 1 to 256 printable characters.</p>"), std::string::npos) << bad->body;
  EXPECT_NE(page->body.find("(1 to 256 printable characters)"), std::string::npos);
  EXPECT_NE(page->body.find("name=\"key\" autocomplete=\"off\" required maxlength=\"256\">"), std::string::npos);
  // A + in a form stands for a space, so the key is "my own key", and that decoded form is what
  // the answer and the log are searched for.
  auto saved = postForm(srv.url(), "/claim/" + token, "action=account&key=my+own+key&check=" + check);
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_NE(saved->body.find("The run was saved to the account of this key."), std::string::npos) << saved->body;
  EXPECT_EQ(saved->body.find("my own key"), std::string::npos);
  // The key alone opens the account, which must list this one run.
  auto mine = postForm(srv.url(), "/account", "key=my+own+key");
  EXPECT_EQ(count(mine->body, "href=\"/runs/"), 1);
  EXPECT_NE(mine->body.find("/runs/" + id), std::string::npos);
  EXPECT_EQ(srv.stop(), 0);
  EXPECT_EQ(srv.log().find("my own key"), std::string::npos);
}

// A client that sends again after a lost answer gets the run already stored, counted once.
TEST(Claim, ARecordSentTwiceIsStoredOnce) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto first = postRun(srv.url(), fixture("run-desktop.json"));
  // The same record in other spacing is the same record.
  auto j = json::parse(fixture("run-desktop.json"));
  // dump(2) indents by two spaces and writes the keys in sorted order, so the bytes sent can
  // differ while the content is equal.
  auto second = postRun(srv.url(), j.dump(2));
  ASSERT_EQ(first->status, 201);
  // The repeat gets 201 like the first, so a client that sends again needs no case of its own.
  ASSERT_EQ(second->status, 201) << second->body;
  auto a = json::parse(first->body), b = json::parse(second->body);
  EXPECT_EQ(a["id"], b["id"]);
  EXPECT_EQ(a["url"], b["url"]);
  EXPECT_EQ(second->get_header_value("Location"), a["url"]);
  EXPECT_EQ(count(get(srv.url(), "/")->body, "href=\"/runs/"), 1);
  EXPECT_EQ(json::parse(get(srv.url(), "/api/v1/compare?test=mem.copy%2Fv1")->body)["compared"], 1);
  // Either answer's token claims the run.
  EXPECT_EQ(get(srv.url(), "/claim/" + b["claim_token"].get<std::string>())->status, 200);
  EXPECT_EQ(get(srv.url(), "/claim/" + a["claim_token"].get<std::string>())->status, 200);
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
  // 2688 / 250.5 is about 10.7, just over the tenfold limit. Only the samples change; the value
  // stays as in the fixture.
  j["results"][6]["samples"] = {250.5, 2650, 2688};
  auto res = postRun(srv.url(), j.dump());
  ASSERT_EQ(res->status, 201) << res->body;
  auto body = json::parse(res->body);
  EXPECT_EQ(body["status"], "ok");
  std::string id = body["id"];

  auto write = json::parse(get(srv.url(), "/api/v1/compare?test=disk.seqwrite%2Fv1&run=" + id + "&device=0")->body);
  // No other run is stored, so leaving this result out leaves nothing to compare: 0 compared, 1
  // noisy.
  EXPECT_EQ(write["compared"], 0);
  EXPECT_EQ(write["noisy_left_out"], 1);
  EXPECT_EQ(write["run"]["compared"], false);
  // The run's other results each count once, for this run itself.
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
  // The warning belongs to the one result; the run as a whole must not be called unusual.
  EXPECT_EQ(page.find("This run looked unusual"), std::string::npos);
  EXPECT_NE(page.find("<ul class=\"warnings\"><li>not compared: its samples spread more than tenfold (250.5 to "
                      "2688)</li></ul>"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace pelmora::testing
