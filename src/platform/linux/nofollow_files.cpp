/*
 * Inspects, opens, lists, creates, appends to, replaces and removes files and folders by absolute
 * path, refusing a symbolic link at any component. The path functions first run walk, which goes
 * down from "/" one name at a time and returns a descriptor of the parent folder plus the last
 * name and its status. They then act on that name relative to the descriptor, so a folder renamed
 * or swapped above it cannot redirect the operation. Open descriptors are passed around and closed
 * by FileHandle, and failures come back as an Error whose code is derived from errno.
 */
#include "platform/nofollow_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace vuvo::platform {
namespace fs = std::filesystem;
namespace {

// The code strings are part of the contract: create_folders_nofollow compares against
// "not_directory". ELOOP is what an O_NOFOLLOW open reports for a link, hence "is_link".
Error errno_error(int err, const std::string& what) {
  std::string code = "io_error";
  if (err == ENOENT) code = "not_found";
  if (err == ELOOP) code = "is_link";
  if (err == ENOTDIR) code = "not_directory";
  return Error{code, what + ": " + std::strerror(err)};
}

ItemStatus from_stat(const struct stat& st) {
  ItemStatus s;
  if (S_ISDIR(st.st_mode)) {
    s.kind = ItemKind::directory;
  } else if (S_ISREG(st.st_mode)) {
    s.kind = ItemKind::regular;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = ItemKind::link;
  } else {
    s.kind = ItemKind::other;
  }
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  // Drops the file type bits, which kind already carries, and keeps the permissions with setuid,
  // setgid and sticky: 0100644 becomes 0644.
  s.mode = st.st_mode & 07777;
  s.size = static_cast<std::uint64_t>(st.st_size);
  return s;
}

// Splits "/a/b/" into {"a", "b"} and "/" into an empty list, which walk takes to mean the root
// itself. "." and ".." are refused because each name is looked up in the folder held so far, and
// ".." would climb back out of it.
Result<std::vector<std::string>> components(const fs::path& path) {
  if (!path.is_absolute()) return fail("invalid_path", path.string() + ": not absolute");
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return fail("invalid_path", path.string());
    parts.push_back(name);
  }
  return parts;
}

// Where a walk stopped: the folder holding the last component, and that component's status.
struct Walk {
  // On an early stop this is the deepest folder reached and `last` is empty, just as for "/". Test
  // last_status before relying on either field.
  FileHandle parent;                      // the folder that holds `last`; for "/" itself, "/"
  std::string last;                       // empty for "/"
  std::optional<ItemStatus> last_status;  // nullopt: the walk ended above (a missing ancestor)
};

// An O_PATH descriptor serves as a starting point for the *at calls and for fstat, but cannot be
// read, listed or flushed. Functions needing more than that reopen the folder with O_RDONLY.
FileHandle open_root() { return FileHandle(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// Walks every component above the last, holding each folder; with `create`, missing folders are made.
// Stops early (last_status nullopt) at a missing ancestor when not creating.
Result<Walk> walk(const fs::path& path, bool create, mode_t mode) {
  // For "/a/b/c" this opens a from the root and b from a, then only looks at c: parent is b and
  // last is "c". The last component is never created or opened here, even with `create`; that is
  // left to the caller.
  auto parts = components(path);
  if (!parts) return std::unexpected(parts.error());
  Walk w;
  w.parent = open_root();
  if (!w.parent.valid()) return std::unexpected(errno_error(errno, "/"));
  if (parts->empty()) {
    struct stat st {};
    if (::fstat(w.parent.native(), &st) != 0) return std::unexpected(errno_error(errno, "/"));
    w.last_status = from_stat(st);
    return w;
  }
  std::string reached;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    reached += "/" + name;
    const bool is_last = i + 1 == parts->size();
    struct stat st {};
    if (::fstatat(w.parent.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(errno_error(errno, reached));
      if (is_last) {
        w.last = name;
        // A default status stands for a missing item; callers test for ItemKind::missing. Unlike
        // nullopt, it means the parent exists, so the item can be created there.
        w.last_status = ItemStatus{};
        return w;
      }
      if (!create) return w;  // a missing ancestor: everything below is missing too
      // EEXIST means someone else made the name since the lookup. The second fstatat then finds
      // out what it is, so a link or a plain file put there is still refused below.
      if (::mkdirat(w.parent.native(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(errno_error(errno, reached));
      }
      if (::fstatat(w.parent.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno_error(errno, reached));
      }
    }
    const ItemStatus status = from_stat(st);
    if (status.kind == ItemKind::link) return fail("is_link", reached);
    if (is_last) {
      w.last = name;
      w.last_status = status;
      return w;
    }
    if (status.kind != ItemKind::directory) {
      // Without `create` a file in the middle of the path counts as a missing ancestor, so
      // inspecting "/a/file/x" gives a missing status and no error.
      if (!create) return w;  // nothing can exist below a file
      return fail("not_directory", reached);
    }
    // The folder that was just looked at, or a link swapped in since then: O_NOFOLLOW refuses the link.
    FileHandle next(::openat(w.parent.native(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With O_DIRECTORY, a link refused by O_NOFOLLOW shows up as ENOTDIR. The name was a folder a
    // moment ago, so ENOTDIR here is reported as "is_link".
    if (!next.valid()) return std::unexpected(errno_error(errno == ENOTDIR ? ELOOP : errno, reached));
    w.parent = std::move(next);
  }
  return w;
}

// Opens the walk's last component with `flags` (O_NOFOLLOW added).
Result<FileHandle> open_last(const Walk& w, int flags, const fs::path& path) {
  // An empty name also results from an early stop, so callers must have ruled out a nullopt
  // last_status, or "/" would be opened in place of the missing item.
  if (w.last.empty()) {
    FileHandle h(::open("/", flags | O_CLOEXEC));
    if (!h.valid()) return std::unexpected(errno_error(errno, "/"));
    return h;
  }
  FileHandle h(::openat(w.parent.native(), w.last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!h.valid()) return std::unexpected(errno_error(errno, path.string()));
  return h;
}

// Continues after short writes and interrupted calls until all data is out. `path` only labels the
// error; replace_file_nofollow passes a text such as "write .conf.tmp-41".
Result<void> write_all(int fd, std::string_view data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}
FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<ItemStatus> FileHandle::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error(errno, "fstat"));
  return from_stat(st);
}

Result<void> FileHandle::seek_to_start() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(errno_error(errno, "lseek"));
  return {};
}

// One read, repeated only when interrupted. It may return fewer bytes than the buffer holds, and 0
// means end of file (or an empty buffer), so a caller wanting everything loops until 0.
Result<std::size_t> FileHandle::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_error(errno, "read"));
  }
}

// A missing item and a missing ancestor give the same default status. A link anywhere on the path,
// the last component included, is the error "is_link", not a status of kind link.
Result<ItemStatus> inspect_nofollow(const fs::path& path) {
  auto w = walk(path, false, 0);
  if (!w) return std::unexpected(w.error());
  return w->last_status.value_or(ItemStatus{});
}

Result<FileHandle> open_folder_nofollow(const fs::path& path) {
  auto w = walk(path, false, 0);
  if (!w) return std::unexpected(w.error());
  if (!w->last_status || w->last_status->kind == ItemKind::missing) return fail("not_found", path.string());
  if (w->last_status->kind != ItemKind::directory) return fail("not_directory", path.string());
  return open_last(*w, O_RDONLY | O_DIRECTORY, path);
}

// The walk makes the missing ancestors and this function the last folder. `mode` applies to newly
// made folders only, reduced by the umask; an existing folder keeps its own.
Result<FileHandle> create_folders_nofollow(const fs::path& path, mode_t mode) {
  auto w = walk(path, true, mode);
  if (!w) return std::unexpected(w.error());
  // No test for nullopt is needed: with `create` the walk either fails or reaches the last
  // component.
  if (w->last_status->kind == ItemKind::missing) {
    if (::mkdirat(w->parent.native(), w->last.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(errno_error(errno, path.string()));
    }
  } else if (w->last_status->kind != ItemKind::directory) {
    return fail("not_directory", path.string());
  }
  auto folder = open_last(*w, O_RDONLY | O_DIRECTORY, path);
  // The name was a folder or was just made, so "not_directory" now means it was swapped. A link
  // gives this code too, because of O_DIRECTORY.
  if (!folder && folder.error().code == "not_directory") return fail("is_link", path.string());
  return folder;
}

Result<FileHandle> open_read_nofollow(const fs::path& path) {
  auto w = walk(path, false, 0);
  if (!w) return std::unexpected(w.error());
  if (!w->last_status || w->last_status->kind == ItemKind::missing) return fail("not_found", path.string());
  // O_NONBLOCK keeps the open from waiting for a writer when the item is a FIFO. The kind is not
  // checked, so a folder opens as well; status() on the handle tells them apart.
  return open_last(*w, O_RDONLY | O_NONBLOCK, path);
}

Result<std::vector<std::string>> list_folder_nofollow(const fs::path& path) {
  auto folder = open_folder_nofollow(path);
  if (!folder) return std::unexpected(folder.error());
  // fdopendir takes the descriptor over; give it a duplicate so the handle keeps its own.
  const int fd = ::fcntl(folder->native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error(errno, path.string()));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::unexpected(errno_error(errno, path.string()));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells which. It is cleared
  // before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(errno_error(err, path.string()));
  return names;
}

Result<void> set_folder_owned(FileHandle& folder, uid_t owner, gid_t group, mode_t mode) {
  if (::fchown(folder.native(), owner, group) != 0) return std::unexpected(errno_error(errno, "fchown"));
  if (::fchmod(folder.native(), mode) != 0) return std::unexpected(errno_error(errno, "fchmod"));
  // An access list could grant named users more than the mode shows, and a default list would be
  // inherited by whatever is created inside. Having no such list, or a file system without them,
  // counts as success.
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(folder.native(), acl) != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP) {
      return std::unexpected(errno_error(errno, acl));
    }
  }
  return {};
}

// Creates the file if it is missing, but not its folder. The data goes out in a single write,
// which O_APPEND places at the current end of the file even when others append too.
Result<void> append_nofollow(const fs::path& path, std::string_view data, mode_t mode) {
  auto w = walk(path, false, 0);
  if (!w) return std::unexpected(w.error());
  if (!w->last_status) return fail("not_found", path.parent_path().string());
  FileHandle file(::openat(w->parent.native(), w->last.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!file.valid()) return std::unexpected(errno_error(errno, path.string()));
  // The kind is taken from the opened descriptor, since the walk's status may be out of date by
  // now.
  auto st = file.status();
  if (!st) return std::unexpected(st.error());
  if (st->kind != ItemKind::regular) return fail("not_regular", path.string());
  ssize_t n;
  do {
    n = ::write(file.native(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("write_failed", path.string() + ": " + std::strerror(errno));
  // The rest is not written in a second call, where another writer's data could land in between.
  // The part already written stays in the file.
  if (static_cast<std::size_t>(n) != data.size())
    return fail("write_failed", path.string() + ": short write");
  return {};
}

// Writes a temporary file beside the target and renames it over, so a reader sees either the whole
// old content or the whole new one. `written` holds the first failure and makes the later steps
// skip; the target is then left untouched.
Result<void> replace_file_nofollow(const fs::path& path, std::string_view data, mode_t mode,
                                   std::optional<std::pair<uid_t, gid_t>> owner) {
  auto w = walk(path, false, 0);
  if (!w) return std::unexpected(w.error());
  if (!w->last_status) return fail("not_found", path.parent_path().string());
  if (w->last.empty()) return fail("invalid_path", path.string());
  // The folder is held by descriptor: the temporary file, the rename and the flush all happen in it.
  FileHandle folder(::openat(w->parent.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno_error(errno, "open " + path.parent_path().string()));
  // Each failure names its call: the same errno means different things for the open and the rename.
  const std::string temp = "." + w->last + ".tmp-" + std::to_string(::getpid());
  (void)::unlinkat(folder.native(), temp.c_str(), 0);  // a leftover of a run that died with this pid
  FileHandle file(
      ::openat(folder.native(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return std::unexpected(errno_error(errno, "create " + temp));
  auto written = write_all(file.native(), data, "write " + temp);
  // Ownership comes before the mode because changing the owner can clear setuid and setgid. The
  // fchmod also sets the exact mode, which the umask may have reduced at creation.
  if (written && owner && ::fchown(file.native(), owner->first, owner->second) != 0)
    written = std::unexpected(errno_error(errno, "fchown " + temp));
  if (written && ::fchmod(file.native(), mode) != 0)
    written = std::unexpected(errno_error(errno, "fchmod " + temp));
  // The data must be on disk before the rename, or a crash could leave the target's name pointing
  // at an incomplete file.
  if (written && ::fsync(file.native()) != 0) written = std::unexpected(errno_error(errno, "fsync " + temp));
  file = FileHandle{};
  if (written && ::renameat(folder.native(), temp.c_str(), folder.native(), w->last.c_str()) != 0) {
    written = std::unexpected(errno_error(errno, "rename over " + path.string()));
  }
  if (!written) {
    (void)::unlinkat(folder.native(), temp.c_str(), 0);
    return written;
  }
  ::fsync(folder.native());
  return {};
}

// `folder` must match the item: true removes an empty folder, false anything that is not a folder,
// and a mismatch fails in unlinkat. A link is refused by the walk, not removed.
Result<void> remove_nofollow(const fs::path& path, bool folder) {
  auto w = walk(path, false, 0);
  if (!w) return std::unexpected(w.error());
  if (!w->last_status || w->last_status->kind == ItemKind::missing) return fail("not_found", path.string());
  if (w->last.empty()) return fail("invalid_path", path.string());
  // The walk's O_PATH handle cannot be flushed, so the same folder is reopened through "." for the
  // fsync that follows the removal.
  FileHandle parent(::openat(w->parent.native(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return std::unexpected(errno_error(errno, path.parent_path().string()));
  if (::unlinkat(parent.native(), w->last.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(errno_error(errno, path.string()));
  }
  ::fsync(parent.native());
  return {};
}

}  // namespace vuvo::platform
