#include "base/context.hpp"

#include <condition_variable>
#include <mutex>

namespace pelmora {

namespace {
// One wake-up channel for every waiter: cancellations are rare, so waking all waiters
// to re-check their own state costs nothing worth a per-context channel.
std::mutex wakeMu;
std::condition_variable wakeCv;
}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  return Context(s);
}

Context Context::withDeadline(Clock::time_point t) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = t;
  return Context(s);
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const {
  s_->cancelled.store(true);
  std::lock_guard lock(wakeMu);
  wakeCv.notify_all();
}

bool Context::canceled() const {
  for (auto* s = s_.get(); s; s = s->parent.get())
    if (s->cancelled.load()) return true;
  return false;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> d;
  for (auto* s = s_.get(); s; s = s->parent.get())
    if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
  return d;
}

bool Context::deadlinePassed() const {
  auto d = deadline();
  return d && Clock::now() >= *d;
}

std::optional<Error> Context::err() const {
  if (canceled()) return canceledError();
  if (deadlinePassed()) return deadlineError();
  return std::nullopt;
}

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  auto dl = deadline();
  std::unique_lock lock(wakeMu);
  for (;;) {
    if (canceled()) return false;
    auto now = Clock::now();
    if (dl && now >= *dl) return false;
    if (now >= until) return true;
    auto wake = until;
    if (dl && *dl < wake) wake = *dl;
    wakeCv.wait_until(lock, wake);
  }
}

}  // namespace pelmora
