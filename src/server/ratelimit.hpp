// One accepted run per network per interval. A network is the address with its host
// bits cleared: by default an IPv4 /24 or an IPv6 /64 (one home or office line).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "server/http/addresses.hpp"

namespace pelmora::server {

// Slots kept where several processes see them (the database), under that place's clock
// in milliseconds.
class SharedSlots {
 public:
  virtual ~SharedSlots() = default;
  struct Taken {
    bool granted = false;
    std::chrono::milliseconds retryAfter{0};  // when refused
    int64_t stamp = 0;                        // when granted: the time now kept for the network
    std::optional<int64_t> previous;          // when granted: the time it replaced
  };
  // Takes the network's slot when its last one is at least interval old, in one step.
  virtual Result<Taken> take(const std::string& network, std::chrono::milliseconds interval) = 0;
  // Puts previous back (or removes the network) unless another slot was taken since.
  virtual Status giveBack(const std::string& network, int64_t stamp, std::optional<int64_t> previous) = 0;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // interval zero lifts the limit. With shared, the slots are kept there instead of in
  // this process's memory, so that every process on one database counts alike.
  RateLimiter(Clock::duration interval, int v4Prefix, int v6Prefix, SharedSlots* shared = nullptr)
      : interval_(interval), v4_(v4Prefix), v6_(v6Prefix), shared_(shared) {}

  struct Slot {
    bool granted = false;
    std::chrono::seconds retryAfter{0};  // when refused: whole seconds until the next slot
    std::string network;
    std::optional<Clock::time_point> previous;  // what release() puts back
    std::optional<int64_t> sharedStamp, sharedPrevious;
    std::optional<Error> failure;  // the shared place could not be asked: neither granted nor refused
  };

  // Takes the network's slot for a run about to be checked and stored.
  Slot acquire(std::string_view address, Clock::time_point now);
  // Gives a slot back when its run was refused or not stored.
  void release(const Slot& slot);

 private:
  Clock::duration interval_;
  int v4_, v6_;
  SharedSlots* shared_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> last_;
  Clock::time_point lastSweep_{};
};

}  // namespace pelmora::server

namespace pelmora::server {

// Failure counts kept where several processes see them (the database).
class SharedAttempts {
 public:
  virtual ~SharedAttempts() = default;
  // How long the network must still wait: zero unless it failed limit times within the
  // window that began with its first failure.
  virtual Result<std::chrono::milliseconds> attemptWait(const std::string& network, int limit,
                                                        std::chrono::milliseconds window) = 0;
  virtual Status attemptFailed(const std::string& network, std::chrono::milliseconds window) = 0;
};

// Failed attempts per network within a window (wrong account keys): once a network has
// failed limit times, it is refused until its window, which began with its first failure,
// has passed. With shared, the processes sharing it count together; this process's own
// count still holds when the shared place cannot be asked.
class AttemptLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  AttemptLimiter(int limit, Clock::duration window, SharedAttempts* shared = nullptr)
      : limit_(limit), window_(window), shared_(shared) {}

  // Zero when the network may try; else whole seconds until it may.
  std::chrono::seconds wait(const std::string& network, Clock::time_point now);
  void failed(const std::string& network, Clock::time_point now);

 private:
  struct Count {
    Clock::time_point since;
    int failures = 0;
  };
  int limit_;
  Clock::duration window_;
  SharedAttempts* shared_;
  std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
  Clock::time_point lastSweep_{};
};

}  // namespace pelmora::server
