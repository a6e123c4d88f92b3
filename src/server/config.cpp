#include "server/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "server/keys.hpp"
#include "server/http/addresses.hpp"
#include "server/store/db.hpp"

#ifndef PELMORA_CLIENT_VERSION
#define PELMORA_CLIENT_VERSION ""
#endif

namespace pelmora::server {

namespace {

struct Setting {
  const char* Flag;
  const char* Env;
  const char* Arg;
  const char* Help;
  std::function<Status(Config&, const std::string&)> Set;
};

}  // namespace

int defaultDbConnections() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(2 * n, 2, 32);
}

namespace {

Result<long> parseNumber(const std::string& s, long lo, long hi, const char* what) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi)
    return fail(format("invalid value %s for %s: want a whole number from %ld to %ld", quote(s).c_str(), what, lo, hi));
  return v;
}

// A setting holding a whole number from lo to hi, stored through put.
std::function<Status(Config&, const std::string&)> number(const char* flag, long lo, long hi,
                                                          void (*put)(Config&, long)) {
  return [=](Config& c, const std::string& v) -> Status {
    auto n = parseNumber(v, lo, hi, flag);
    if (!n) return fail(n.error());
    put(c, *n);
    return {};
  };
}

// A setting naming a file (never empty), stored in member.
std::function<Status(Config&, const std::string&)> fileName(const char* flag, std::string Config::* member) {
  return [=](Config& c, const std::string& v) -> Status {
    if (v.empty()) return fail(format("invalid value \"\" for %s: want a file", flag));
    c.*member = v;
    return {};
  };
}

// The page is a few paragraphs; a file far larger is no such text.
constexpr std::size_t kMaxPrivacyText = 64 << 10;

Result<std::string> readPrivacyText(const std::string& path) {
  auto text = readHead(path, kMaxPrivacyText);
  if (text && text->size() > kMaxPrivacyText) return fail(format("larger than %zu KiB", kMaxPrivacyText >> 10));
  return text;
}

const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"listen", "PELMORA_SERVER_LISTEN", "host:port", "address to listen on (port 0 picks a free port)",
       [](Config& c, const std::string& v) -> Status {
         if (auto hp = splitHostPort(v); !hp) return fail(hp.error());
         c.listen = v;
         return {};
       }},
      {"db", "PELMORA_SERVER_DB", "file|postgres://...", "SQLite file (created when missing) or PostgreSQL address",
       [](Config& c, const std::string& v) -> Status {
         if (v.empty()) return fail("invalid value \"\" for -db: want a file or a postgres:// address");
         c.database = v;
         return {};
       }},
      {"rate", "PELMORA_SERVER_RATE", "seconds", "accept one run per network in this many seconds; 0 lifts the limit",
       number("-rate", 0, 86400, [](Config& c, long n) { c.rateInterval = std::chrono::seconds(n); })},
      {"rate-v4-prefix", "PELMORA_SERVER_RATE_V4_PREFIX", "bits", "IPv4 network size for the rate limit (default 24)",
       number("-rate-v4-prefix", 1, 32, [](Config& c, long n) { c.v4Prefix = static_cast<int>(n); })},
      {"rate-v6-prefix", "PELMORA_SERVER_RATE_V6_PREFIX", "bits", "IPv6 network size for the rate limit (default 64)",
       number("-rate-v6-prefix", 1, 128, [](Config& c, long n) { c.v6Prefix = static_cast<int>(n); })},
      {"base-url", "PELMORA_SERVER_BASE_URL", "URL", "public address of the service, used in the links it hands out",
       [](Config& c, const std::string& v) -> Status {
         if (!startsWith(v, "http://") && !startsWith(v, "https://"))
           return fail(format("invalid value %s for -base-url: want an http:// or https:// address", quote(v).c_str()));
         c.baseURL = v;
         while (!c.baseURL.empty() && c.baseURL.back() == '/') c.baseURL.pop_back();
         return {};
       }},
      {"tls-cert", "PELMORA_SERVER_TLS_CERT", "file", "serve HTTPS with this certificate chain (PEM)",
       [](Config& c, const std::string& v) -> Status {
         c.tlsCert = v;
         return {};
       }},
      {"tls-key", "PELMORA_SERVER_TLS_KEY", "file", "private key of the certificate (PEM)",
       [](Config& c, const std::string& v) -> Status {
         c.tlsKey = v;
         return {};
       }},
      {"latest", "PELMORA_SERVER_LATEST", "version", "newest client version to announce (default: this build's)",
       [](Config& c, const std::string& v) -> Status {
         c.latest = v;
         return {};
       }},
      {"trusted-proxy", "PELMORA_SERVER_TRUSTED_PROXY", "addresses",
       "comma-separated peer addresses (a reverse proxy) whose X-Forwarded-For names the client",
       [](Config& c, const std::string& v) -> Status {
         c.trustedProxies.clear();
         for (auto& a : split(v, ',')) {
           auto t = trim(a);
           if (t.empty()) continue;
           // Peers are compared by their canonical text, an IPv4-mapped one as IPv4.
           auto canonical = canonicalAddress(t);
           if (canonical.empty())
             return fail(format("invalid value %s for -trusted-proxy: want IP addresses", quote(t).c_str()));
           c.trustedProxies.push_back(canonical);
         }
         return {};
       }},
      {"pepper-file", "PELMORA_SERVER_PEPPER_FILE", "file",
       "file holding the secret account keys are hashed with, kept outside the database; PELMORA_SERVER_PEPPER may "
       "hold it instead (default: pelmora-server.pepper in the state folder or beside the SQLite file; a missing "
       "file is made)",
       fileName("-pepper-file", &Config::pepperFile)},
      {"privacy-file", "PELMORA_SERVER_PRIVACY_FILE", "file",
       "plain text for the /privacy page in place of the built-in account of what the service keeps (a blank line "
       "starts a paragraph)",
       fileName("-privacy-file", &Config::privacyFile)},
      {"threads", "PELMORA_SERVER_THREADS", "n", "requests handled at once; open connections hold none (default 32)",
       number("-threads", 1, 1024, [](Config& c, long n) { c.threads = static_cast<int>(n); })},
      {"db-connections", "PELMORA_SERVER_DB_CONNECTIONS", "n",
       "database connections for requests (default twice the processors, at most 32); a statement waits at most 2 s "
       "for one",
       number("-db-connections", 1, 256, [](Config& c, long n) { c.dbConnections = static_cast<int>(n); })},
      {"max-connections", "PELMORA_SERVER_MAX_CONNECTIONS", "n",
       "open connections at once; at the limit the longest silent one is closed (default 4096)",
       number("-max-connections", 1, 1000000, [](Config& c, long n) { c.maxConnections = static_cast<int>(n); })},
      {"max-connections-per-address", "PELMORA_SERVER_MAX_CONNECTIONS_PER_ADDRESS", "n",
       "open connections from one network (as the rate limit's prefixes group addresses), trusted proxies exempt "
       "(default 512)",
       number("-max-connections-per-address", 1, 1000000,
              [](Config& c, long n) { c.maxConnectionsPerAddress = static_cast<int>(n); })},
      {"request-timeout", "PELMORA_SERVER_REQUEST_TIMEOUT", "seconds",
       "time a request may take to arrive, headers and body together (default 30)",
       number("-request-timeout", 1, 3600, [](Config& c, long n) { c.requestTimeout = std::chrono::seconds(n); })},
      {"retention-days", "PELMORA_SERVER_RETENTION_DAYS", "days",
       "delete runs older than this many days, a few at a time; 0 keeps them for ever (default 0)",
       number("-retention-days", 0, 365000, [](Config& c, long n) { c.retentionDays = static_cast<int>(n); })},
      {"log-addresses", "PELMORA_SERVER_LOG_ADDRESSES", "full|truncated|none",
       "what the access log keeps of a client's address: all of it, its /24 or /48 network, or nothing (default "
       "full)",
       [](Config& c, const std::string& v) -> Status {
         if (v == "full")
           c.logAddresses = Config::LogAddresses::Full;
         else if (v == "truncated")
           c.logAddresses = Config::LogAddresses::Truncated;
         else if (v == "none")
           c.logAddresses = Config::LogAddresses::None;
         else
           return fail(format("invalid value %s for -log-addresses: want full, truncated or none", quote(v).c_str()));
         return {};
       }},
      {"metrics-listen", "PELMORA_SERVER_METRICS_LISTEN", "host:port",
       "serve /metrics (Prometheus text format) on this address of its own (default: no metrics)",
       [](Config& c, const std::string& v) -> Status {
         if (auto hp = splitHostPort(v); !hp) return fail(hp.error());
         c.metricsListen = v;
         return {};
       }},
  };
  return table;
}

}  // namespace

std::string usage() {
  std::string out =
      "Usage: pelmora-server [options]\n       pelmora-server [options] admin COMMAND ... (see admin --help)\n\nEach "
      "option can also be set by the environment variable named "
      "after it.\n\n";
  for (const auto& s : settings()) out += format("  -%s %s\n    \t%s (%s)\n", s.Flag, s.Arg, s.Help, s.Env);
  return out;
}

Result<std::string> pepperPath(const Config& cfg, const std::function<const char*(const char*)>& getenv) {
  constexpr const char* name = "pelmora-server.pepper";
  // Under systemd the unit's state folder (the first, when it names several).
  if (const char* state = getenv("STATE_DIRECTORY"); state && *state) {
    std::string folder = split(state, ':').front();
    return folder + (folder.ends_with('/') ? "" : "/") + name;
  }
  if (isPostgresAddress(cfg.database))
    return fail(
        "no folder for the key pepper: with a PostgreSQL database give -pepper-file (or run under systemd with "
        "StateDirectory=)");
  auto slash = cfg.database.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  return cfg.database.substr(0, slash + 1) + name;
}

Result<std::string> usedPepper(const Config& cfg, bool make) {
  std::string path = cfg.pepperFile;
  if (cfg.pepper.empty() && path.empty()) {
    auto where = pepperPath(cfg, [](const char* name) { return std::getenv(name); });
    if (!where) return fail(where.error());
    path = *where;
  }
  if (!cfg.pepper.empty() || make) return loadPepper(cfg.pepper, path, "");
  return readPepperFile(path);
}

Result<std::pair<std::string, int>> splitHostPort(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos)
    return fail(format("invalid listen address %s: want host:port", quote(listen).c_str()));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  auto port = parseNumber(listen.substr(colon + 1), 0, 65535, "the listen port");
  if (!port) return fail(port.error());
  return std::pair{host, static_cast<int>(*port)};
}

Result<Config> parseConfig(const std::vector<std::string>& args,
                           const std::function<const char*(const char*)>& getenv) {
  Config c;
  c.latest = PELMORA_CLIENT_VERSION;
  if (const char* v = getenv(kPepperEnv)) c.pepper = v;
  for (const auto& s : settings())
    if (const char* v = getenv(s.Env); v && *v)
      if (auto st = s.Set(c, v); !st) return fail(wrap(s.Env, st.error()));
  FlagSet flags("", FlagSet::Spelling::Loose, FlagSet::Words::Refuse);
  for (const auto& s : settings())
    flags.funcVar(s.Flag, s.Help, [&c, &s](const std::string& v) { return s.Set(c, v); });
  auto parsed = flags.parseArgs(args);
  if (!parsed) return fail(parsed.error());
  c.help = *parsed == FlagSet::Outcome::Help;
  if (c.tlsCert.empty() != c.tlsKey.empty()) return fail("-tls-cert and -tls-key go together");
  if (!c.privacyFile.empty()) {
    auto text = readPrivacyText(c.privacyFile);
    if (!text) return fail(wrap("-privacy-file " + c.privacyFile, text.error()));
    c.privacyText = std::move(*text);
  }
  // Port 0 picks a free port for each, so two of them never meet.
  if (!c.metricsListen.empty() && c.metricsListen == c.listen && !c.listen.ends_with(":0"))
    return fail("-metrics-listen must differ from -listen: the metrics are never on the public address");
  return c;
}

}  // namespace pelmora::server
