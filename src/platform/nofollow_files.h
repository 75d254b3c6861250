#pragma once
// Files and folders reached without following links anywhere in the path: for a privileged program
// that works in folders where less privileged users may have made something in advance.
//
// Every operation walks the path from "/" one component at a time, each folder held open by its
// descriptor (openat with O_NOFOLLOW), so a component swapped for a link between a check and the use
// is refused instead of followed, and what is finally opened, created or renamed is the item the walk
// reached. The original platform's reparse points (junctions, symbolic links) are symbolic links here;
// bind mounts are not looked for.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace vuvo::platform {

enum class ItemKind { missing, directory, regular, link, other };

struct ItemStatus {
  ItemKind kind = ItemKind::missing;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission bits
  std::uint64_t size = 0;
};

// An open file or folder; closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  int native() const { return fd_; }
  // Errors "io_error".
  Result<ItemStatus> status() const;
  Result<void> seek_to_start();
  // 0 at the end of the file.
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer);

 private:
  int fd_ = -1;
};

// Error codes of the walk, shared by every operation below: "is_link" (an existing component, the
// last one included, is a symbolic link), "not_found" (a component is missing where the operation
// needs it), "not_directory" (a component above the last is not a folder), "invalid_path" (not
// absolute, or a "." or ".." component), "io_error" (a component that cannot be read).

// The last component's status, every existing component read without following links. A missing
// component (or one below a non-folder) gives kind `missing`, not an error; "is_link" when an
// existing component is a link.
Result<ItemStatus> inspect_nofollow(const std::filesystem::path& path);

// Opens an existing folder for reading.
Result<FileHandle> open_folder_nofollow(const std::filesystem::path& path);

// Opens the folder, creating it and every missing ancestor with `mode` (before the umask) first.
Result<FileHandle> create_folders_nofollow(const std::filesystem::path& path, mode_t mode);

// Opens an existing item for reading (a folder opens too: the caller checks the kind). Non-blocking
// open, so a FIFO planted there cannot stall the caller.
Result<FileHandle> open_read_nofollow(const std::filesystem::path& path);

// The names in a folder, without "." and "..".
Result<std::vector<std::string>> list_folder_nofollow(const std::filesystem::path& path);

// The folder becomes owner:group with exactly `mode` (set-id and sticky bits cleared), and any POSIX
// access list on it (access and default) is removed. Errors "io_error".
Result<void> set_folder_owned(FileHandle& folder, uid_t owner, gid_t group, mode_t mode);

// Appends `data` with one write(2), creating the file with `mode` when missing; the folder must exist.
// Error "write_failed" when the write fails or writes less (the walk's codes for everything before).
Result<void> append_nofollow(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Writes `data` to a temporary file beside `path`, flushes it, sets `mode`, renames it over `path` and
// flushes the folder: a reader sees the old content or the whole new content, never a part. With
// `owner`, the file is given to that account through the descriptor it was written by, before the
// rename: in a folder of that account's, the name may already be something else afterwards.
Result<void> replace_file_nofollow(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                   std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

// Removes a file (or link) that is the walk's last component, or with `folder` an empty folder; the
// entry is unlinked from the folder the walk holds, so a link swapped in above it is never followed.
// "not_found" when it is not there; the walk's codes; "io_error" otherwise.
Result<void> remove_nofollow(const std::filesystem::path& path, bool folder);

}  // namespace vuvo::platform
