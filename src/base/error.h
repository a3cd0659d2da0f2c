// Error values: a message and an optional wrapped cause. Every fallible
// operation returns Result<T> (or Status) instead of throwing.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessarock {

// What a caller may need to tell apart beyond the message.
enum class ErrorKind {
  kOther,
  // The request surely never reached the peer (refused, unresolved, connect
  // time-out, reset before anything was sent): sending it again is safe.
  kNotSent,
  // Abandoned because the caller asked for it (a stop request).
  kCancelled,
};

// The error of a task that a stop cut short (or that a stop handed back
// before it ran): the site hands the task to another worker.
inline constexpr std::string_view kStoppedError = "worker stopped before the task finished";

class Error final {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // Wraps `cause`: the message becomes prefix + cause's message, and the cause
  // stays reachable through cause().
  static Error wrap(const std::string& prefix, Error cause) {
    Error e(prefix + cause.message_, cause.kind_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  // The kind; a wrapped error has its cause's.
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

// The failure side of a Result, as std::unexpected is for std::expected.
class Failure final {
 public:
  explicit Failure(Error error) : error_(std::move(error)) {}
  Error&& error() && { return std::move(error_); }
  const Error& error() const& { return error_; }

 private:
  Error error_;
};

inline Failure fail(std::string message) { return Failure(Error(std::move(message))); }
inline Failure fail(Error error) { return Failure(std::move(error)); }

// Thrown by value() on a failed Result: a programming error, like
// std::bad_expected_access.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A value or the Error that stopped it, like std::expected<T, Error> with the
// same member names. Our own, because clang 14 (fuzzing, clang-tidy) cannot
// compile libstdc++'s <expected>.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = Error;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> && std::is_constructible_v<T, U>)
      // Implicit, as std::expected's; the requires clause above keeps Result,
      // Failure and Error away from it, which clang-tidy 14 cannot see.
      // NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
      Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Implicit, as std::unexpected converts to std::expected.
  Result(Failure failure)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(failure).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check(), std::get<0>(state_); }
  const T& value() const& { return check(), std::get<0>(state_); }
  T&& value() && { return check(), std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  T value_or(U&& other) && {
    return has_value() ? std::get<0>(std::move(state_)) : static_cast<T>(std::forward<U>(other));
  }

  Error& error() & { return std::get<1>(state_); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  void check() const {
    if (!has_value()) throw BadResultAccess(std::get<1>(state_).message());
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;

  Result() = default;
  // Implicit, as std::unexpected converts to std::expected.
  Result(Failure failure)  // NOLINT(google-explicit-constructor)
      : error_(std::move(failure).error()) {}

  bool has_value() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (error_) throw BadResultAccess(error_->message());
  }

  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace tessarock

// Hands a failure up unchanged: TRY(status_expr) for Status results.
#define TESSAROCK_CONCAT_(a, b) a##b
#define TESSAROCK_CONCAT(a, b) TESSAROCK_CONCAT_(a, b)
#define TRY(expr)                                                                      \
  do {                                                                                 \
    auto TESSAROCK_CONCAT(try_r_, __LINE__) = (expr);                                  \
    if (!TESSAROCK_CONCAT(try_r_, __LINE__))                                           \
      return ::tessarock::fail(std::move(TESSAROCK_CONCAT(try_r_, __LINE__)).error()); \
  } while (0)
