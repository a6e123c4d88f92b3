// The service's settings: flags first, then environment variables, then defaults.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pelmora::server {

// Twice the processors, at most 32: pages wait for the database about as long as they
// compute.
int defaultDbConnections();

struct Config {
  std::string listen = "127.0.0.1:8080";       // host:port; port 0 picks a free one
  std::string database = "pelmora-server.db";  // a SQLite file, or a postgres:// address
  std::chrono::seconds rateInterval{60};       // one accepted run per network per interval; 0 lifts it
  int v4Prefix = 24;
  int v6Prefix = 64;
  std::string baseURL;  // public address of the service; defaults to the listen address
  std::string tlsCert, tlsKey;
  std::string latest;                          // newest client version announced to clients
  std::vector<std::string> trustedProxies;     // peers whose X-Forwarded-For is believed
  int threads = 32;                            // requests handled at once; connections hold no worker
  int maxConnections = 4096;                   // open connections at once
  int maxConnectionsPerAddress = 512;          // from one network (trusted proxies are exempt)
  std::chrono::seconds requestTimeout{30};     // for a whole request, headers and body together
  int dbConnections = defaultDbConnections();  // pooled database connections
  // The pepper account keys are hashed with: the value of PELMORA_SERVER_PEPPER (the
  // environment only, so that it never shows in a process list), else the -pepper-file,
  // else a file made in the state folder on first start (pepperPath).
  std::string pepper;
  std::string pepperFile;
  // The operator's own text for /privacy (plain text, paragraphs split by blank lines),
  // read from privacyFile at start; empty: the built-in account of what is kept.
  std::string privacyFile, privacyText;
  // Runs older than this many days are deleted (0 keeps them for ever).
  int retentionDays = 0;
  // What the access log keeps of a client's address.
  enum class LogAddresses { Full, Truncated, None };
  LogAddresses logAddresses = LogAddresses::Full;
  // host:port of the metrics page (empty: none); never the public address.
  std::string metricsListen;
  bool help = false;
};

// The environment variable that may hold the key pepper itself.
inline constexpr const char* kPepperEnv = "PELMORA_SERVER_PEPPER";

// Where the key pepper is kept when no file is named: in the state folder systemd gives
// the unit ($STATE_DIRECTORY), else next to a SQLite file; with PostgreSQL and no state
// folder there is no such place, and the error asks for -pepper-file.
Result<std::string> pepperPath(const Config& cfg, const std::function<const char*(const char*)>& getenv);

// The pepper the settings name: PELMORA_SERVER_PEPPER, else the -pepper-file, else the
// file at pepperPath. A missing file is made when make is set (the service), never
// otherwise (a restore checks a database against the pepper that exists).
Result<std::string> usedPepper(const Config& cfg, bool make);

// The flag table as the usage text shows it.
std::string usage();

// Parses argv (without the program name) over the environment read through getenv.
// Errors are usage errors, such as "flag provided but not defined: -x".
Result<Config> parseConfig(const std::vector<std::string>& args, const std::function<const char*(const char*)>& getenv);

// Splits "host:port", "[v6]:port" or ":port" (all interfaces).
Result<std::pair<std::string, int>> splitHostPort(const std::string& listen);

}  // namespace pelmora::server
