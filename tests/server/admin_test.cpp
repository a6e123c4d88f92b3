// The operator's commands of the built pelmora-server (admin ...), run as an operator
// runs them against the database a running service uses.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>

#include "server/store/store.hpp"
#include "support.hpp"

namespace pelmora::testing {
namespace {

using nlohmann::json;

// A status of -1 means that no exit code exists: the program was ended by a signal, or it was
// never run, as with the default Ran{} in the backup test.
struct Ran {
  int status = -1;
  std::string out, err;
};

// pelmora-server with args, to its end.
Ran admin(const std::string& dir, const std::vector<std::string>& args) {
  // The output goes through two files in dir that each call uses again, so calls sharing a dir
  // must not overlap. Their text is copied into the result, which stays valid after the next call.
  std::vector<std::string> argv = {PELMORA_SERVER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, dir + "/admin.out", dir + "/admin.err");
  int st = c.wait();
  // WEXITSTATUS has a meaning only after a normal exit, so a crash becomes -1 and cannot pass for
  // one of the expected codes 0, 1 or 2.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(dir + "/admin.out"), readFile(dir + "/admin.err")};
}

// The fixture with copy figure 17840 + i: a record of its own.
std::string variant(int i) {
  auto j = json::parse(fixture("run-desktop.json"));
  // The samples are in rising order with v in the middle, so value remains their median. For i = 1
  // they are 17651, 17801, 17841, 17901 and 17951. The same i gives the same text again, which the
  // test of a repeated record relies on.
  double v = 17840 + i;
  j["results"][4]["samples"] = {v - 190, v - 40, v, v + 60, v + 110};
  j["results"][4]["value"] = v;
  return j.dump();
}

// Returns the new run's id, or an empty string both when no answer came and when the status is not
// 201, so callers check for empty before they use the id.
std::string sent(const std::string& url, int i, const std::string& key = "") {
  auto res = postRun(url, variant(i), key);
  return res && res->status == 201 ? json::parse(res->body)["id"].get<std::string>() : "";
}

// How many runs the service counts for mem.copy/v1, the test whose figure variant changes. The
// answer is dereferenced unchecked, so the service must be up.
int compared(const std::string& url) {
  return json::parse(get(url, "/api/v1/compare?test=mem.copy%2Fv1")->body)["compared"];
}

TEST(Admin, EveryCommandHasItsHelp) {
  TempDir dir;
  auto top = admin(dir.path(), {"admin", "--help"});
  EXPECT_EQ(top.status, 0) << top.err;
  for (const char* cmd : {"delete", "hide", "unhide", "backup", "restore", "export", "verify"}) {
    // The spaces on both sides make this match a whole entry of the list: "hide" is not satisfied
    // by the line for "unhide".
    EXPECT_NE(top.out.find(std::string("  ") + cmd + " "), std::string::npos) << cmd << "\n" << top.out;
    auto one = admin(dir.path(), {"admin", cmd, "--help"});
    EXPECT_EQ(one.status, 0) << cmd << one.err;
    // rfind with position 0 tests the beginning only, so the usage line has to be the first
    // output.
    EXPECT_EQ(one.out.rfind(std::string("Usage: pelmora-server [options] admin ") + cmd, 0), 0u) << one.out;
  }
  // Wrong usage is expected to exit with 2, unlike the 1 of a command that ran and failed. Both
  // wrong calls name the same database, so the one check at the end shows that neither created it.
  auto unknown = admin(dir.path(), {"-db", dir / "runs.db", "admin", "frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown admin command \"frobnicate\""), std::string::npos) << unknown.err;
  auto bare = admin(dir.path(), {"-db", dir / "runs.db", "admin", "delete"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("admin delete needs at least one run id"), std::string::npos) << bare.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "runs.db")) << "a usage error opens nothing";
}

TEST(Admin, DeleteHideAndShowAgain) {
  TempDir dir;
  std::string db = dir / "runs.db";
  ServerProcess srv(dir.path(), db, {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string a = sent(srv.url(), 1), b = sent(srv.url(), 2), c = sent(srv.url(), 3);
  ASSERT_FALSE(a.empty() || b.empty() || c.empty());
  EXPECT_EQ(compared(srv.url()), 3);

  // The command is a process of its own, while the service keeps running on the same file. The
  // page, the comparison and the front page must all follow without a restart.
  auto hid = admin(dir.path(), {"-db", db, "admin", "hide", b});
  EXPECT_EQ(hid.status, 0) << hid.err;
  EXPECT_EQ(hid.out, "hidden " + b + "\n");
  // A hidden run answers 404 as if it had never existed; a deleted one answers 410 further down.
  EXPECT_EQ(get(srv.url(), "/runs/" + b)->status, 404);
  EXPECT_EQ(compared(srv.url()), 2);
  EXPECT_EQ(count(get(srv.url(), "/")->body, "href=\"/runs/"), 2);
  auto shown = admin(dir.path(), {"-db", db, "admin", "unhide", b});
  EXPECT_EQ(shown.out, "shown " + b + "\n");
  EXPECT_EQ(get(srv.url(), "/runs/" + b)->status, 200);
  EXPECT_EQ(compared(srv.url()), 3);

  // The unknown id stands between two real ones to show that the command carries on past it: c is
  // still deleted, and the failure shows in the exit status and on stderr.
  auto del = admin(dir.path(), {"-db", db, "admin", "delete", a, "nosuchrun", c});
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.out, "deleted " + a + "\ndeleted " + c + "\n");
  EXPECT_EQ(del.err, "no run \"nosuchrun\"\n");
  EXPECT_EQ(get(srv.url(), "/runs/" + a)->status, 410);
  EXPECT_EQ(compared(srv.url()), 1);
  // By now the counts have gone through hiding, showing and deleting, so an update missed in any
  // of these steps would show up here.
  auto verify = admin(dir.path(), {"-db", db, "admin", "verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out, "the counts agree with the stored results\n");
}

// A hidden run's record sent again is the run already stored, as for any repeat: answered
// with that run, neither refused as a failure of the service nor stored anew.
TEST(Admin, AHiddenRunSentAgainIsTheStoredRun) {
  TempDir dir;
  std::string db = dir / "runs.db";
  ServerProcess srv(dir.path(), db, {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  std::string id = sent(srv.url(), 1);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(admin(dir.path(), {"-db", db, "admin", "hide", id}).status, 0);
  // variant(1) builds the same text as the first submission, so this is a true repeat of the
  // record.
  auto again = postRun(srv.url(), variant(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201) << again->body;
  // Parsed only after a 201, because json::parse throws on text that is not JSON and would hide
  // the status failure reported above.
  if (again->status == 201) EXPECT_EQ(json::parse(again->body)["id"], id);
  // Sending the record again must not bring the run back into view: it still counts for nothing
  // and its page is still missing.
  EXPECT_EQ(compared(srv.url()), 0);
  EXPECT_EQ(get(srv.url(), "/runs/" + id)->status, 404);
}

TEST(Admin, VerifyReportsAndRepairs) {
  TempDir dir;
  std::string db = dir / "runs.db";
  {
    // The inner scope ends the server object before the table is emptied below, and the next scope
    // closes that connection before the commands run.
    ServerProcess srv(dir.path(), db, {"-rate", "0"});
    ASSERT_TRUE(srv.up()) << srv.log();
    ASSERT_FALSE(sent(srv.url(), 1).empty());
    ASSERT_FALSE(sent(srv.url(), 2).empty());
  }
  {
    auto w = server::Db::Open(db, 1);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->writer()->exec("DELETE FROM result_values"));  // as an older server left it
  }
  // Without --repair the command reports the difference and exits with 1. The plain verify at the
  // end then shows that the repair was written to the database and did not just change the exit
  // status.
  auto found = admin(dir.path(), {"-db", db, "admin", "verify"});
  EXPECT_EQ(found.status, 1);
  EXPECT_NE(found.out.find("result_values"), std::string::npos) << found.out;
  auto mended = admin(dir.path(), {"-db", db, "admin", "verify", "--repair"});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_NE(mended.out.find("mended "), std::string::npos) << mended.out;
  EXPECT_EQ(admin(dir.path(), {"-db", db, "admin", "verify"}).status, 0);
}

// A backup taken while the service takes runs holds every run answered before it began,
// the ones still in the write-ahead log included; restore refuses a database whose keys
// were hashed with another pepper before it replaces anything.
TEST(Admin, BackupWhileRunsArriveAndRestore) {
  TempDir dir;
  std::string db = dir / "runs.db", copy = dir / "copy.db";
  ServerProcess srv(dir.path(), db, {"-rate", "0"});
  ASSERT_TRUE(srv.up()) << srv.log();
  // This run belongs to a key, so that the account page can be asked for it after the restore.
  std::string keyed = sent(srv.url(), 0, "a-key-of-sixteen-chars");
  std::vector<std::string> before;
  for (int i = 1; i <= 20; ++i) before.push_back(sent(srv.url(), i));
  std::size_t inCopy = 0;
  // Both are shared with the sending thread, hence atomic: stop ends its loop, and during counts
  // the runs that were accepted.
  std::atomic<bool> stop{false};
  std::atomic<int> during{0};
  std::thread sender([&] {
    // Starting at 100 keeps these records different from numbers 0 to 20 sent above, so each one
    // is a new run.
    for (int i = 100; !stop; ++i)
      if (!sent(srv.url(), i).empty()) ++during;
  });
  // Waits up to 2000 times 5 ms, about ten seconds, for two runs to be accepted, so that the
  // backup starts while the sender is at work.
  for (int i = 0; i < 2000 && during < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // If too few runs arrived, the backup is skipped instead of asserting here: leaving the test
  // while the thread is still joinable would call std::terminate. The assertions therefore come
  // after the join.
  auto backup = during >= 2 ? admin(dir.path(), {"-db", db, "admin", "backup", copy}) : Ran{};
  stop = true;
  sender.join();
  ASSERT_GE(during.load(), 2) << "runs were arriving";
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_NE(backup.out.find("backed up"), std::string::npos) << backup.out;
  {
    auto st = server::Store::Open(copy, 1);
    ASSERT_TRUE(st) << st.error().text();
    std::set<std::string> held;
    auto recent = (*st)->recentRuns(100000);
    ASSERT_TRUE(recent);
    for (const auto& r : *recent) held.insert(r.id);
    // Runs sent by the thread may or may not be in the copy, so only those answered before the
    // backup began are demanded.
    for (const auto& id : before) EXPECT_TRUE(held.count(id)) << id;
    EXPECT_TRUE(held.count(keyed));
    // Kept as the expected count for the restored service, since the number of runs that made it
    // into the copy differs from one execution to the next.
    inCopy = held.size();
    EXPECT_TRUE((*st)->verifyCounts(false)->empty());
  }
  EXPECT_EQ(srv.stop(), 0);

  // Restore into a fresh place: the pepper that goes with the copy is needed.
  std::string target = dir / "restored.db";
  std::string otherPepper = dir / "other.pepper";
  {
    // The unnamed stream is closed at the end of this statement, so the pepper is on disk before
    // the command reads it.
    std::ofstream(otherPepper) << std::string(64, 'f') << "\n";
  }
  auto refused = admin(dir.path(), {"-db", target, "-pepper-file", otherPepper, "admin", "restore", copy});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("was not made with this pepper"), std::string::npos) << refused.err;
  // The refusal must come before the target is created, not leave an empty or partial database.
  EXPECT_FALSE(std::filesystem::exists(target));
  auto missing = admin(dir.path(), {"-db", target, "-pepper-file", dir / "nope.pepper", "admin", "restore", copy});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "nope.pepper")) << "restore never makes a pepper";
  auto restored =
      admin(dir.path(), {"-db", target, "-pepper-file", dir / "pelmora-server.pepper", "admin", "restore", copy});
  EXPECT_EQ(restored.status, 0) << restored.err;
  // Neither the refused restores nor the one done leave their working copy behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("restored.db.")) << "left " << e.path();
  ServerProcess again(dir.path(), target, {"-pepper-file", dir / "pelmora-server.pepper"});
  ASSERT_TRUE(again.up()) << again.log();
  httplib::Client c(again.url());
  // The account page finds the run by its key, so this passes only if the restored database and
  // the pepper still belong together.
  auto mine = c.Post("/account", "key=a-key-of-sixteen-chars", "application/x-www-form-urlencoded");
  EXPECT_NE(mine->body.find("/runs/" + keyed), std::string::npos);
  EXPECT_EQ(compared(again.url()), static_cast<int>(inCopy));
}

TEST(Admin, ExportHoldsThePublicRunsAndNothingSecret) {
  TempDir dir;
  std::string db = dir / "runs.db";
  ServerProcess srv(dir.path(), db, {"-rate", "0", "-base-url", "https://results.example.org"});
  ASSERT_TRUE(srv.up()) << srv.log();
  // One run with a key, one without and one that gets hidden: the export must hold exactly the
  // first two.
  std::string keyed = sent(srv.url(), 1, "secret-key-of-the-test"), plain = sent(srv.url(), 2),
              hidden = sent(srv.url(), 3);
  ASSERT_EQ(admin(dir.path(), {"-db", db, "admin", "hide", hidden}).status, 0);
  std::string file = dir / "runs.jsonl.gz";
  // The export is a separate process and gets the base URL itself; the links in its lines are
  // checked against it below.
  auto ex = admin(dir.path(), {"-db", db, "-base-url", "https://results.example.org", "admin", "export", file});
  ASSERT_EQ(ex.status, 0) << ex.err;
  EXPECT_EQ(ex.out, "exported 2 runs to " + file + "\n");
  // Unpacked with the system's gzip, so the file is checked by a program other than the one that
  // wrote it.
  Child unzip({"/bin/gzip", "-dc", file}, dir / "runs.jsonl", dir / "gzip.err");
  ASSERT_EQ(unzip.wait(), 0) << readFile(dir / "gzip.err");
  std::string text = readFile(dir / "runs.jsonl");
  std::set<std::string> ids;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line);
    std::set<std::string> keys;
    for (auto& [k, v] : j.items()) keys.insert(k);
    // Compares the whole set of names, so a field added to the export fails here until someone
    // decides that it may be public.
    EXPECT_EQ(keys, (std::set<std::string>{"id", "url", "received_at", "run"})) << line;
    EXPECT_EQ(j["url"], "https://results.example.org/runs/" + j["id"].get<std::string>());
    EXPECT_EQ(j["run"]["schema"], "pelmora.run/v1");
    ids.insert(j["id"]);
  }
  EXPECT_EQ(ids, (std::set<std::string>{keyed, plain}));
  auto salt = server::Store::Open(db, 1);
  ASSERT_TRUE(salt);
  // The salt, the stored account value, the key itself and the loopback address are each searched
  // for in the complete text, which would also find them inside a nested run record.
  EXPECT_EQ(text.find(*(*salt)->keySalt()), std::string::npos);
  auto raw = server::Db::Open(db, 1);
  ASSERT_TRUE(raw);
  auto accounts = (*raw)->reader()->query("SELECT account FROM runs WHERE account IS NOT NULL", {});
  // Just one of the three runs was sent with a key, so exactly one row is expected; its value is
  // what must not appear in the export.
  ASSERT_TRUE(accounts && accounts->size() == 1u);
  EXPECT_EQ(text.find(server::cellText((*accounts)[0], 0)), std::string::npos) << "no key hash";
  EXPECT_EQ(text.find("secret-key-of-the-test"), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
}

// A file that cannot be made (its folder is a file) is reported as a failure, the
// database untouched, never a crash.
TEST(Admin, AFileThatCannotBeMadeIsAFailure) {
  TempDir dir;
  std::string db = dir / "runs.db";
  // No service runs in this test, and the path does not exist before this call. The same command
  // at the end shows that the failed ones left a database that still verifies.
  ASSERT_EQ(admin(dir.path(), {"-db", db, "admin", "verify"}).status, 0);
  std::ofstream(dir / "plain") << "not a folder\n";
  for (const char* cmd : {"backup", "export"}) {
    auto ran = admin(dir.path(), {"-db", db, "admin", cmd, dir / "plain/copy"});
    EXPECT_EQ(ran.status, 1) << cmd << "\n" << ran.err;
    EXPECT_NE(ran.err.find(dir / "plain/copy"), std::string::npos) << cmd << "\n" << ran.err;
  }
  // A file written but not movable into place (a folder holds the name) is not left beside it.
  std::filesystem::create_directory(dir / "full");
  std::ofstream(dir / "full/inside") << "kept\n";
  for (const char* cmd : {"backup", "export"}) {
    auto ran = admin(dir.path(), {"-db", db, "admin", cmd, dir / "full"});
    EXPECT_EQ(ran.status, 1) << cmd << "\n" << ran.err;
    // The dot in the prefix leaves out the folder "full" itself and catches names such as
    // "full.tmp" beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("full.")) << cmd << " left " << e.path();
  }
  EXPECT_EQ(admin(dir.path(), {"-db", db, "admin", "verify"}).status, 0);
}

// Stores a run received at each time, under each id.
void storeReceived(const std::string& db, std::initializer_list<std::pair<const char*, const char*>> runs) {
  // Writes through the store and not the service, because the time of receipt has to be chosen
  // here. A failed ASSERT returns from this helper alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  auto st = server::Store::Open(db, 1);
  ASSERT_TRUE(st) << st.error().text();
  for (auto [id, at] : runs) {
    server::NewRun r;
    r.id = id;
    r.receivedAt = at;
    r.status = server::RunStatus::OK;
    r.clientVersion = "0.30.1";
    r.startedAt = "2020-01-01T00:00:00Z";
    r.record = fixture("run-desktop.json");
    // A result for mem.copy/v1 lets compared() count these runs as well.
    r.results = {{"mem.copy/v1", 17840, "CPU", "Disk"}};
    ASSERT_TRUE((*st)->insertRun(r));
  }
}

// The status of /runs/id once it is 410 Gone, or after five seconds.
int goneWithin(const std::string& url, const std::string& id) {
  int status = 0;
  // Asks up to 100 times, 50 ms apart, since the service may answer requests before its first
  // deletion is done. The last status seen is returned, so a timeout shows up as a failed
  // comparison with 410.
  for (int i = 0; i < 100 && status != 410; ++i) {
    status = get(url, "/runs/" + id)->status;
    if (status != 410) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

// A retention of centuries, longer than the clock's nanoseconds reach back, deletes only
// what is older still: never the runs of recent years.
TEST(Admin, ARetentionOfCenturiesKeepsRecentRuns) {
  TempDir dir;
  std::string db = dir / "runs.db";
  ASSERT_NO_FATAL_FAILURE(
      storeReceived(db, {{"ancient", "1100-01-01T00:00:00.000Z"}, {"recent", "2020-01-01T00:00:00.000Z"}}));
  // 200000 days are about 547 years, while 64-bit nanoseconds span about 292 years either side of
  // their origin. The limit must fall between the years 1100 and 2020, not wrap round to a later
  // date.
  ServerProcess srv(dir.path(), db, {"-retention-days", "200000"});
  ASSERT_TRUE(srv.up()) << srv.log();
  // Waiting for the ancient run first proves that a deletion has taken place; without that, the
  // recent run could pass simply because nothing had been deleted yet.
  EXPECT_EQ(goneWithin(srv.url(), "ancient"), 410);
  EXPECT_EQ(get(srv.url(), "/runs/recent")->status, 200);
}

// With a retention setting the service deletes the runs that have passed it, at start and
// then every hour; the others stay.
TEST(Admin, RunsPastTheRetentionAreDeleted) {
  TempDir dir;
  std::string db = dir / "runs.db";
  // The two times lie far on either side of any 30-day limit, so the result does not depend on the
  // day the test runs.
  ASSERT_NO_FATAL_FAILURE(
      storeReceived(db, {{"oldrun", "2020-01-01T00:00:00.000Z"}, {"newrun", "2099-01-01T00:00:00.000Z"}}));
  ServerProcess srv(dir.path(), db, {"-retention-days", "30"});
  ASSERT_TRUE(srv.up()) << srv.log();
  EXPECT_EQ(goneWithin(srv.url(), "oldrun"), 410);
  EXPECT_EQ(get(srv.url(), "/runs/newrun")->status, 200);
  EXPECT_EQ(compared(srv.url()), 1);
  // The service is stopped before its log is searched, so the line about the deletion has been
  // written by then.
  EXPECT_EQ(srv.stop(), 0);
  EXPECT_NE(srv.log().find("\"msg\":\"deleted runs past the retention\",\"runs\":1,\"days\":30"), std::string::npos)
      << srv.log();
}

}  // namespace
}  // namespace pelmora::testing
