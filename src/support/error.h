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

}  // namespace vuvo
