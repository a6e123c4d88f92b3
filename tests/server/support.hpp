// Real parts for the service tests: the built pelmora-server as a child process, a
// throw-away PostgreSQL cluster, temporary folders and small HTTP helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "test_files.hpp"

extern char** environ;

namespace pelmora::testing {

// A file of tests/server/data (tests/fixtures holds only machines).
inline std::string fixture(const std::string& name) {
  return readFile(std::string(PELMORA_FIXTURES) + "/../server/data/" + name);
}

// The built pelmora-server, listening on a free port of 127.0.0.1, working in dir (where
// its key pepper is kept when its runs are in PostgreSQL).
class ServerProcess {
 public:
  ServerProcess(const std::string& dir, const std::string& db, std::vector<std::string> extra = {})
      : log_(dir + "/server.log") {
    std::vector<std::string> argv = {PELMORA_SERVER_BINARY, "-listen", "127.0.0.1:0", "-db", db};
    // With PostgreSQL the pepper has no folder of its own: the test's folder.
    if (db.starts_with("postgres") && std::find(extra.begin(), extra.end(), "-pepper-file") == extra.end())
      argv.insert(argv.end(), {"-pepper-file", dir + "/pelmora-server.pepper"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, dir + "/server.out", log_, Child::Setup{.cwd = dir});
    std::regex listening(R"re("msg":"listening","address":"(http[s]?://[^"]*:(\d+))")re");
    for (int i = 0; i < 600 && child_->running(); ++i) {
      std::smatch m;
      std::string text = readFile(log_);
      if (std::regex_search(text, m, listening)) {
        url_ = m[1];
        port_ = std::stoi(m[2]);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool up() const { return port_ > 0; }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string log() const { return readFile(log_); }
  // The log once it holds text (it is written by a thread of its own), or after 5 s.
  std::string logWith(const std::string& text) const {
    std::string got = log();
    for (int i = 0; i < 250 && got.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = log();
    }
    return got;
  }
  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int stop() { return exitCode(child_->wait(SIGTERM)); }
  Child& child() { return *child_; }

 private:
  std::string log_, url_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// A PostgreSQL cluster in a temporary folder (scripts/pg-cluster.sh); address() is empty
// and why() says why when it could not start.
class PgCluster {
 public:
  PgCluster() {
    dir_ = tmp_.path() + "/pg";
    std::string out = tmp_ / "address";
    std::string cmd =
        std::string(PELMORA_SCRIPTS) + "/pg-cluster.sh start " + dir_ + " >" + out + " 2>" + (tmp_ / "why");
    int rc = std::system(cmd.c_str());
    if (rc == 0) {
      address_ = readFile(out);
      while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
    } else {
      why_ = readFile(tmp_ / "why");
    }
  }
  ~PgCluster() {
    std::string cmd = std::string(PELMORA_SCRIPTS) + "/pg-cluster.sh stop " + dir_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      // Nothing more to do in a destructor: the folder goes with the temporary folder.
    }
  }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  const std::string& address() const { return address_; }
  const std::string& why() const { return why_; }
  // Stops the server keeping its data (an outage), and starts it again.
  bool halt() { return run("halt"); }
  bool resume() { return run("resume"); }

 private:
  bool run(const std::string& what) {
    std::string cmd = std::string(PELMORA_SCRIPTS) + "/pg-cluster.sh " + what + " " + dir_ + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  TempDir tmp_;
  std::string dir_, address_, why_;
};

// A test of fn(address) on SQLite (a file in a temporary folder) and one on a throw-away
// PostgreSQL cluster (skipped where PostgreSQL cannot start).
#define PELMORA_ON_BOTH_ENGINES(suite, name, fn)                                               \
  TEST(suite, name##SQLite) {                                                                  \
    ::pelmora::testing::TempDir dir;                                                           \
    fn(dir / "runs.db");                                                                       \
  }                                                                                            \
  TEST(suite, name##PostgreSQL) {                                                              \
    ::pelmora::testing::PgCluster pg;                                                          \
    if (pg.address().empty()) GTEST_SKIP() << "PostgreSQL could not start here: " << pg.why(); \
    fn(pg.address());                                                                          \
  }

inline httplib::Result postRun(const std::string& url, const std::string& body, const std::string& key = "") {
  httplib::Client c(url);
  c.set_read_timeout(30, 0);
  httplib::Headers h;
  if (!key.empty()) h.emplace("X-Pelmora-Key", key);
  return c.Post("/api/v1/runs", h, body, "application/json");
}

inline httplib::Result get(const std::string& url, const std::string& path) {
  httplib::Client c(url);
  c.set_read_timeout(30, 0);
  return c.Get(path);
}

// The first group of the first match of pattern in text, or "".
inline std::string firstGroup(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// The text of a JSON string member ("key":"value") in a small answer body.
inline std::string jsonMember(const std::string& body, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(body, m, re) ? m[1].str() : "";
}

inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

}  // namespace pelmora::testing
