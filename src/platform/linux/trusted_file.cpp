#include "platform/linux/trusted_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/files.h"

namespace vuvo::platform::linux_detail {
namespace {

bool root_alone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

Result<std::string> read_trusted_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat dir_st {};
  const auto parent = path.parent_path();
  if (::lstat(parent.c_str(), &dir_st) != 0) {
    return fail(errno == ENOENT ? "not_found" : "io_error", parent.string());
  }
  if (!S_ISDIR(dir_st.st_mode) || !root_alone(dir_st)) return fail("unsafe_owner", parent.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(errno == ENOENT ? "not_found" : "io_error", path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not_regular", path.string());
  }
  if (!root_alone(st)) {
    ::close(fd);
    return fail("unsafe_owner", path.string());
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("too_large", path.string());
  }
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail("io_error", path.string());
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return fail("too_large", path.string());
    }
  }
  ::close(fd);
  return out;
}

Result<void> ensure_trusted_folder(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) == 0) {
      // The umask may have taken bits away, never add them: set the mode the folder is meant to have.
      ::chmod(built.c_str(), 0755);
    } else if (errno != EEXIST) {
      return fail("io_error", built.string() + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("io_error", folder.string());
  if (!root_alone(st)) return fail("unsafe_owner", folder.string());
  return {};
}

Result<UniqueFd> open_trusted_folder(const std::filesystem::path& folder) {
  if (auto made = ensure_trusted_folder(folder); !made) return std::unexpected(made.error());
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail("io_error", folder.string() + ": " + std::strerror(errno));
  // Checked again as opened: the path may have been given another folder since the check above.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("io_error", folder.string());
  if (!root_alone(st)) return fail("unsafe_owner", folder.string());
  return fd;
}

Result<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return fail("no_such_process");
  // Read with one open and one read: the pipe server asks this for every client it serves.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("no_such_process");
  char buffer[1024];
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (size == sizeof buffer) break;
  }
  ::close(fd);
  const std::string_view text(buffer, size);
  // The command name in parentheses may hold spaces and parentheses; the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return fail("no_such_process");
  // After it: state (field 3), ppid, pgrp, session (6), then fields 7 to 21, then start time (22).
  std::string_view fields[20];
  std::size_t count = 0;
  std::size_t at = close + 1;
  while (count < 20) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    fields[count++] = text.substr(at, end - at);
    at = end;
  }
  ProcStat out;
  if (count < 20 || fields[0].size() != 1) return fail("no_such_process", "unreadable process record");
  out.state = fields[0][0];
  const auto session = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), out.session);
  const auto start = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), out.start_time);
  if (session.ec != std::errc{} || start.ec != std::errc{}) return fail("no_such_process", "unreadable process record");
  if (out.state == 'Z' || out.state == 'X') return fail("no_such_process", "process has ended");
  return out;
}

// glibc 2.36 has no wrapper for pidfd_open.
int open_pidfd(pid_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_shows_alive(int pidfd) {
  if (pidfd < 0) return false;
  // A pidfd polls readable once its process has exited; nothing to wait for, so no timeout.
  pollfd p{pidfd, POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

}  // namespace vuvo::platform::linux_detail
