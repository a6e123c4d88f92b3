#include "cli/saved_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "cli/run.hpp"
#include "client/http.hpp"
#include "result/json.hpp"

namespace pelmora::cli {

namespace {

std::string stamp(result::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Status writeSynced(int fd, const std::string& text, const std::string& path) {
  if (auto st = writeAll(fd, text, path); !st) return st;
  if (::fsync(fd) != 0) return fail(sysError("sync", path, errno));
  return {};
}

}  // namespace

std::string savedRunFolder() {
  std::string cache = userCacheDir();
  return cache.empty() ? "" : cache + "/pelmora";
}

Result<std::string> saveRun(const result::Run& run, const std::string& folder) {
  if (folder.empty()) return fail("no cache folder (set HOME or XDG_CACHE_HOME)");
  auto text = result::encodeJSONIndent(run);
  if (!text) return fail(text.error());
  if (!mkdirAll(folder)) return fail(sysError("create folder", folder, errno));

  const std::string base = folder + "/run-" + stamp(run.StartedAt);
  for (int n = 1; n <= 100; ++n) {
    std::string path = base + (n == 1 ? "" : format("-%d", n)) + ".json";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail(sysError("create", path, errno));
    }
    // A umask may have taken bits away; the file is the user's own either way.
    Status written =
        ::fchmod(fd.get(), 0600) == 0 ? writeSynced(fd.get(), *text, path) : fail(sysError("chmod", path, errno));
    if (written && ::close(fd.release()) != 0) written = fail(sysError("close", path, errno));
    if (!written) {
      ::unlink(path.c_str());
      return fail(written.error());
    }
    return path;
  }
  return fail(format("create %s.json: too many saved runs with this start time", base.c_str()));
}

namespace {
// text as one word of a POSIX shell command: as it is when it holds only letters, digits
// and "/._+,:@%=-", otherwise in single quotes.
std::string shellWord(const std::string& text) {
  std::string shown = printable(text);
  bool plain = !shown.empty();
  for (unsigned char c : shown)
    if (!std::isalnum(c) && std::string_view("/._+,:@%=-").find(static_cast<char>(c)) == std::string_view::npos)
      plain = false;
  if (plain) return shown;
  std::string q = "'";
  for (char c : shown) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

std::string sendLaterLine(const std::string& path, const SendLater& later) {
  std::string line = "Send them later with: pelmora -send " + shellWord(path);
  if (!later.server.empty()) line += " -server " + shellWord(redactURL(later.server));
  if (later.noCountry) line += " -no-country";
  return line + "\n";
}

Result<result::Run> loadRun(const std::string& path) {
  auto text = readHead(path, kMaxSavedRun);
  if (!text) return fail(text.error());
  if (text->size() > kMaxSavedRun) return fail("larger than 1 MiB, which no run record is");
  result::Run run;
  if (auto st2 = result::decodeJSON(*text, run); !st2) return fail(st2.error());
  if (run.Schema != result::kSchema)
    return fail(
        format("not a run record (schema %s, expected %s)", quote(run.Schema).c_str(), quote(result::kSchema).c_str()));
  return run;
}

void keepUnsent(std::ostream& report, const result::Run& run, const std::string& folder, const SendLater& later,
                bool sendAgain) {
  if (auto path = saveRun(run, folder))
    report << "The results were saved to " << printable(*path) << ".\n"
           << (sendAgain ? sendLaterLine(*path, later) : "");
  else
    report << "The results could not be saved either: " << printable(path.error().text()) << "\n";
  report.flush();
}

}  // namespace pelmora::cli
