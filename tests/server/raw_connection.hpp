// A raw TCP connection to the service from a chosen loopback address, for the tests that
// send what no HTTP client library would: broken framing, floods, silence.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "test_files.hpp"

namespace pelmora::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A health request after which the service closes the connection.
inline const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

class RawConn {
 public:
  explicit RawConn(int port, const char* from = "127.0.0.1") {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  }

  bool ok() const { return ok_; }
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or the time is up; closed() tells which.
  std::string receive(milliseconds within) {
    std::string got;
    auto end = Clock::now() + within;
    while (Clock::now() < end && !closed_) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (!wait(POLLIN, static_cast<int>(std::max<long long>(left, 1)))) continue;
      readSome(got);
    }
    return got;
  }
  // Sends head, then filler again and again until total bytes of it are sent or the
  // service answers or closes; reading all the while, so that an early answer is never
  // lost to a reset. Returns what arrived within the given time after the last byte.
  std::string flood(std::string_view head, std::string_view filler, std::size_t total, milliseconds after) {
    std::string got;
    if (!send(head)) return got;
    std::size_t sent = 0, at = 0;
    while (sent < total && got.empty() && !closed_) {
      pollfd p{fd_.get(), POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        readSome(got);
        continue;
      }
      ssize_t n = ::send(fd_.get(), filler.data() + at, filler.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        break;
      }
      sent += static_cast<std::size_t>(n);
      at = (at + static_cast<std::size_t>(n)) % filler.size();
    }
    return got + receive(after);
  }
  bool closed() const { return closed_; }

 private:
  bool wait(short events, int ms) {
    pollfd p{fd_.get(), events, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void readSome(std::string& got) {
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      closed_ = true;
    }
  }

  Fd fd_;
  bool ok_ = false;
  bool closed_ = false;
};

// The status codes of the answers in a byte stream, in order.
inline std::vector<int> statusesOf(const std::string& wire) {
  std::vector<int> out;
  std::regex re(R"(HTTP/1\.1 (\d{3}) )");
  for (auto it = std::sregex_iterator(wire.begin(), wire.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// The resident memory of a process in KiB, -1 when it cannot be read.
inline long residentKiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto p = status.find("VmRSS:");
  return p == std::string::npos ? -1 : std::stol(status.substr(p + 6));
}

}  // namespace pelmora::testing
