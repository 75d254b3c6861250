#pragma once
// Failures are values: every fallible operation returns Result<T>, whose error carries a snake_case
// code that callers map (never the message text).
#include <expected>
#include <string>
#include <utility>

namespace vuvo {

struct Error {
  std::string code;     // snake_case, travels unchanged to the reply
  std::string message;  // for humans and tests only; never carries a secret

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string code, std::string message = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(message)});
}

inline Result<void> ok() { return {}; }

// For record readers: hands a failed step's error to the caller; the destination is assigned only on
// success, so a record half filled when a later field fails is simply destroyed (its SecretText
// members wipe themselves).
#define VUVO_READ_INTO(dest, expr)                               \
  do {                                                           \
    auto vuvo_read_ = (expr);                                    \
    if (!vuvo_read_) return std::unexpected(vuvo_read_.error()); \
    (dest) = std::move(*vuvo_read_);                             \
  } while (0)

}  // namespace vuvo
