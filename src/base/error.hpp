// Errors as values: a text plus, where callers must tell causes apart, a kind that
// survives any number of wraps.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <utility>

namespace pelmora {

enum class ErrorKind {
  Plain,
  Canceled,           // the run's context was cancelled (Ctrl+C)
  DeadlineExceeded,   // a context's time limit passed
  VulkanUnavailable,  // the Vulkan loader or a usable instance is missing
  RateLimited,        // the results service asked us to wait
  DeviceHung,         // a graphics device never finished a run; its objects are still in use
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Plain) : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // For RateLimited: how long the service asked us to wait (zero when it did not say)
  // and the service's own message.
  std::chrono::milliseconds retryAfter{0};
  std::string serviceMessage;

 private:
  friend Error wrap(std::string_view, Error);
  std::string text_;
  ErrorKind kind_ = ErrorKind::Plain;
};

// wrap("uncached read", err) reads "uncached read: <cause>" and keeps the cause's kind
// and details.
inline Error wrap(std::string_view prefix, Error cause) {
  cause.text_ = std::string(prefix) + ": " + cause.text_;
  return cause;
}

inline Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }
inline Error deadlineError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Plain) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace pelmora
