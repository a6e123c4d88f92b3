// A results service on 127.0.0.1 for the submission tests: each test installs the
// answers it needs and reads back the requests that arrived.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_files.hpp"

namespace pelmora::testing {

// The test servers live on the loopback interface: a proxy configured on the machine
// must not stand in between.
inline const bool kLoopbackBypassesProxies = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  return true;
}();

struct SeenRequest {
  std::string method, path, body;
  httplib::Headers headers;

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class LocalServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS with the given certificate and key files.
  LocalServer() : server_(std::make_unique<httplib::Server>()) { start(); }
  LocalServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    start();
  }
  ~LocalServer() {
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  // Answers every method on every path with handler.
  void answer(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // A fixed answer.
  void answer(int status, std::string body, httplib::Headers headers = {}) {
    answer([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    });
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int count() const { return static_cast<int>(requests().size()); }

  // Blocks a handler until release() or the server's end; for answers that never come.
  void hold() {
    std::unique_lock lock(holdMu_);
    holdCv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(holdMu_);
    released_ = true;
    holdCv_.notify_all();
  }
  // Waits until at least n requests arrived.
  void waitForRequests(int n) const {
    while (count() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

 private:
  void start() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.body, req.headers});
        h = handler_;
      }
      if (h)
        h(req, res);
      else
        res.status = 500;
    };
    server_->Get(".*", route);
    server_->Post(".*", route);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool released_ = false;
};

// A listening TCP socket on 127.0.0.1 with a port of the kernel's choice.
inline int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Reads one HTTP request from c: the headers, then as many body bytes as announced.
inline std::string readRequest(int c) {
  std::string in;
  char buf[4096];
  size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    auto end = in.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      size_t body = 0;
      auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
      need = end + 4 + body;
    }
  }
  return in;
}

inline bool writeAll(int c, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(c, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Accepts connections on 127.0.0.1 one at a time on a thread of its own and hands each
// to handle, which may run until stopping(); the connection is closed after it.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int)> handle) : handle_(std::move(handle)) {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stop_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle_(c);
      ::close(c);
    }
  }
  std::function<void(int)> handle_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers every connection with the same bytes, written as they are: for status lines
// that a ready-made server would not write.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {}
  std::string url() const { return listener_.url(); }

 private:
  std::string reply_;
  LoopbackListener listener_{[this](int c) {
    readRequest(c);
    writeAll(c, reply_);
  }};
};

// An HTTPS proxy on 127.0.0.1: it takes CONNECT requests one at a time and either
// answers each with the given refusal (status line, headers and body, as written) or,
// with no refusal, answers "200 Connection established" and relays the bytes between the
// client and the requested address on 127.0.0.1.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string refusal = "") : refusal_(std::move(refusal)) {}

  std::string url() const { return listener_.url(); }
  // The request lines of the CONNECT requests that arrived.
  std::vector<std::string> connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }

 private:
  void handle(int c) {
    std::string request = readRequest(c);
    std::string line = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      connects_.push_back(line);
    }
    if (!refusal_.empty())
      writeAll(c, refusal_);
    else
      tunnel(c, line);
  }

  // "CONNECT 127.0.0.1:PORT HTTP/1.1": connects there and relays until either side ends.
  void tunnel(int c, const std::string& line) {
    auto colon = line.rfind(':');
    auto space = line.rfind(' ');
    if (!line.starts_with("CONNECT 127.0.0.1:") || colon == std::string::npos || space < colon) {
      writeAll(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(colon + 1, space - colon - 1))));
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      writeAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      if (target >= 0) ::close(target);
      return;
    }
    writeAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    char buf[16384];
    while (!listener_.stopping()) {
      pollfd p[2] = {{c, POLLIN, 0}, {target, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      bool done = false;
      for (int k = 0; k < 2 && !done; ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[k].fd, buf, sizeof buf);
        done = n <= 0 || !writeAll(p[1 - k].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (done) break;
    }
    ::close(target);
  }

  std::string refusal_;
  mutable std::mutex mu_;
  std::vector<std::string> connects_;
  LoopbackListener listener_{[this](int c) { handle(c); }};  // last: stopped first
};

// Sets the HTTPS proxy of this process for as long as it lives, with no exceptions for
// the loopback address; the previous settings come back when it goes.
class ScopedHTTPSProxy {
 public:
  explicit ScopedHTTPSProxy(const std::string& proxy) {
    for (const char* name : kNames) {
      const char* v = ::getenv(name);
      saved_.emplace_back(v != nullptr, v ? v : "");
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~ScopedHTTPSProxy() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i].first)
        ::setenv(kNames[i], saved_[i].second.c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }
  ScopedHTTPSProxy(const ScopedHTTPSProxy&) = delete;
  ScopedHTTPSProxy& operator=(const ScopedHTTPSProxy&) = delete;

 private:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "no_proxy",
                                           "NO_PROXY",    "all_proxy",   "ALL_PROXY"};
  std::vector<std::pair<bool, std::string>> saved_;
};

// A self-signed certificate for 127.0.0.1, made with the openssl command in dir.
// Returns false when it could not be made.
inline bool makeSelfSigned(const std::filesystem::path& dir, std::string& cert, std::string& key) {
  cert = (dir / "cert.pem").string();
  key = (dir / "key.pem").string();
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && std::filesystem::exists(cert) && std::filesystem::exists(key);
}

// A private certificate authority in dir and a certificate for 127.0.0.1 signed by it,
// made with the openssl command: ca.pem (the authority's certificate, also in the folder
// cas/ under its hashed name, as a certificate folder holds it), cert.pem and key.pem.
// Returns false when they could not be made.
inline bool makePrivateCA(const std::filesystem::path& dir, std::string& ca, std::string& cert, std::string& key) {
  namespace fs = std::filesystem;
  ca = (dir / "ca.pem").string();
  cert = (dir / "cert.pem").string();
  key = (dir / "key.pem").string();
  const fs::path cas = dir / "cas";
  fs::create_directories(cas);
  const std::string d = "'" + dir.string() + "/";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd = "{ printf 'subjectAltName=IP:127.0.0.1\\n' > " + d + "ext.cnf' && " + "openssl req -x509" +
                          ec + " -days 1 -subj '/CN=pelmora test authority' " +
                          "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign " +
                          "-keyout " + d + "ca.key' -out '" + ca + "' && openssl req" + ec +
                          " -subj /CN=127.0.0.1 -keyout '" + key + "' -out " + d +
                          "req.csr' && openssl x509 -req -in " + d + "req.csr' -CA '" + ca + "' -CAkey " + d +
                          "ca.key' -CAcreateserial -days 1 -extfile " + d + "ext.cnf' -out '" + cert + "' && cp '" +
                          ca + "' '" + cas.string() + "/' && openssl rehash '" + cas.string() + "'; } >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && fs::exists(cert) && fs::exists(key);
}

}  // namespace pelmora::testing
