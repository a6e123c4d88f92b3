// One accepted run per network per interval. A network is the address with its host
// bits cleared: by default an IPv4 /24 or an IPv6 /64 (one home or office line).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelmora::server {

// The network of a peer address ("192.0.2.7" -> "192.0.2.0/24"); an IPv4 address mapped
// into IPv6 counts as IPv4. Empty when the text is not an address.
std::string networkOf(std::string_view address, int v4Prefix, int v6Prefix);

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // interval zero lifts the limit.
  RateLimiter(Clock::duration interval, int v4Prefix, int v6Prefix)
      : interval_(interval), v4_(v4Prefix), v6_(v6Prefix) {}

  struct Slot {
    bool granted = false;
    std::chrono::seconds retryAfter{0};  // when refused: whole seconds until the next slot
    std::string network;
    std::optional<Clock::time_point> previous;  // what release() puts back
  };

  // Takes the network's slot for a run about to be checked and stored.
  Slot acquire(std::string_view address, Clock::time_point now);
  // Gives a slot back when its run was refused or not stored.
  void release(const Slot& slot);

 private:
  Clock::duration interval_;
  int v4_, v6_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;
  Clock::time_point lastSweep_{};
};

}  // namespace pelmora::server
