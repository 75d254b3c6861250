#pragma once
// Files written safely and read with caps. Nothing here follows a symbolic link at the final path
// component unless a caller asks for it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/secret.h"

namespace vuvo::files {

// Error codes shared by every function below: "not_found", "exists", "is_link", "not_regular",
// "too_large", "io_error".

// Writes data to `temp` (created new or truncated, never through a link), flushes it, renames it over
// `target` and flushes the folder. An empty `temp` means target + ".tmp".
Result<void> replace_file(const std::filesystem::path& target, std::string_view data,
                          const std::filesystem::path& temp = {}, mode_t mode = 0600);

// Creates the file; fails with "exists" when anything (a link included) is already there.
Result<void> create_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Writes all of `data` to an open descriptor, going on after short writes and interruptions; `path`
// names it in the error.
Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Appends one line with a single write(2), so concurrent appenders never interleave within a line.
// `line` must already end with its newline.
Result<void> append_line(const std::filesystem::path& path, std::string_view line, mode_t mode = 0600);

struct FileInfo {
  bool exists = false;
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits
};

// lstat(2): reports a link as a link. A missing path is exists=false, not an error.
Result<FileInfo> stat_nofollow(const std::filesystem::path& path);

struct ReadOptions {
  std::size_t max_bytes = 1 << 20;
  bool follow_links = false;
};

// Reads a regular file of at most max_bytes ("too_large" above it).
Result<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options = {});
Result<SecretBytes> read_secret_file(const std::filesystem::path& path, const ReadOptions& options = {});

// Removes a file; a missing file counts as removed.
Result<void> remove_file(const std::filesystem::path& path);

}  // namespace vuvo::files
