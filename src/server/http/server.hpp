// The service's HTTP transport: one event loop reads every connection without holding a
// thread, frames requests strictly, enforces the connection, size and time limits, and
// hands each complete request to a bounded pool of request workers through a Router.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/http/router.hpp"

namespace pelmora::server {

struct HTTPLimits {
  std::size_t maxBody = 1 << 20;
  std::size_t maxHeader = 64 << 10;  // request line and header fields together
  // From the first byte of a request to its last; a response must be written in as long.
  std::chrono::milliseconds requestTimeout{30000};
  // How long a connection may wait for the first byte of a request.
  std::chrono::milliseconds idleTimeout{10000};
  // After stop(): how long the requests in hand may take to finish.
  std::chrono::milliseconds stopTimeout{3500};
  // At the limit the connection silent longest is closed to make room.
  int maxConnections = 4096;
  // Connections counted per network: the address with its host bits cleared.
  int maxPerNetwork = 512;
  int v4Prefix = 24, v6Prefix = 64;
  int workers = 32;
  // Peers exempt from the per-network limit: trusted proxies carry many clients.
  std::vector<std::string> unlimitedPeers;
};

class HTTPServer {
 public:
  HTTPServer(const Router& router, HTTPLimits limits, std::FILE* log);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Loads the TLS certificate chain and key (PEM); without it the service speaks plain HTTP.
  Status useTLS(const std::string& certFile, const std::string& keyFile);
  // Binds and listens on host:port (port 0 picks a free one); the bound port.
  Result<int> bind(const std::string& host, int port);
  // Connections open now (from any thread).
  int64_t openConnections() const;
  // Which peers the bound socket can take.
  bool takesIPv4() const;
  bool takesIPv6() const;
  // Serves until stop(), then finishes the requests in hand within stopTimeout. False when
  // some were still being handled at that point.
  bool run();
  // Stops accepting and closes idle connections; safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::server
