// The console-session check against real processes: children that change session, end, or lose
// their session's leader after a first answer, and a leader's pid given to a new session leader in a
// pid namespace of the test's own. A kept answer must never outlive what it stands for.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/sessions.h"
#include "service_host/harness.h"
#include "support/unique_fd.h"

namespace vuvo::platform {
namespace {

UniqueFd pidfd_of(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A child that does what it is told over a pipe, with only async-signal-safe calls (the test process
// may have threads): 's' makes it lead a new session, 'f' forks a grandchild that obeys `next`, any
// other byte (or the pipe's end) ends it. Each order is answered with a pid: the new session's, the
// grandchild's.
struct Orders {
  int order[2] = {-1, -1};
  int answer[2] = {-1, -1};
  Orders() {
    EXPECT_EQ(::pipe2(order, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  }
  ~Orders() {
    for (int fd : {order[0], order[1], answer[0], answer[1]}) ::close(fd);
  }
  pid_t tell(char what) const {
    pid_t got = -1;
    if (::write(order[1], &what, 1) != 1 || ::read(answer[0], &got, sizeof got) != sizeof got) return -1;
    return got;
  }
  void end() const { (void)!::write(order[1], "x", 1); }
};

[[noreturn]] void obey(const Orders& mine, const Orders* next) {
  for (;;) {
    char what = 0;
    if (::read(mine.order[0], &what, 1) != 1) ::_exit(0);
    pid_t got = -1;
    if (what == 's') {
      got = ::setsid();
    } else if (what == 'f' && next != nullptr) {
      got = ::fork();
      if (got == 0) obey(*next, nullptr);
    } else {
      ::_exit(0);
    }
    (void)!::write(mine.answer[1], &got, sizeof got);
  }
}

pid_t start_obeying(const Orders& mine, const Orders* next = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) obey(mine, next);
  return pid;
}

// Waits until `pid`, a child, has ended, and leaves it unreaped (its pid stays taken).
void wait_ended(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class ConsoleSessionCheck : public ::testing::Test {
 protected:
  // The test process leads its own session (own_session.cpp); the map puts it on the console.
  void SetUp() override { test::log_on_console(root.path()); }
  test::TempRoot root;
};

TEST_F(ConsoleSessionCheck, KeptAnswersEndWithWhatTheyStoodFor) {
  struct Case {
    const char* name;
    // Arranges the processes; may ask `sessions` once first, so that what it keeps is put to the test.
    // Returns the process to ask about and fills `probe` with its pidfd and the children to clean up.
    std::function<pid_t(EmulatedSessions& sessions, UniqueFd& probe, std::vector<pid_t>& children)> arrange;
    bool expected;
  };
  Orders a, b;
  const Case cases[] = {
      {"a child in the console session",
       [&](EmulatedSessions&, UniqueFd& probe, std::vector<pid_t>& children) {
         const pid_t child = start_obeying(a);
         children.push_back(child);
         probe = pidfd_of(child);
         return child;
       },
       true},
      {"the same child once it made a session of its own",
       [&](EmulatedSessions& sessions, UniqueFd& probe, std::vector<pid_t>& children) {
         const pid_t child = start_obeying(a);
         children.push_back(child);
         probe = pidfd_of(child);
         EXPECT_TRUE(sessions.in_console_session(child, probe.get()));
         EXPECT_EQ(a.tell('s'), child);
         return child;
       },
       false},
      {"a child that ended, not yet reaped, whose pid still names the console session",
       [&](EmulatedSessions& sessions, UniqueFd& probe, std::vector<pid_t>& children) {
         const pid_t child = start_obeying(a);
         children.push_back(child);
         probe = pidfd_of(child);
         EXPECT_TRUE(sessions.in_console_session(child, probe.get()));
         a.end();
         wait_ended(child);
         EXPECT_EQ(::getsid(child), ::getsid(0)) << "getsid alone would still answer for it";
         return child;
       },
       false},
      {"a member of a console session whose leader ended since the last answer",
       [&](EmulatedSessions& sessions, UniqueFd& probe, std::vector<pid_t>& children) {
         const pid_t leader = start_obeying(a, &b);
         children.push_back(leader);
         EXPECT_EQ(a.tell('s'), leader);
         EXPECT_TRUE(SessionMapWriter(root.path()).assign(leader, 1));
         const pid_t member = a.tell('f');
         children.push_back(member);  // reparented when the leader ends; killed at the end
         probe = pidfd_of(member);
         EXPECT_TRUE(sessions.in_console_session(member, probe.get()));
         a.end();
         wait_ended(leader);
         return member;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedSessions sessions(root.path());
    UniqueFd probe;
    std::vector<pid_t> children;
    const pid_t pid = c.arrange(sessions, probe, children);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(probe.valid());
    EXPECT_EQ(sessions.in_console_session(pid, probe.get()), c.expected);
    for (pid_t child : children) {
      ::kill(child, SIGKILL);
      reap(child);  // only our own children; a reparented grandchild is its new parent's to reap
    }
    // The test's own session again, for the next case.
    ASSERT_NO_FATAL_FAILURE(test::log_on_console(root.path()));
  }
}

// The client's pidfd comes from the connection: a client that sent its request and ended before the
// server looked is not answered for, although its pid, a zombie's, still names the console session.
TEST_F(ConsoleSessionCheck, AClientThatEndedBeforeTheCheckIsNotInTheSession) {
  auto server = PipeServer::create(root.path(), R"(\\.\pipe\ZezaRezEzurede.v1)",
                                   *access_list_from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->open_next_instance());
  const pid_t child = ::fork();
  if (child == 0) {
    auto c = open_pipe(root.path(), R"(\\.\pipe\ZezaRezEzurede.v1)");
    ::_exit(c ? 0 : 1);
  }
  wait_ended(child);
  auto connection = server->accept_client(std::chrono::milliseconds(2000));
  ASSERT_TRUE(connection) << connection.error().code;
  EXPECT_EQ(connection->peer_pid(), child);
  EXPECT_EQ(::getsid(child), ::getsid(0));
  auto pidfd = connection->peer_pidfd();
  EmulatedSessions sessions(root.path());
  EXPECT_FALSE(pidfd && sessions.in_console_session(child, pidfd->get()));
  reap(child);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A log-on's leader is held by a pidfd once a client of its session was answered; when the leader
// ends, that descriptor goes at the next question, whatever it is about, so log-ons that come and go
// leave no descriptors behind.
TEST_F(ConsoleSessionCheck, AnEndedLeadersDescriptorIsClosed) {
  EmulatedSessions sessions(root.path());
  const UniqueFd self = pidfd_of(::getpid());
  ASSERT_TRUE(sessions.in_console_session(::getpid(), self.get()));  // the test's own leader is held
  const std::size_t before = open_descriptors();
  for (std::uint32_t session = 2; session < 7; ++session) {
    SCOPED_TRACE(session);
    Orders orders;
    const std::size_t with_orders = open_descriptors();
    const pid_t leader = start_obeying(orders);
    ASSERT_EQ(orders.tell('s'), leader);
    ASSERT_TRUE(SessionMapWriter(root.path()).assign(leader, session));
    auto answered = sessions.process_session(leader);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, session);
    EXPECT_EQ(open_descriptors(), with_orders + 1) << "the leader is held while it lives";
    orders.end();
    reap(leader);
    EXPECT_TRUE(sessions.in_console_session(::getpid(), self.get()));
    EXPECT_EQ(open_descriptors(), with_orders) << "the ended leader's pidfd is still open";
  }
  EXPECT_EQ(open_descriptors(), before);
}

enum Step : int {
  kFine = 0,
  kNoProc = 10,
  kNotAnswered,
  kNoReuse,
  kStaleAnswer,
  kNewLeaderNotSeen,
};

// Runs inside a fresh pid namespace, as its first process: pids there are few and can be handed out
// again on purpose (ns_last_pid), which the machine's own namespace must not be made to do.
int reuse_a_leaders_pid(const std::filesystem::path& root) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return kNoProc;
  EmulatedSessions sessions(root);
  Orders leader_orders, member_orders;
  const pid_t leader = start_obeying(leader_orders, &member_orders);
  if (leader_orders.tell('s') != leader || !SessionMapWriter(root).assign(leader, 1)) return kNotAnswered;
  const pid_t member = leader_orders.tell('f');
  UniqueFd member_fd = pidfd_of(member);
  if (!sessions.in_console_session(member, member_fd.get())) return kNotAnswered;
  // The leader and its session's last member end and are reaped (the member was reparented to this
  // process): only then may the pid be given out again.
  ::kill(leader, SIGKILL);
  reap(leader);
  ::kill(member, SIGKILL);
  reap(member);
  std::ofstream("/proc/sys/kernel/ns_last_pid") << (leader - 1);
  Orders new_orders, new_member_orders;
  const pid_t newcomer = start_obeying(new_orders, &new_member_orders);
  if (newcomer != leader || new_orders.tell('s') != leader) return kNoReuse;
  const pid_t new_member = new_orders.tell('f');
  UniqueFd new_member_fd = pidfd_of(new_member);
  // The map still names the old leader's pid (and maybe, within the same clock tick, its start time).
  const bool stale = sessions.in_console_session(new_member, new_member_fd.get());
  // Put in the map for itself, the new session is on the console: the check above was not blind.
  const bool seen = SessionMapWriter(root).assign(newcomer, 1) &&
                    sessions.in_console_session(new_member, new_member_fd.get());
  ::kill(newcomer, SIGKILL);
  ::kill(new_member, SIGKILL);
  if (stale) return kStaleAnswer;
  return seen ? kFine : kNewLeaderNotSeen;
}

constexpr const char* kScenarioVariable = "VUVO_TEST_PID_REUSE_ROOT";

// The scenario runs in a fresh copy of this program, started with the variable set, before main and
// before any thread exists: ordinary code after fork is sound only in a process with one thread.
struct PidReuseScenario {
  PidReuseScenario() {
    const char* root = std::getenv(kScenarioVariable);
    if (root == nullptr) return;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoProc);
    const pid_t first = ::fork();
    if (first == 0) ::_exit(reuse_a_leaders_pid(root));
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }
};
const PidReuseScenario pid_reuse_scenario;

TEST_F(ConsoleSessionCheck, ALeaderPidGivenToANewSessionLeaderDoesNotCarryTheConsole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  const std::string variable = std::string(kScenarioVariable) + "=" + root.path().string();
  char* const environment[] = {const_cast<char*>(variable.c_str()), nullptr};
  char* const arguments[] = {const_cast<char*>("pid-reuse-scenario"), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::execve("/proc/self/exe", arguments, environment);
    ::_exit(101);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kFine) << "10: no proc; 11: not answered at first; 12: the pid was not reused; "
                                           "13: the kept answer outlived the leader; 14: the new leader was not seen";
}

}  // namespace
}  // namespace vuvo::platform
