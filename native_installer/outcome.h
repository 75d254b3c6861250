#pragma once
// The installer's failures are one human-readable text each, passed up unchanged and printed once by
// the entry point; there are no numeric codes inside the installer.
#include <expected>
#include <string>
#include <string_view>

namespace vuvo::installer {

template <class T>
using Outcome = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}

}  // namespace vuvo::installer
