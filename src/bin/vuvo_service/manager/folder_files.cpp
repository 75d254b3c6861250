/*
 * Pairs each change of a name in a folder with a best-effort flush of that folder, and looks at
 * paths without following a link at the final name. Results come back as values: a name already
 * taken or not a plain file gives "exists", a failed system call here gives "io_error".
 */
#include "folder_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/files.h"

namespace vuvo::manager::detail {
namespace {

void sync_folder(const std::filesystem::path& file) {
  // A bare name such as "policy" has an empty parent, which open(2) would reject, so the current
  // folder is flushed instead.
  const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool may_exist(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Result<void> remove_leftover_file(const std::filesystem::path& path) {
  auto info = files::stat_nofollow(path);
  if (!info) return std::unexpected(info.error());
  if (!info->exists) return {};
  if (!info->is_regular) return fail("exists", path.string() + ": not a plain file");
  return files::remove_file(path);
}

Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("io_error", to.string() + ": " + std::strerror(errno));
  sync_folder(to);
  return {};
}

Result<void> link_new_name(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    // Saved at once, because building the message string may allocate and overwrite errno before
    // strerror reads it.
    const int err = errno;
    return fail(err == EEXIST ? "exists" : "io_error", to.string() + ": " + std::strerror(err));
  }
  sync_folder(to);
  return {};
}

}  // namespace vuvo::manager::detail
