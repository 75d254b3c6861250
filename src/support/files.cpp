/*
 * Reads, writes and removes files through raw POSIX calls, turning errno into the codes callers
 * branch on. Both readers share one template that checks the opened descriptor and enforces the
 * byte cap while reading. Replacing and creating send their bytes through write_all and flush
 * before closing, whereas appending makes one write without a flush. A replacement is built under
 * a temporary name, so the target changes over only once the new content is flushed.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace vuvo::files {
namespace {

// An errno without a case here becomes io_error. Callers that close or unlink first pass in a
// saved errno, since those calls can overwrite it.
Error errno_error(int err, const std::filesystem::path& path) {
  std::string code = "io_error";
  if (err == ENOENT) code = "not_found";
  if (err == EEXIST) code = "exists";
  if (err == ELOOP) code = "is_link";
  return Error{code, path.string() + ": " + std::strerror(err)};
}

// Flushes the directory entry a rename changed, which flushing the file itself doesn't cover. Best
// effort: failures go unreported, as the new content is already in place. A bare name such as
// "a.txt" has an empty parent, hence the ".".
void sync_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

template <class Buffer>
Result<Buffer> read_into(const std::filesystem::path& path, const ReadOptions& options) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check below could
  // reject it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(errno_error(errno, path));
  struct stat st {};
  // The check is on the descriptor, so the file examined is the one read even if the path is
  // swapped meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not_regular", path.string());
  }
  Buffer out;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_error(err, path));
    }
    if (n == 0) break;
    // Counts bytes actually read, so a file that grows during the loop is still capped. With
    // max_bytes 20000, a first chunk of 16384 passes; a second of 3616 just fits and one of 3617
    // fails.
    if (out.size() + static_cast<std::size_t>(n) > options.max_bytes) {
      ::close(fd);
      secure_wipe(chunk, sizeof chunk);
      return fail("too_large", path.string());
    }
    if constexpr (std::is_same_v<Buffer, std::string>) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else {
      out.append(std::span(reinterpret_cast<const std::uint8_t*>(chunk), static_cast<std::size_t>(n)));
    }
  }
  ::close(fd);
  // The stack buffer is shared with read_secret_file, so it may still hold secret content.
  secure_wipe(chunk, sizeof chunk);
  return out;
}

}  // namespace

Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  std::size_t done = 0;
  // If write takes 6 of 10 bytes, the next round starts at offset 6 with 4 left. Empty data
  // succeeds without a call.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view data,
                          const std::filesystem::path& temp, mode_t mode) {
  // The temporary file must be on the target's filesystem, because rename can't cross filesystems;
  // the default name sits beside the target.
  const std::filesystem::path tmp = temp.empty() ? std::filesystem::path(target.string() + ".tmp") : temp;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno_error(errno, tmp));
  auto written = write_all(fd, data, tmp);
  // Flushing has to precede the rename, or a crash could leave the target's name on incomplete
  // content.
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno_error(errno, tmp));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error(err, target));
  }
  sync_parent(target);
  return {};
}

Result<void> create_new_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the existence test and the creation one atomic step.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno_error(errno, path));
  auto written = write_all(fd, data, path);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno_error(errno, path));
  ::close(fd);
  return written;
}

Result<void> append_line(const std::filesystem::path& path, std::string_view line, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(errno_error(errno, path));
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(errno_error(err, path));
  // The rest isn't written with a second call, since another appender's line could land in
  // between.
  if (static_cast<std::size_t>(n) != line.size()) return fail("io_error", "short append");
  return {};
}

Result<FileInfo> stat_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  FileInfo info;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent component isn't a directory, so nothing can exist at this path.
    if (errno == ENOENT || errno == ENOTDIR) return info;
    return std::unexpected(errno_error(errno, path));
  }
  info.exists = true;
  info.is_regular = S_ISREG(st.st_mode);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.mode = st.st_mode & 07777;
  return info;
}

Result<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  return read_into<std::string>(path, options);
}

Result<SecretBytes> read_secret_file(const std::filesystem::path& path, const ReadOptions& options) {
  return read_into<SecretBytes>(path, options);
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno, path));
  return {};
}

}  // namespace vuvo::files
