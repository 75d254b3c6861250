#pragma once
// Shared pieces of the service host tests: a temporary system root, raw frame exchange over the real
// socket, and clients run in child processes (another uid, another session).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_pipe.h"
#include "platform/sessions.h"

namespace vuvo::test {

// A fresh system root, root-owned with mode 0755, removed at the end.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/vuvo-host-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string frame(std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(body);
  return out;
}

inline std::string count_only(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// Opens the pipe, retrying while it is busy (as the desktop program does, with more patience).
inline Result<platform::PipeConnection> open_retrying(const std::filesystem::path& root, int attempts = 200) {
  Result<platform::PipeConnection> c = fail("pipe_busy");
  for (int i = 0; i < attempts; ++i) {
    c = platform::open_pipe(root, R"(\\.\pipe\ZezaRezEzurede.v1)");
    if (c || (c.error().code != "pipe_busy" && c.error().code != "pipe_not_found")) return c;
    ::usleep(10'000);
  }
  return c;
}

inline std::chrono::steady_clock::time_point in_ms(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

inline void send_text(platform::PipeConnection& c, std::string_view bytes) {
  auto ok = c.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, in_ms(2000));
  ASSERT_TRUE(ok) << ok.error().code;
}

// One reply frame's body, or none when the server closed without one.
inline std::optional<std::string> read_reply(platform::PipeConnection& c, int ms = 3000) {
  std::uint8_t count[4];
  if (!c.read_exact(count, in_ms(ms))) return std::nullopt;
  const std::uint32_t n = count[0] | (count[1] << 8) | (count[2] << 16) | (static_cast<std::uint32_t>(count[3]) << 24);
  std::string body(n, '\0');
  if (!c.read_exact({reinterpret_cast<std::uint8_t*>(body.data()), n}, in_ms(ms))) return std::nullopt;
  return body;
}

// Whole exchange: open, send the bytes, read one reply.
inline std::optional<std::string> exchange(const std::filesystem::path& root, std::string_view bytes) {
  auto c = open_retrying(root);
  EXPECT_TRUE(c) << c.error().code;
  if (!c) return std::nullopt;
  send_text(*c, bytes);
  return read_reply(*c);
}

// Becomes `uid` (its own number as the primary group) with `groups` as the supplementary groups, in a
// forked child: async-signal-safe calls only.
inline bool become_in_child(uid_t uid, const std::vector<gid_t>& groups = {}) {
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Runs a client in a child process with only async-signal-safe calls (the parent has threads): optional
// new session and uid (with `groups` as its supplementary groups), connect (retrying while busy), send
// `bytes`, then read. Exit status: 0 when the server closed without a byte of reply, 1 when any reply
// byte came, 2 when the connect never worked, 5 when the socket file refused the connect (EACCES).
inline int raw_client_in_child(const std::filesystem::path& socket_path, std::string_view bytes, bool new_session,
                               std::optional<uid_t> uid, const std::function<void(pid_t)>& after_fork = {},
                               const std::vector<gid_t>& groups = {}) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  int go[2];
  if (::pipe(go) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    if (new_session) ::setsid();
    if (uid && !become_in_child(*uid, groups)) ::_exit(3);
    char g;
    if (::read(go[0], &g, 1) != 1) ::_exit(4);
    for (int i = 0; i < 300; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The server may drop us before we write; a closed socket must not kill the child by SIGPIPE.
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char reply[64];
        const ssize_t n = ::read(fd, reply, sizeof reply);
        ::_exit(n > 0 ? 1 : 0);
      }
      if (errno == EACCES) ::_exit(5);
      ::close(fd);
      ::usleep(10'000);
    }
    ::_exit(2);
  }
  ::close(go[0]);
  if (after_fork) after_fork(child);
  (void)::write(go[1], "g", 1);
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts this test process into emulated session `session` and makes that the console session. The
// process leads its own Linux session (see own_session.cpp).
inline void log_on_console(const std::filesystem::path& root, std::uint32_t session = 1) {
  platform::SessionMapWriter writer(root);
  auto assigned = writer.assign(::getsid(0), session);
  ASSERT_TRUE(assigned) << assigned.error().code;
  ASSERT_TRUE(writer.set_active_console_session(session));
}

}  // namespace vuvo::test
