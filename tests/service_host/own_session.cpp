// Sessions are Linux sessions here, so each test binary leads its own: before any test or thread runs,
// a process that cannot start a session (a group leader) forks and lets the child carry on.
//
// The parent stays in the terminal's process group while the child has left it, so what the terminal
// sends (Ctrl-C, a hang-up) and what a supervisor sends reaches only the parent. It passes each such
// signal on to the child, which ends through its own tear-down, and waits for it: killing the parent
// alone would leave the child, and all it started, running with nobody to stop it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t carried_on = 0;

void pass_on(int signal) {
  if (carried_on > 0) ::kill(static_cast<pid_t>(carried_on), signal);
}

struct OwnSession {
  OwnSession() {
    if (::setsid() >= 0) return;
    // Signals that arrive between the fork and the handlers are held, not lost.
    constexpr int kPassed[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    sigset_t passed, before;
    ::sigemptyset(&passed);
    for (const int s : kPassed) ::sigaddset(&passed, s);
    ::sigprocmask(SIG_BLOCK, &passed, &before);
    const pid_t child = ::fork();
    if (child < 0) {
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      return;
    }
    if (child == 0) {
      ::setsid();
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      return;
    }
    carried_on = child;
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    ::sigemptyset(&forward.sa_mask);
    for (const int s : kPassed) ::sigaction(s, &forward, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
};

const OwnSession own_session;

}  // namespace
