// The page the client's consent question links to: what the service keeps about a run
// and its sender, in the operator's own words when a file gives them.
#include <gtest/gtest.h>

#include <fstream>

#include "support.hpp"

namespace pelmora::testing {
namespace {

TEST(Privacy, ThePageSaysWhatIsKeptAsTheSettingsHaveIt) {
  TempDir dir;
  // Both values must come back in the page's text, as 120 seconds and 20 bits. The IPv6 prefix is
  // not set here and shows as 64.
  ServerProcess srv(dir.path(), dir / "runs.db", {"-rate", "120", "-rate-v4-prefix", "20"});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto page = get(srv.url(), "/privacy");
  // The result is empty when the connection fails, so it is checked before anything reads through
  // it.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The texts are compared with the raw HTML, so an apostrophe has to be written as &#39;.
  // Neighbouring literals join into one text, and a comma ends it.
  for (const char* text : {
           "<h1>What this service keeps</h1>",
           "<h2>About a run</h2>",
           "The run record as it was sent: the program version, the hardware details (models, sizes, link speeds, "
           "firmware revisions, memory part numbers; no serial numbers, host names or user names), every measurement "
           "with its samples, and the start time and duration of the run.",
           "<h2>About the sender</h2>",
           "No IP address, country or host name is kept with a run.",
           "To take one run from each network every 120 seconds, the service holds the sender&#39;s network (the "
           "first 20 bits of an IPv4 address, 64 of an IPv6 address) until that time is over.",
           "Its access log names the address each request came from.",
           "a salted hash of the key (never the key itself)",
           "<h2>Deleting a run</h2>",
       })
    EXPECT_NE(page->body.find(text), std::string::npos) << text << "\n" << page->body;
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
  // Without -retention-days the page must not promise any deletion by age; the next test looks for
  // that sentence with the flag set.
  EXPECT_EQ(page->body.find("days are deleted"), std::string::npos);
}

TEST(Privacy, ThePageFollowsTheLogAndRetentionSettings) {
  // Each case needs a server of its own, because the settings are given as flags at its start. The
  // texts are the sentences those flags must bring about.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> texts;
  } cases[] = {
      {{"-rate", "0", "-log-addresses", "none", "-retention-days", "30"},
       {"The service takes any number of runs from a network and holds no sender&#39;s network.",
        "Its access log names no address.", "Runs older than 30 days are deleted."}},
      {{"-log-addresses", "truncated"},
       {"Its access log names only the network each request came from (the first 24 bits of an IPv4 address, 48 "
        "of an IPv6 address)."}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServerProcess srv(dir.path(), dir / "runs.db", c.flags);
    ASSERT_TRUE(srv.up()) << srv.log();
    auto page = get(srv.url(), "/privacy");
    ASSERT_TRUE(page);
    for (const auto& text : c.texts) EXPECT_NE(page->body.find(text), std::string::npos) << text << "\n" << page->body;
  }
}

TEST(Privacy, TheOperatorsFileReplacesTheText) {
  TempDir dir;
  const std::string file = dir / "privacy.txt";
  // The sample covers the rules of the conversion: a blank line starts a new paragraph even with
  // \r\n endings, a single newline stays inside its paragraph, trailing blank lines add no empty
  // one, and markup is escaped.
  std::ofstream(file) << "We keep what you send.\r\n\r\n<b>Nothing</b> else,\nnot even logs.\n\n\n";
  ServerProcess srv(dir.path(), dir / "runs.db", {"-privacy-file", file});
  ASSERT_TRUE(srv.up()) << srv.log();
  auto page = get(srv.url(), "/privacy");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // One unbroken string from the heading to the last paragraph, so nothing may stand between them.
  EXPECT_NE(
      page->body.find("<h1>What this service keeps</h1><p>We keep what you send.</p><p>&lt;b&gt;Nothing&lt;/b&gt; "
                      "else,\nnot even logs.</p>"),
      std::string::npos)
      << page->body;
  EXPECT_EQ(page->body.find("About a run"), std::string::npos);

  // A file that cannot be read stops the start, before anything is served.
  ServerProcess missing(dir.path(), dir / "other.db", {"-privacy-file", dir / "gone.txt"});
  EXPECT_FALSE(missing.up());
  // This server gave up by itself, so stop() reports its own exit code, 2, where a server that ran
  // and was stopped gives 0.
  EXPECT_EQ(missing.stop(), 2);
  EXPECT_NE(missing.log().find("-privacy-file " + (dir / "gone.txt") + ": open " + (dir / "gone.txt") +
                               ": no such file or directory"),
            std::string::npos)
      << missing.log();
}

// The client's question names the page, and the page is there.
TEST(Privacy, TheClientsQuestionLinksThisServicesPage) {
  TempDir dir;
  ServerProcess srv(dir.path(), dir / "runs.db");
  ASSERT_TRUE(srv.up()) << srv.log();
  const std::string run = dir / "run.json", out = dir / "client.out";
  std::ofstream(run) << fixture("run-desktop.json");
  // The test gives no answer to the question, so the N of [y/N] applies: the client prints that
  // nothing was sent and still exits with 0.
  Child client({PELMORA_BINARY, "-send", run, "-server", srv.url()}, out, dir / "client.err");
  ASSERT_EQ(client.wait(), 0) << readFile(out);
  const std::string link =
      firstGroup(readFile(out), "Details: (127\\.0\\.0\\.1:[0-9]+/privacy) \\[y/N\\] Not sent\\.\n");
  ASSERT_EQ(link, srv.url().substr(std::string("http://").size()) + "/privacy") << readFile(out);
  auto page = get(srv.url(), "/privacy");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

}  // namespace
}  // namespace pelmora::testing
