// The package runner is started by fork and exec and left running: it is reaped by a detached
// waiter thread, and ending the desktop program does not end it. pkexec ends with 126 when the
// authentication dialog was dismissed or consent refused, which is the declined prompt.
#include "platform/package_launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vuvo::platform {
namespace {

constexpr int kPkexecDismissed = 126;

class LinuxPackageLauncher final : public PackageLauncher {
 public:
  explicit LinuxPackageLauncher(LinuxPackageLauncherOptions options) : options_(std::move(options)) {}

  Result<void> launch_elevated(const SealedFile& package, const std::vector<std::string>& arguments) override {
    if (!package.valid() || options_.runner.empty()) return fail("launch_failed", "nothing to launch");
    std::vector<std::string> argv_text;
    if (options_.always_ask || ::geteuid() != 0) argv_text.push_back(options_.pkexec.string());
    argv_text.push_back(options_.runner.string());
    argv_text.push_back("--package");
    argv_text.push_back(package.path());
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int notice[2];
    if (::pipe2(notice, O_CLOEXEC) != 0) return fail("launch_failed", "pipe");
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      ::close(notice[0]);
      ::close(notice[1]);
      return fail("launch_failed", "/dev/null");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(notice[0]);
      ::close(notice[1]);
      ::close(null_fd);
      return fail("launch_failed", "fork");
    }
    if (pid == 0) {
      // Only async-signal-safe calls until exec. Its own session: the package outlives this program
      // and its terminal.
      ::setsid();
      ::dup2(null_fd, 0);
      ::dup2(notice[1], 1);
      ::dup2(null_fd, 2);
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(notice[1]);
    ::close(null_fd);

    // The first line decides; without it, the exit code says why the start failed.
    std::string line;
    char c = 0;
    while (line.size() < 256) {
      const ssize_t n = ::read(notice[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(notice[0]);
    if (line == kPackageStarted) {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return ok();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool via_pkexec = argv_text.front() == options_.pkexec.string();
    if (via_pkexec && WIFEXITED(status) && WEXITSTATUS(status) == kPkexecDismissed) {
      return fail("cancelled", "elevation declined");
    }
    return fail("launch_failed", "the package runner did not start");
  }

 private:
  LinuxPackageLauncherOptions options_;
};

}  // namespace

std::unique_ptr<PackageLauncher> make_linux_package_launcher(LinuxPackageLauncherOptions options) {
  return std::make_unique<LinuxPackageLauncher>(std::move(options));
}

}  // namespace vuvo::platform
