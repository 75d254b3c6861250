#pragma once
// The desktop program's own state files: the per-user application data folder and the few file
// operations its small JSON files need. An interface, so tests can make any single step fail (tests
// run as root, where permissions cannot make a write fail).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vuvo::platform {

// The identifier that names the desktop program's per-user data folder.
inline constexpr std::string_view kApplicationIdentifier = "com.velmirat.rozivir.windows.phase1";

// Where the per-user application data folder is: $XDG_DATA_HOME/<identifier> (an absolute
// XDG_DATA_HOME only, as the base-directory rules say), else $HOME/.local/share/<identifier>. A fixed
// folder stands in for tests and demo roots.
class AppDataFolder {
 public:
  static AppDataFolder for_user(std::string identifier = std::string(kApplicationIdentifier));
  static AppDataFolder at(std::filesystem::path folder);

  // Error "not_found" when neither variable names an absolute folder. Read at every call, so the
  // answer follows the environment the program runs in.
  Result<std::filesystem::path> resolve() const;

 private:
  std::string identifier_;
  std::filesystem::path fixed_;
};

// An open file being written; dropped without close() it is closed anyway (its content then is
// whatever reached it).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` (error "io_error").
  virtual Result<void> write(std::string_view data) = 0;
  // Forces what was written to the disk (error "io_error").
  virtual Result<void> flush() = 0;
  virtual Result<void> close() = 0;
};

// Error codes shared by every operation: "not_found" (the file or a folder on its way does not
// exist), "too_large" (read only), "io_error" (everything else, a link or a non-regular file among
// it). Links are never followed at the last component.
class StateFiles {
 public:
  virtual ~StateFiles() = default;
  // The size of a regular file.
  virtual Result<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // The whole file, refused with "too_large" as soon as more than max_bytes arrive (so at most
  // max_bytes + 1 are ever taken from a file that grows meanwhile).
  virtual Result<std::string> read(const std::filesystem::path& path, std::size_t max_bytes) = 0;
  // The folder and every missing ancestor, each new one with mode 0700 (the user's data is the user's
  // alone).
  virtual Result<void> create_folders(const std::filesystem::path& path) = 0;
  // Creates or truncates the file (mode 0600).
  virtual Result<std::unique_ptr<WritableFile>> create_truncated(const std::filesystem::path& path) = 0;
  // Renames `from` over `to`, replacing it, and flushes the folder so the rename itself survives.
  virtual Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// Writes `data` whole: the target's folder created, `data` written to `temp` (beside the target),
// flushed, closed, then renamed over the target. A reader sees the old file or the whole new one; on
// a failure the old file stays and `temp` is left for the next write to truncate.
Result<void> replace_whole_file(StateFiles& files, const std::filesystem::path& target,
                                const std::filesystem::path& temp, std::string_view data);

std::unique_ptr<StateFiles> make_linux_state_files();

}  // namespace vuvo::platform
