// Errors as values: one message text plus a kind for the few cases callers
// must tell apart (cancellation, deadline, not found).
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace larkspur::base {

enum class ErrorKind {
  kGeneric,
  kCanceled,  // "context canceled"
  kDeadline,  // "context deadline exceeded"
  kNotFound,
  kExists,
};

// The error record of a call to the cloud service (the api package's Err):
// an upper-case code the interface translates, a message, the HTTP status
// and the service's own envelope code (0 when absent).
struct CloudErr {
  std::string Code;
  std::string Message;
  int HTTP = 0;
  int64_t API = 0;

  // The error text: the code alone.
  const std::string& Error() const { return Code; }
  // "CODE: message", or the code alone when the message is empty.
  std::string Detail() const { return Message.empty() ? Code : Code + ": " + Message; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}
  // A cloud error; its text is the bare code.
  explicit Error(CloudErr cloud)
      : message_(cloud.Code), cloud_(std::make_shared<const CloudErr>(std::move(cloud))) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool canceled() const { return kind_ == ErrorKind::kCanceled; }
  bool deadline() const { return kind_ == ErrorKind::kDeadline; }
  bool not_found() const { return kind_ == ErrorKind::kNotFound; }
  // The cloud error this error is or wraps, or nullptr.
  const CloudErr* cloud() const { return cloud_.get(); }

 private:
  friend Error Wrap(std::string_view context, const Error& inner);

  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const CloudErr> cloud_;
};

Error Canceled();
Error DeadlineExceeded();

// Formats a message with fmt, e.g. Errorf("plan {}: invalid", id).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: inner text", keeping the inner error's kind and cloud error.
Error Wrap(std::string_view context, const Error& inner);

// An error from errno in the platform's words: "op path: strerror".
// ENOENT yields ErrorKind::kNotFound and EEXIST ErrorKind::kExists.
Error ErrnoError(std::string_view op, std::string_view path, int err = errno);

// Result<T> holds a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace larkspur::base

// Returns the error of a Status/Result expression from the enclosing function.
#define LARKSPUR_RETURN_IF_ERROR(expr)                  \
  do {                                                  \
    auto larkspur_status_ = (expr);                     \
    if (!larkspur_status_.ok()) {                       \
      return larkspur_status_.error();                  \
    }                                                   \
  } while (false)
