#include "server/ratelimit.hpp"

#include <algorithm>

namespace pelmora::server {

RateLimiter::Slot RateLimiter::acquire(std::string_view address, Clock::time_point now) {
  Slot s;
  s.network = networkOf(address, v4_, v6_);
  if (interval_ <= Clock::duration::zero()) {
    s.granted = true;
    return s;
  }
  if (shared_) {
    auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(interval_);
    auto taken = shared_->take(s.network, interval);
    if (!taken) {
      s.failure = taken.error();
      return s;
    }
    s.granted = taken->granted;
    if (s.granted) {
      s.sharedStamp = taken->stamp;
      s.sharedPrevious = taken->previous;
    } else {
      s.retryAfter = std::clamp(std::chrono::ceil<std::chrono::seconds>(taken->retryAfter), std::chrono::seconds(1),
                                std::chrono::ceil<std::chrono::seconds>(interval_));
    }
    return s;
  }
  std::lock_guard lock(mu_);
  // Forget networks whose interval has passed, at most once an interval, so the table
  // holds only the networks of the last interval.
  if (now - lastSweep_ >= interval_) {
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= interval_; });
    lastSweep_ = now;
  }
  auto it = last_.find(s.network);
  if (it != last_.end() && now - it->second < interval_) {
    auto left = interval_ - (now - it->second);
    s.retryAfter = std::chrono::ceil<std::chrono::seconds>(left);
    if (s.retryAfter < std::chrono::seconds(1)) s.retryAfter = std::chrono::seconds(1);
    return s;
  }
  if (it != last_.end()) s.previous = it->second;
  last_[s.network] = now;
  s.granted = true;
  return s;
}

void RateLimiter::release(const Slot& slot) {
  if (!slot.granted || interval_ <= Clock::duration::zero()) return;
  if (slot.sharedStamp) {
    // Failing to give the slot back only makes the network wait a little longer.
    (void)shared_->giveBack(slot.network, *slot.sharedStamp, slot.sharedPrevious);
    return;
  }
  std::lock_guard lock(mu_);
  if (slot.previous)
    last_[slot.network] = *slot.previous;
  else
    last_.erase(slot.network);
}

std::chrono::seconds AttemptLimiter::wait(const std::string& network, Clock::time_point now) {
  using namespace std::chrono;
  seconds own(0);
  {
    std::lock_guard lock(mu_);
    auto it = counts_.find(network);
    if (it != counts_.end() && now - it->second.since < window_ && it->second.failures >= limit_)
      own = std::max(seconds(1), ceil<seconds>(window_ - (now - it->second.since)));
  }
  if (shared_ && own == seconds(0))
    if (auto w = shared_->attemptWait(network, limit_, duration_cast<milliseconds>(window_)); w && w->count() > 0)
      return std::max(seconds(1), ceil<seconds>(*w));
  return own;
}

void AttemptLimiter::failed(const std::string& network, Clock::time_point now) {
  // A count the shared place missed only lets the network try a little more often.
  if (shared_) (void)shared_->attemptFailed(network, std::chrono::duration_cast<std::chrono::milliseconds>(window_));
  std::lock_guard lock(mu_);
  // Forget finished windows at most once a window, so the table holds only the networks
  // that failed within the last one.
  if (now - lastSweep_ >= window_) {
    std::erase_if(counts_, [&](const auto& e) { return now - e.second.since >= window_; });
    lastSweep_ = now;
  }
  auto& c = counts_[network];
  if (c.failures == 0 || now - c.since >= window_) c = Count{now, 0};
  ++c.failures;
}

}  // namespace pelmora::server
