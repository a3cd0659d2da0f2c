// Error values: a message and an optional wrapped cause. Every fallible
// operation returns Result<T> (or Status) instead of throwing.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tessarock {

class Error final {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps `cause`: the message becomes prefix + cause's message, and the cause
  // stays reachable through cause().
  static Error wrap(std::string prefix, Error cause) {
    Error e(prefix + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace tessarock

// Hands a failure up unchanged: TRY(status_expr) for Status results.
#define TESSAROCK_CONCAT_(a, b) a##b
#define TESSAROCK_CONCAT(a, b) TESSAROCK_CONCAT_(a, b)
#define TRY(expr)                                                                      \
  do {                                                                                 \
    auto TESSAROCK_CONCAT(try_r_, __LINE__) = (expr);                                  \
    if (!TESSAROCK_CONCAT(try_r_, __LINE__))                                           \
      return ::std::unexpected(std::move(TESSAROCK_CONCAT(try_r_, __LINE__)).error()); \
  } while (0)
