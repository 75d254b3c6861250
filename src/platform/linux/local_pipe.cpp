#include "platform/local_pipe.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/linux/trusted_file.h"

// Linux 6.5 and later; the C library's headers may predate it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vuvo::platform {
namespace {

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

Error errno_error(std::string code, const char* what) { return Error{std::move(code), std::string(what) + ": " + std::strerror(errno)}; }

// Milliseconds left until the deadline, rounded up, 0 once it has passed.
int remaining_ms(PipeDeadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
}

// Waits for `events` on fd until the deadline. Returns the revents, or an error.
Result<short> wait_for(int fd, short events, PipeDeadline deadline) {
  for (;;) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) return fail("timed_out", "deadline passed");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("io_error", "poll"));
    }
    if (n > 0) return p.revents;
  }
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return fail("invalid_pipe_name", "socket path too long");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The name in the pipe folder that an instance is bound to before it takes the pipe's name.
std::string next_instance_name(const std::string& name) { return "." + name + "~"; }

struct AclFree {
  void operator()(acl_t acl) const { ::acl_free(acl); }
};
using UniqueAcl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool add_acl_entry(acl_t* acl, acl_tag_t tag, const void* qualifier, bool read_write) {
  acl_entry_t entry = nullptr;
  acl_permset_t permissions = nullptr;
  if (::acl_create_entry(acl, &entry) != 0 || ::acl_set_tag_type(entry, tag) != 0 ||
      (qualifier != nullptr && ::acl_set_qualifier(entry, qualifier) != 0) ||
      ::acl_get_permset(entry, &permissions) != 0 || ::acl_clear_perms(permissions) != 0) {
    return false;
  }
  if (read_write &&
      (::acl_add_perm(permissions, ACL_READ) != 0 || ::acl_add_perm(permissions, ACL_WRITE) != 0))
    return false;
  return ::acl_set_permset(entry, permissions) == 0;
}

// The socket file's access list, from the pipe's: connecting to a Unix socket takes write permission on
// its file, so a user whom the pipe's list grants nothing is refused at connect and never takes the
// one instance from the users it serves. The owner (the server's own account) keeps read and write;
// every listed user that the list grants read and write, and the administrators' groups when the list
// grants them both, get read and write; the file's group and everyone else get nothing. The check at
// accept stays the decision; this only keeps out whom it would refuse anyway.
Result<UniqueAcl> socket_file_acl(const AccessList& access) {
  const auto grants = access.read_write_grants();
  const uid_t owner = ::geteuid();
  acl_t acl = ::acl_init(8);
  if (acl == nullptr) return std::unexpected(errno_error("io_error", "acl_init"));
  bool built = add_acl_entry(&acl, ACL_USER_OBJ, nullptr, true) &&
               add_acl_entry(&acl, ACL_GROUP_OBJ, nullptr, false) &&
               add_acl_entry(&acl, ACL_OTHER, nullptr, false);
  for (uid_t uid : grants.users) {
    if (built && uid != owner) built = add_acl_entry(&acl, ACL_USER, &uid, true);
  }
  if (grants.administrators) {
    for (gid_t gid : administrator_groups()) {
      if (built) built = add_acl_entry(&acl, ACL_GROUP, &gid, true);
    }
  }
  built = built && ::acl_calc_mask(&acl) == 0 && ::acl_valid(acl) == 0;
  const Error failed = errno_error("io_error", "socket file access list");
  // Owned only now: adding entries and the mask may give the list a new handle.
  UniqueAcl owned(acl);
  if (!built) return std::unexpected(failed);
  return owned;
}

Result<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(errno_error("io_error", "SO_PEERCRED"));
  return cred;
}

Result<std::vector<gid_t>> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return std::unexpected(errno_error("io_error", "SO_PEERGROUPS"));
    groups.resize(len / sizeof(gid_t) + 1);
  }
}

}  // namespace

Result<std::filesystem::path> pipe_socket_path(const std::filesystem::path& root, std::string_view pipe_name) {
  if (!pipe_name.starts_with(kPipePrefix)) return fail("invalid_pipe_name", "not a local pipe name");
  const std::string_view name = pipe_name.substr(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.front() == '.') {
    return fail("invalid_pipe_name", "pipe name cannot be a file name");
  }
  return root / "run/vuvo/pipe" / std::string(name);
}

// ---- PipeConnection

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    peer_ = other.peer_;
    other.fd_ = -1;
  }
  return *this;
}

PipeConnection::~PipeConnection() { close(); }

void PipeConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  peer_.reset();
}

const std::optional<PipeConnection::Peer>& PipeConnection::peer() const {
  if (!peer_ && fd_ >= 0) {
    if (auto cred = peer_credentials(fd_)) peer_ = Peer{cred->pid, cred->uid};
  }
  return peer_;
}

Result<void> PipeConnection::read_exact(std::span<std::uint8_t> out, PipeDeadline deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail("pipe_closed", "the other end closed");
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return fail("pipe_closed", "the other end reset");
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error("io_error", "recv"));
    auto ready = wait_for(fd_, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
  }
  return {};
}

Result<void> PipeConnection::write_all(std::span<const std::uint8_t> data, PipeDeadline deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return fail("pipe_closed", "the other end closed");
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_error("io_error", "send"));
    auto ready = wait_for(fd_, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready & (POLLHUP | POLLERR)) return fail("pipe_closed", "the other end closed");
  }
  return {};
}

Result<void> PipeConnection::flush(PipeDeadline deadline) {
  // A Unix stream socket charges queued bytes to the sender until the receiver has taken them, so an
  // empty send queue means the client has read everything.
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return std::unexpected(errno_error("io_error", "SIOCOUTQ"));
    if (queued == 0) return {};
    const int ms = std::min(remaining_ms(deadline), 2);
    if (ms == 0) return fail("timed_out", "the client did not take the reply");
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, ms) > 0 && (p.revents & (POLLHUP | POLLERR))) return {};
  }
}

pid_t PipeConnection::peer_pid() const {
  const auto& peer = this->peer();
  return peer ? peer->pid : 0;
}

Result<UniqueFd> PipeConnection::peer_pidfd() const {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) return UniqueFd(pidfd);
  if (errno != ENOPROTOOPT) return std::unexpected(errno_error("io_error", "SO_PEERPIDFD"));
  // Before Linux 6.5: the process that has the peer's pid now. That is the peer unless it ended and
  // its pid was reused since it connected, the same window a look at the bare pid has.
  UniqueFd by_pid(linux_detail::open_pidfd(peer_pid()));
  if (!by_pid.valid()) return std::unexpected(errno_error("io_error", "pidfd_open"));
  return by_pid;
}

uid_t PipeConnection::peer_uid() const {
  const auto& peer = this->peer();
  return peer ? peer->uid : static_cast<uid_t>(-1);
}

// ---- PipeServer

struct PipeServer::State {
  std::filesystem::path path;
  std::string name;       // the socket's name in the folder
  std::string next_name;  // the temporary name the next instance is bound to
  // The pipe folder, checked once when the server was made: every later step (lock, bind, access
  // list, rename, unlink) goes through it, never again by the folder's path.
  UniqueFd folder;
  // The temporary name as reached through the folder's descriptor: a short path whatever the pipe's
  // own path, so the next instance is always bound beside the old one and takes its name in one step.
  std::string next_through_folder;
  sockaddr_un next_address{};
  UniqueAcl acl;
  AccessList access;
  int lock_fd = -1;
  PipeConnection listener{-1};  // the instance at the path, listening
  PipeConnection retired{-1};   // the instance a client was taken from: shut, closed off the reply's path
  PipeConnection next{-1};      // the next instance, bound at the temporary name, not listening

  ~State() {
    listener.close();
    retired.close();
    next.close();
    if (lock_fd >= 0) {
      // Only the owner of the lock may take the names away, so a second server never removes ours.
      // The temporary name holds the next instance, or the previous one after the exchange.
      ::unlinkat(folder.get(), next_name.c_str(), 0);
      ::unlinkat(folder.get(), name.c_str(), 0);
      ::close(lock_fd);
    }
  }
};

PipeServer::PipeServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServer::PipeServer(PipeServer&&) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&&) noexcept = default;
PipeServer::~PipeServer() = default;

const std::filesystem::path& PipeServer::socket_path() const { return state_->path; }

Result<PipeServer> PipeServer::create(const std::filesystem::path& root, std::string_view pipe_name, AccessList access) {
  auto path = pipe_socket_path(root, pipe_name);
  if (!path) return std::unexpected(path.error());
  // Clients connect by the path, so it must fit a socket address.
  if (auto fits = socket_address(*path); !fits) return std::unexpected(fits.error());
  auto folder = linux_detail::open_trusted_folder(path->parent_path());
  if (!folder) return std::unexpected(folder.error());
  auto state = std::make_unique<State>();
  state->path = *path;
  state->name = path->filename().string();
  state->next_name = next_instance_name(state->name);
  state->folder = std::move(*folder);
  state->next_through_folder =
      "/proc/self/fd/" + std::to_string(state->folder.get()) + "/" + state->next_name;
  auto next_address = socket_address(state->next_through_folder);
  if (!next_address) return std::unexpected(next_address.error());
  state->next_address = *next_address;
  auto acl = socket_file_acl(access);
  if (!acl) return std::unexpected(acl.error());
  state->acl = std::move(*acl);
  state->access = std::move(access);
  const auto lock_name = "." + state->name + ".lock";
  const int lock_fd =
      ::openat(state->folder.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(errno_error("io_error", "pipe lock"));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(lock_fd);
    if (held) return fail("pipe_in_use", "another process serves this pipe");
    return std::unexpected(errno_error("io_error", "flock"));
  }
  state->lock_fd = lock_fd;
  return PipeServer(std::move(state));
}

Result<void> PipeServer::prepare_next_instance() {
  State& s = *state_;
  if (s.next.is_open()) return {};
  s.retired.close();
  PipeConnection fresh(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fresh.is_open()) return fail("instance_failed", std::strerror(errno));
  // The previous instance's file, left at the temporary name by the exchange, goes here, where no
  // client waits on it.
  ::unlinkat(s.folder.get(), s.next_name.c_str(), 0);
  // Bound but not listening: a connect to the temporary name is refused until the instance is put
  // at the pipe's name, and by then its file carries the access list.
  if (::bind(fresh.native_handle(), reinterpret_cast<const sockaddr*>(&s.next_address),
             sizeof s.next_address) != 0 ||
      ::acl_set_file(s.next_through_folder.c_str(), ACL_TYPE_ACCESS, s.acl.get()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlinkat(s.folder.get(), s.next_name.c_str(), 0);
    return fail("instance_failed", reason);
  }
  s.next = std::move(fresh);
  return {};
}

Result<void> PipeServer::open_next_instance() {
  State& s = *state_;
  if (s.listener.is_open()) return {};
  if (auto prepared = prepare_next_instance(); !prepared) return prepared;
  // Who may connect is decided by the socket file's access list, and who may talk again by the
  // pipe's access list at accept.
  // Backlog 0 lets exactly one connection wait: while it waits every other connect finds the queue
  // full (busy). Shutting the listener's receive side then refuses new connects before the waiting
  // one is taken, so no second client is ever queued and dropped.
  //
  // The new instance was bound beside the old one and takes its name in one step, so the pipe never
  // looks absent between two clients: a connect meanwhile finds the old, shut socket (busy) and
  // retries, where an unlink before the bind would have told it that no server exists at all. The
  // names are exchanged rather than the old file replaced: the old file's removal is the costly
  // part of a rename, and prepare_next_instance does it after the reply.
  PipeConnection fresh = std::move(s.next);
  int moved = ::listen(fresh.native_handle(), 0);
  if (moved == 0) {
    moved = ::renameat2(s.folder.get(), s.next_name.c_str(), s.folder.get(), s.name.c_str(), RENAME_EXCHANGE);
    // Nothing at the name yet (the first instance), or a file system that cannot exchange.
    if (moved != 0 && (errno == ENOENT || errno == EINVAL))
      moved = ::renameat(s.folder.get(), s.next_name.c_str(), s.folder.get(), s.name.c_str());
  }
  if (moved != 0) {
    const std::string reason = std::strerror(errno);
    ::unlinkat(s.folder.get(), s.next_name.c_str(), 0);
    return fail("instance_failed", reason);
  }
  s.listener = std::move(fresh);
  return {};
}

Result<PipeConnection> PipeServer::accept_client(std::optional<std::chrono::milliseconds> wait) {
  if (auto opened = open_next_instance(); !opened) return std::unexpected(opened.error());
  PipeConnection& listener = state_->listener;
  const auto deadline = wait ? std::chrono::steady_clock::now() + *wait : PipeDeadline::max();
  for (;;) {
    const int ms = wait ? std::max(remaining_ms(deadline), 0) : -1;
    pollfd p{listener.native_handle(), POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) break;
    if (n == 0) return fail("timed_out", "no client");
    if (errno != EINTR) return std::unexpected(errno_error("io_error", "poll"));
  }
  ::shutdown(listener.native_handle(), SHUT_RD);
  int client = -1;
  do {
    client = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (client < 0 && errno == EINTR);
  // One instance: from here on every other client is refused until the next instance is in place. The
  // shut listener's descriptor is closed later, off the path of the reply.
  state_->retired = std::move(listener);
  if (client < 0) return std::unexpected(errno_error("io_error", "accept"));
  PipeConnection connection(client);
  auto cred = peer_credentials(client);
  if (!cred) return std::unexpected(cred.error());
  connection.peer_ = PipeConnection::Peer{cred->pid, cred->uid};
  // The groups matter only when the entries naming a user do not grant enough (root and the allowed
  // account need none), so they are asked for only then.
  std::optional<Error> groups_failed;
  std::vector<gid_t> groups;
  const auto peer_group_list = [&]() -> const std::vector<gid_t>* {
    auto asked = peer_groups(client);
    if (!asked) {
      groups_failed = asked.error();
      return nullptr;
    }
    groups = std::move(*asked);
    groups.push_back(cred->gid);
    return &groups;
  };
  if (!state_->access.allows(cred->uid, kGenericRead | kGenericWrite, peer_group_list)) {
    if (groups_failed) return std::unexpected(*groups_failed);
    return fail("access_denied", "peer not on the access list");
  }
  return connection;
}

// ---- client

Result<PipeConnection> open_pipe(const std::filesystem::path& root, std::string_view pipe_name) {
  auto path = pipe_socket_path(root, pipe_name);
  if (!path) return std::unexpected(path.error());
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());
  PipeConnection connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!connection.is_open()) return std::unexpected(errno_error("io_error", "socket"));
  int rc = 0;
  do {
    rc = ::connect(connection.native_handle(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return connection;
  switch (errno) {
    case ENOENT:
      return fail("pipe_not_found", "no server");
    case ECONNREFUSED:
    case EAGAIN:
      return fail("pipe_busy", "the server is serving another client");
    case EACCES:
      return fail("access_denied", "the pipe refused this user");
    default:
      return std::unexpected(errno_error("io_error", "connect"));
  }
}

}  // namespace vuvo::platform
