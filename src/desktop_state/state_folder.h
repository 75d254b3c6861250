#pragma once
// What the desktop program's state files need of the application: the file layer, where the
// per-user data folder is, and the random source that mints a new installation identifier. The shell builds
// one at start-up; tests build one over a temporary folder and, where a step must fail, a fault-injecting
// file layer.
#include <filesystem>
#include <string_view>

#include "platform/random.h"
#include "platform/state_files.h"
#include "support/error.h"

namespace vuvo::desktop {

// Every failure of the state files reaches the window as this one code.
inline constexpr std::string_view kStorage = "storage";

struct StateFolder {
  platform::StateFiles& files;
  platform::AppDataFolder folder;
  platform::Random& random;
};

// <data folder>/<name>; "storage" when the folder cannot be resolved.
Result<std::filesystem::path> state_file_path(const StateFolder& state, std::string_view name);

// The error of a failed step under the one code, its cause kept in the message.
inline std::unexpected<Error> storage_error(const Error& cause) {
  return fail(std::string(kStorage), cause.code + (cause.message.empty() ? "" : ": " + cause.message));
}

}  // namespace vuvo::desktop
