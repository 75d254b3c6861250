// The README's run command as a person at a terminal meets it: `scripts/run` with a display, in a
// terminal of its own (a pty), ended by Ctrl-C typed there. The world the run built (its namespaces,
// the service, the desktop program and everything in the run's own Linux session) must be gone
// afterwards, and the run must end with 0: an interrupt is how a person is told to end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vuvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Processes whose Linux session is `sid` (the run's own session leads the console session).
std::vector<pid_t> in_session(pid_t sid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    if (state != 'Z' && session == sid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool namespace_exists(const std::string& name) { return fs::exists("/run/netns/" + name); }

std::optional<long> number_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return std::nullopt;
  return std::stol(m[1].str());
}

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "scripts/run needs root";
    // A display of the test's own.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = ::fork();
    ASSERT_GE(xvfb_, 0);
    if (xvfb_ == 0) {
      ::setpgid(0, 0);
      ::close(fds[0]);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x860x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    display_ = ":" + number;
  }
  void TearDown() override {
    if (run_ > 0 && alive(run_)) {
      ::kill(-run_, SIGKILL);
      (void)::waitpid(run_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (xvfb_ > 0) {
      ::kill(-xvfb_, SIGTERM);
      (void)::waitpid(xvfb_, nullptr, 0);
    }
  }

  // Reads what the terminal shows until `until` appears or the limit passes.
  bool read_until(const std::string& until, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && output_.find(until) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;  // the terminal's last process has gone
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return output_.find(until) != std::string::npos;
  }

  pid_t xvfb_ = -1, run_ = -1;
  int master_ = -1;
  std::string display_, output_;
};

TEST_F(RunCommand, CtrlCInItsTerminalEndsEverythingItStartedAndExitsZero) {
  run_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  ASSERT_GE(run_, 0);
  if (run_ == 0) {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("VUVO_BUILD_DIR", VUVO_BUILD_ROOT, 1);
    // As root at the console, not through sudo: the window's user is root too.
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_USER");
    ::unsetenv("XAUTHORITY");
    if (::chdir(VUVO_SOURCE_ROOT) != 0) ::_exit(126);
    ::execlp("bash", "bash", "scripts/run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(read_until("press Ctrl-C to end", 240s)) << output_;
  const auto world = number_after(output_, "namespaces e2c([0-9]+) ");
  const auto service = number_after(output_, "service running, pid ([0-9]+)");
  const auto program = number_after(output_, "program started on [^,]+, pid ([0-9]+)");
  ASSERT_TRUE(world && service && program) << output_;
  const std::string ns = "e2c" + std::to_string(*world);
  ASSERT_TRUE(namespace_exists(ns));
  ASSERT_TRUE(alive(static_cast<pid_t>(*service)));
  ASSERT_TRUE(alive(static_cast<pid_t>(*program)));

  // Ctrl-C as the terminal sends it: to its foreground process group.
  const char interrupt = 0x03;
  ASSERT_EQ(::write(master_, &interrupt, 1), 1);
  (void)read_until("namespaces and fixtures removed", 90s);
  int status = 0;
  pid_t ended = 0;
  for (const auto end = Clock::now() + 30s; Clock::now() < end && ended == 0;) {
    ended = ::waitpid(run_, &status, WNOHANG);
    if (ended == 0) {
      (void)read_until("\n\n\n", 1s);
    }
  }
  ASSERT_EQ(ended, run_) << "the run did not end after Ctrl-C:\n" << output_;
  run_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")\n"
      << output_;
  EXPECT_EQ(output_.find("did not stop cleanly"), std::string::npos) << output_;
  EXPECT_NE(output_.find("service stopped"), std::string::npos) << output_;

  // Everything the run started is gone: a stop that was still under way gets a few seconds.
  for (const auto end = Clock::now() + 10s;
       Clock::now() < end && (namespace_exists(ns) || alive(static_cast<pid_t>(*service)) ||
                              alive(static_cast<pid_t>(*program)) || !in_session(static_cast<pid_t>(*world)).empty());)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(namespace_exists(ns)) << ns << " left behind";
  EXPECT_FALSE(namespace_exists("e2p" + std::to_string(*world))) << "the provider's namespace left behind";
  EXPECT_FALSE(alive(static_cast<pid_t>(*service))) << "the service left running";
  EXPECT_FALSE(alive(static_cast<pid_t>(*program))) << "the desktop program left running";
  EXPECT_TRUE(in_session(static_cast<pid_t>(*world)).empty()) << "processes of the run's session left running";
}

}  // namespace
}  // namespace vuvo::e2e
