#include "server/admin.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/text.hpp"
#include "server/keys.hpp"
#include "result/json.hpp"
#include "server/store/store.hpp"

namespace pelmora::server {

namespace {

struct Output {
  std::FILE* out;
  std::FILE* err;
};

struct Command {
  const char* name;
  const char* args;     // as the usage line shows them
  const char* summary;  // one line for the list of commands
  const char* help;     // the rest of its --help text
  bool needsArgs;       // at least one argument
  int (*run)(const Config&, const std::vector<std::string>&, Output);
};

// Exit statuses: 0 done, 1 failed (or differences found), 2 a usage error.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

int failed(Output o, const std::string& what) {
  std::fprintf(o.err, "%s\n", what.c_str());
  return kFailed;
}

Result<std::unique_ptr<Store>> open(const Config& cfg) {
  auto st = Store::Open(cfg.database, 1);
  if (!st) return fail(wrap(format("open the database %s", quote(redactURL(cfg.database)).c_str()), st.error()));
  return st;
}

// delete, hide and unhide: each run id in turn; a missing one is named and the rest done.
int eachRun(const Config& cfg, const std::vector<std::string>& ids, Output o, const char* done,
            const std::function<Result<bool>(Store&, const std::string&)>& act) {
  auto st = open(cfg);
  if (!st) return failed(o, st.error().text());
  int status = 0;
  for (const auto& id : ids) {
    auto changed = act(**st, id);
    if (!changed) return failed(o, changed.error().text());
    auto state = (*st)->runState(id);
    if (!state) return failed(o, state.error().text());
    bool there = *changed || *state == Store::RunState::Shown || *state == Store::RunState::Hidden;
    if (!there) {
      std::fprintf(o.err, "no run %s\n", quote(id).c_str());
      status = kFailed;
      continue;
    }
    std::fprintf(o.out, "%s %s\n", done, id.c_str());
  }
  return status;
}

int deleteRuns(const Config& c, const std::vector<std::string>& ids, Output o) {
  return eachRun(c, ids, o, "deleted", [](Store& s, const std::string& id) { return s.deleteRun(id); });
}
int hideRuns(const Config& c, const std::vector<std::string>& ids, Output o) {
  return eachRun(c, ids, o, "hidden", [](Store& s, const std::string& id) { return s.setHidden(id, true); });
}
int unhideRuns(const Config& c, const std::vector<std::string>& ids, Output o) {
  return eachRun(c, ids, o, "shown", [](Store& s, const std::string& id) { return s.setHidden(id, false); });
}

// A file written beside its final name and moved there once complete; removed on every
// other way out.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".partial") {}
  ~PendingFile() {
    if (!kept_) std::filesystem::remove(tmp_);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  const std::string& tmp() const { return tmp_; }
  Status keep() {
    std::error_code ec;
    std::filesystem::rename(tmp_, path_, ec);
    if (ec) return fail(format("move %s to %s: %s", quote(tmp_).c_str(), quote(path_).c_str(), ec.message().c_str()));
    kept_ = true;
    return {};
  }

 private:
  std::string path_, tmp_;
  bool kept_ = false;
};

Result<int64_t> countRuns(const std::string& sqliteFile) {
  auto db = Db::Open(sqliteFile, 1);
  if (!db) return fail(db.error());
  auto rows = (*db)->reader()->query("SELECT COUNT(*) FROM runs", {});
  if (!rows) return fail(rows.error());
  return rows->empty() ? 0 : cellInteger((*rows)[0], 0);
}

int backup(const Config& cfg, const std::vector<std::string>& args, Output o) {
  if (isPostgresAddress(cfg.database))
    return failed(o,
                  "a PostgreSQL database is backed up with pg_dump: pg_dump --format=custom --file=FILE DATABASE "
                  "(see pelmora-server(8), BACKUP)");
  // Opening it first brings an older file up to date and fails clearly on a wrong path.
  if (auto st = open(cfg); !st) return failed(o, st.error().text());
  PendingFile file(args[0]);
  std::filesystem::remove(file.tmp());
  if (auto st = copySQLite(cfg.database, file.tmp()); !st) return failed(o, st.error().text());
  auto runs = countRuns(file.tmp());
  if (!runs) return failed(o, runs.error().text());
  if (auto st = file.keep(); !st) return failed(o, st.error().text());
  std::error_code ec;
  auto bytes = std::filesystem::file_size(args[0], ec);
  std::fprintf(o.out, "backed up %lld runs to %s (%llu bytes)\n", static_cast<long long>(*runs), args[0].c_str(),
               static_cast<unsigned long long>(ec ? 0 : bytes));
  return 0;
}

int restore(const Config& cfg, const std::vector<std::string>& args, Output o) {
  if (isPostgresAddress(cfg.database))
    return failed(o,
                  "a PostgreSQL database is restored with pg_restore: pg_restore --clean --dbname=DATABASE FILE "
                  "(see pelmora-server(8), BACKUP)");
  // The pepper that exists now, never a new one: a copy restored under another pepper
  // would lose every account.
  auto pepper = usedPepper(cfg, false);
  if (!pepper) return failed(o, "restore " + args[0] + ": " + pepper.error().text());
  PendingFile work(cfg.database);
  std::filesystem::remove(work.tmp());
  if (auto st = copySQLite(args[0], work.tmp()); !st) return failed(o, st.error().text());
  {
    auto copy = Store::Open(work.tmp(), 1);
    if (!copy) return failed(o, format("restore %s: %s", args[0].c_str(), copy.error().text().c_str()));
    auto salt = (*copy)->keySalt();
    if (!salt) return failed(o, salt.error().text());
    if (auto st = (*copy)->usePepper({*salt, *pepper}); !st)
      return failed(o, format("restore %s: the copy was not made with this pepper (%s)", args[0].c_str(),
                              st.error().text().c_str()));
  }
  // Into the database itself page by page, so that a file other processes have open
  // stays the file they use.
  if (auto st = copySQLite(work.tmp(), cfg.database); !st) return failed(o, st.error().text());
  for (const char* extra : {"-wal", "-shm"}) std::filesystem::remove(work.tmp() + extra);
  auto runs = countRuns(cfg.database);
  if (!runs) return failed(o, runs.error().text());
  std::fprintf(o.out, "restored %lld runs from %s into %s\n", static_cast<long long>(*runs), args[0].c_str(),
               cfg.database.c_str());
  return 0;
}

// One line of an export: what the public pages show of a run, nothing more.
struct ExportedRun {
  std::string ID, URL, ReceivedAt;
  result::RawJSON Run;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.ID, result::Keep);
    f("url", s.URL, result::Keep);
    f("received_at", s.ReceivedAt, result::Keep);
    f("run", s.Run, result::Keep);
  }
};

int exportRuns(const Config& cfg, const std::vector<std::string>& args, Output o) {
  auto st = open(cfg);
  if (!st) return failed(o, st.error().text());
  PendingFile file(args[0]);
  gzFile gz = gzopen(file.tmp().c_str(), "wb");
  if (!gz) return failed(o, format("create %s: %s", quote(file.tmp()).c_str(), std::strerror(errno)));
  int64_t n = 0;
  bool written = true;
  auto done = (*st)->publicRuns([&](const RecordedRun& r) {
    auto encoded = result::encodeJSON(ExportedRun{r.id, cfg.baseURL + "/runs/" + r.id, r.receivedAt, {r.record}});
    std::string line = encoded ? *encoded + "\n" : "";
    written = written && !line.empty() &&
              gzwrite(gz, line.data(), static_cast<unsigned>(line.size())) == static_cast<int>(line.size());
    ++n;
  });
  int closed = gzclose(gz);
  if (!done) return failed(o, done.error().text());
  if (!written || closed != Z_OK) return failed(o, format("write %s: the file could not be written", args[0].c_str()));
  if (auto kept = file.keep(); !kept) return failed(o, kept.error().text());
  std::fprintf(o.out, "exported %lld runs to %s\n", static_cast<long long>(n), args[0].c_str());
  return 0;
}

int verify(const Config& cfg, const std::vector<std::string>& args, Output o) {
  bool repair = !args.empty();
  auto st = open(cfg);
  if (!st) return failed(o, st.error().text());
  auto found = (*st)->verifyCounts(repair);
  if (!found) return failed(o, found.error().text());
  for (const auto& f : *found) std::fprintf(o.out, "%s\n", f.c_str());
  if (found->empty()) {
    std::fprintf(o.out, "the counts agree with the stored results\n");
    return 0;
  }
  if (repair) {
    std::fprintf(o.out, "mended %zu differences\n", found->size());
    return 0;
  }
  std::fprintf(o.out, "%zu differences; admin verify --repair mends them\n", found->size());
  return kFailed;
}

const std::vector<Command>& commands() {
  static const std::vector<Command> list = {
      {"delete", "RUN...", "delete runs, their results and their place in every count",
       "Deletes each run with its results and its place in every comparison, in one transaction each. The run's\n"
       "address then answers 410 Gone. Exits 1 when a run is not there (the others are deleted).\n",
       true, deleteRuns},
      {"hide", "RUN...", "hide runs: kept, but neither shown nor compared",
       "Hides each run: it stays stored, its pages answer 404 and its results leave every comparison exactly\n"
       "as for a deletion, until unhide shows it again.\n",
       true, hideRuns},
      {"unhide", "RUN...", "show hidden runs again", "Shows each hidden run again and counts it as before.\n", true,
       unhideRuns},
      {"backup", "FILE", "a consistent copy of a SQLite database, while the service runs",
       "Copies the SQLite database into FILE with SQLite's online backup: one consistent snapshot, the runs\n"
       "still in the write-ahead log included, while the service goes on taking runs. Keep the key pepper\n"
       "with it: a restore needs the same one. A PostgreSQL database is copied with pg_dump instead.\n",
       true, backup},
      {"restore", "FILE", "replace the database with a backup, after checking the pepper",
       "Replaces the SQLite database with the backup in FILE. The copy is checked first against the key\n"
       "pepper of these settings (which must exist): one made under another pepper is refused and nothing\n"
       "is replaced. Stop the service first.\n",
       true, restore},
      {"export", "FILE", "every public run as gzipped JSON lines",
       "Writes every public run (not hidden) to FILE as gzipped JSON lines, oldest first, each with its id,\n"
       "address (from -base-url), time received and record; nothing else: no key hashes, claim tokens or\n"
       "addresses.\n",
       true, exportRuns},
      {"verify", "[--repair]", "recount every count from the stored results",
       "Recounts every count table from the stored results and lists each difference; exits 1 when there\n"
       "are any. With --repair the count tables are derived anew from the results (this also mends counts\n"
       "written by an older server).\n",
       false, verify},
  };
  return list;
}

std::string usageOf(const Command& c) {
  return format("Usage: pelmora-server [options] admin %s %s\n\n%s", c.name, c.args, c.help);
}

}  // namespace

std::string adminUsage() {
  std::string out =
      "Usage: pelmora-server [options] admin COMMAND [ARGUMENTS]\n\nRuns one operator's command against the "
      "database of the settings (-db, PELMORA_SERVER_DB, ...).\nEach command has its own --help.\n\nCommands:\n";
  for (const auto& c : commands()) out += format("  %-8s %-11s %s\n", c.name, c.args, c.summary);
  return out;
}

int Admin(const Config& cfg, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto isHelp = [](const std::string& a) { return a == "--help" || a == "-help" || a == "-h"; };
  if (args.empty() || isHelp(args[0])) {
    std::fputs(adminUsage().c_str(), args.empty() ? err : out);
    return args.empty() ? kUsage : 0;
  }
  for (const auto& c : commands()) {
    if (args[0] != c.name) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (std::any_of(rest.begin(), rest.end(), isHelp)) {
      std::fputs(usageOf(c).c_str(), out);
      return 0;
    }
    bool fileArg = std::string_view(c.args) == "FILE";
    bool badVerify = !c.needsArgs && (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--repair"));
    if ((c.needsArgs && rest.empty()) || (fileArg && rest.size() != 1) || badVerify) {
      std::fprintf(err, "admin %s needs %s\n%s", c.name,
                   fileArg       ? "one file"
                   : c.needsArgs ? "at least one run id"
                                 : "nothing but --repair",
                   usageOf(c).c_str());
      return kUsage;
    }
    return c.run(cfg, rest, {out, err});
  }
  std::fprintf(err, "unknown admin command %s\n%s", quote(args[0]).c_str(), adminUsage().c_str());
  return kUsage;
}

}  // namespace pelmora::server
