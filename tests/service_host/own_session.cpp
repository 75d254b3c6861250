// Sessions are Linux sessions here, so each test binary leads its own: before any test or thread runs,
// a process that cannot start a session (a group leader) forks and lets the child carry on.
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct OwnSession {
  OwnSession() {
    if (::setsid() >= 0) return;
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      ::setsid();
      return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
};

const OwnSession own_session;

}  // namespace
