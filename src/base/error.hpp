// Errors as values: a text plus, where callers must tell causes apart, a kind that
// survives any number of wraps.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <utility>

namespace pelmora {

// The kind of an error, told apart by identity. The generic kinds are here; a layer
// declares its own beside the interface that returns them, as one constant:
//   inline constexpr ErrorKind kRateLimited{"rate limited"};
class ErrorKind {
 public:
  explicit constexpr ErrorKind(const char* name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  const char* name() const { return name_; }

  static const ErrorKind Plain;
  static const ErrorKind Canceled;          // the run's context was cancelled (Ctrl+C)
  static const ErrorKind DeadlineExceeded;  // a context's time limit passed

 private:
  const char* name_;
};
inline constexpr ErrorKind ErrorKind::Plain{"plain"};
inline constexpr ErrorKind ErrorKind::Canceled{"canceled"};
inline constexpr ErrorKind ErrorKind::DeadlineExceeded{"deadline exceeded"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, const ErrorKind& kind = ErrorKind::Plain) : text_(std::move(text)), kind_(&kind) {}

  const std::string& text() const { return text_; }
  const ErrorKind& kind() const { return *kind_; }
  bool is(const ErrorKind& k) const { return kind_ == &k; }

  // Details a layer attaches for its callers (the wait a service asked for, say), kept
  // through wraps; detail<T>() is none unless a T was attached.
  template <class T>
  Error& attach(T detail) {
    detail_ = std::move(detail);
    return *this;
  }
  template <class T>
  const T* detail() const {
    return std::any_cast<T>(&detail_);
  }

 private:
  friend Error wrap(std::string_view, Error);
  std::string text_;
  const ErrorKind* kind_ = &ErrorKind::Plain;
  std::any detail_;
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

inline std::unexpected<Error> fail(std::string text, const ErrorKind& kind = ErrorKind::Plain) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace pelmora
