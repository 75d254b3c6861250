/*
 * Lets one process per folder hold an exclusive lock and gives later starts a way to reach it.
 * acquire checks the folder, takes the lock and only then opens a Unix socket; a start that finds
 * the lock taken connects to that socket through notify_running, sends one line and gets a null
 * pointer instead of an object. The holder picks up such a connection with accept_activation,
 * which reports whether that line came in. Both ends compare the other's user id with their own.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vuvo::platform {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// An array, not a pointer, so sizeof counts the terminator: sizeof is 6 and the 5 bytes before the
// terminator go over the socket.
constexpr char kShow[] = "show\n";

std::unexpected<Error> fail(const char* code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// The folder must be ours and closed to everyone else; it is created when missing.
Result<void> check_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("runtime_dir", "cannot create " + folder.string());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused even when it points to a folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("runtime_dir", "not a folder: " + folder.string());
  // Any group or other bit fails: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("runtime_dir", "folder not private to this user: " + folder.string());
  return {};
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminator needs a byte too: with the 108 bytes Linux gives sun_path, 107 characters fit
  // and 108 are refused.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

SingleInstance::~SingleInstance() {
  // Stop listening before giving up the lock, so that the next holder never overlaps with this
  // listener. Both files stay in the folder.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::filesystem::path> SingleInstance::folder_for(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return fail("runtime_dir", "XDG_RUNTIME_DIR is not set");
  return std::filesystem::path(runtime) / std::string(identifier);
}

// A null pointer is a success value meaning that another process holds the lock; callers must tell
// it apart from an error.
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder) {
  if (auto ok = check_folder(folder); !ok) return std::unexpected(ok.error());
  const auto lock_path = folder / kLockName;
  // The lock belongs to the open file, so a child program that inherited the descriptor would keep
  // it held after this process ends; O_CLOEXEC prevents that.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail("lock_failed", std::strerror(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return fail("lock_failed", std::strerror(errno));
    (void)notify_running(folder);  // shown or not, a later start ends the same way
    return std::unique_ptr<SingleInstance>{};
  }
  // Holding the lock, any socket left in the folder belongs to an instance that is gone.
  const auto socket_path = folder / kSocketName;
  ::unlink(socket_path.c_str());
  sockaddr_un address{};
  if (!fill_address(socket_path, address)) {
    ::close(lock_fd);
    return fail("listen_failed", "socket path too long");
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    // close may change errno, so the cause is kept first.
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return fail("listen_failed", std::strerror(saved));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd));
}

bool SingleInstance::accept_activation() {
  // The listening socket is nonblocking: with no connection waiting this fails at once and the
  // answer is false.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  bool show = false;
  if (peer_is_us(fd)) {
    // A short wait: a well-behaved later start has written its line before we get here.
    pollfd p{fd, POLLIN, 0};
    char buffer[sizeof kShow] = {};
    if (::poll(&p, 1, 500) == 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
      // The whole line must arrive in this one read; a shorter piece counts as no request.
      show = n == static_cast<ssize_t>(sizeof kShow - 1) && std::memcmp(buffer, kShow, sizeof kShow - 1) == 0;
    }
  }
  ::close(fd);
  return show;
}

Result<void> SingleInstance::notify_running(const std::filesystem::path& folder) {
  sockaddr_un address{};
  if (!fill_address(folder / kSocketName, address)) return fail("unreachable", "socket path too long");
  // The first instance may still be starting: it takes the lock before it listens.
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("unreachable", std::strerror(errno));
    // A failed connect is tried again with a new socket, 40 times with 50 ms between, so about 2
    // seconds in all.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      if (!peer_is_us(fd)) {
        ::close(fd);
        return fail("peer_refused", "the listener runs as another user");
      }
      // Without MSG_NOSIGNAL a listener that closed early would end this process with SIGPIPE.
      const bool sent =
          ::send(fd, kShow, sizeof kShow - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kShow - 1);
      ::close(fd);
      return sent ? Result<void>{} : fail("unreachable", "could not send");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("unreachable", "no instance answers");
}

}  // namespace vuvo::platform
