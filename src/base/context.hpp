// Cancellation and deadlines shared by every long operation.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace pelmora {

// A Context is a cheap handle onto shared state. A child sees its parent's cancellation
// and deadline; cancelling a child leaves the parent alone.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh root context: never cancelled until cancel() is called.
  static Context background();

  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Cancels this context and every context derived from it. Safe from any thread.
  void cancel() const;

  // The error that ended this context (Canceled or DeadlineExceeded), or none.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  bool canceled() const;  // cancelled explicitly (not by a deadline)
  bool deadlinePassed() const;

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for d, waking early when the context ends. Returns true when the full
  // duration passed, false when the context ended first.
  bool waitFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace pelmora
