// One instance per user, with real processes: the later start exits 0 and the running one is told to
// show itself; a listener or a caller of another uid, and a folder open to others, are refused.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "desktop_shell/headless_env.h"

namespace vuvo::platform {
namespace {

constexpr uid_t kNobody = 65534;

struct Child {
  pid_t pid = -1;
  int out = -1;
  ~Child() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // One line of its standard output, waiting at most `ms`.
  std::string line(int ms = 5000) {
    std::string text;
    char c;
    pollfd p{out, POLLIN, 0};
    while (::poll(&p, 1, ms) == 1 && ::read(out, &c, 1) == 1) {
      if (c == '\n') return text;
      text += c;
    }
    return text;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Child start_probe(const std::filesystem::path& folder) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string dir = folder.string();
  char* argv[] = {const_cast<char*>(VUVO_INSTANCE_PROBE), const_cast<char*>(dir.c_str()), nullptr};
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, VUVO_INSTANCE_PROBE, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

struct SingleInstanceTest : ::testing::Test {
  testing::EmptyRoot base;
  std::filesystem::path folder = base.path / "app";
};

TEST_F(SingleInstanceTest, ALaterStartExitsZeroAndTheFirstIsShown) {
  Child first = start_probe(folder);
  ASSERT_EQ(first.line(), "first");
  Child second = start_probe(folder);
  EXPECT_EQ(second.line(), "second");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.line(), "shown");
  EXPECT_EQ(first.wait(), 0);
  // With the first gone, the next start is the first again: the lock went with the process.
  Child again = start_probe(folder);
  EXPECT_EQ(again.line(), "first");
}

TEST_F(SingleInstanceTest, AFolderOpenToOthersOrOwnedByAnotherUserIsRefused) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto open_folder = SingleInstance::acquire(folder);
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error().code, "runtime_dir");
  if (::getuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  auto foreign = SingleInstance::acquire(folder);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, "runtime_dir");
}

// A listener of another uid in our folder (planted there, say, by a process that got hold of it) is
// not told anything: the later start checks who listens before it speaks.
TEST_F(SingleInstanceTest, AListenerOfAnotherUidIsNotSpokenTo) {
  if (::getuid() != 0) GTEST_SKIP() << "running a listener as another uid needs root";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (folder / "instance.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The listener's credentials are taken at listen(): after the uid changed.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    const int conn = ::accept(fd, nullptr, nullptr);
    char buffer[16];
    ssize_t n = 0;
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 2000) == 1) n = ::recv(conn, buffer, sizeof buffer, 0);
    const char got = n > 0 ? 'y' : 'n';
    (void)::write(report[1], &got, 1);
    ::_exit(0);
  }
  ::close(fd);
  auto told = SingleInstance::notify_running(folder);
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().code, "peer_refused");
  char got = '?';
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'n') << "the later start spoke to a listener of another uid";
  ::waitpid(pid, nullptr, 0);
}

// A caller of another uid that reaches the socket does not bring the window forward.
TEST_F(SingleInstanceTest, ACallerOfAnotherUidDoesNotActivate) {
  if (::getuid() != 0) GTEST_SKIP() << "calling as another uid needs root";
  auto claimed = SingleInstance::acquire(folder);
  ASSERT_TRUE(claimed && *claimed);
  // Opened up only so that the stranger can reach the socket at all: the uid check stands alone.
  ASSERT_EQ(::chmod(base.path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "instance.sock").c_str(), 0777), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder / "instance.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    (void)::send(fd, "show\n", 5, 0);
    ::sleep(1);
    ::_exit(0);
  }
  pollfd p{(*claimed)->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_FALSE((*claimed)->accept_activation());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stranger could not even connect; the check was not reached";
}

}  // namespace
}  // namespace vuvo::platform
