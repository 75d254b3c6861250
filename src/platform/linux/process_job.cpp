// Jobs on Linux: a cgroup v2 child group killed with cgroup.kill, or, where cgroups are not usable,
// a process group held by an anchor process.
//
// Why an anchor: killpg(pgid) is only safe while the group id cannot belong to anyone else. A group id
// is a process id; it stays taken while any process carries it as pid or group. The anchor is our own
// child that founds the group and is never reaped before the job closes, so the id cannot be handed
// to a stranger however the members come and go.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/cgroup2.h"
#include "platform/linux/process_detail.h"

namespace vuvo::platform::linux_detail {
namespace fs = std::filesystem;

int pidfd_open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

bool kill_by_pidfd(int pidfd) {
  if (pidfd < 0) return false;
  if (pidfd_signal(pidfd, SIGKILL) == 0) return true;
  return errno == ESRCH;
}

Result<fs::path> find_cgroup2_mount() {
  // The firewall's lookup: job groups must sit in the hierarchy its program identities live in.
  const auto mount = cgroup2::find_mount();
  if (!mount) return fail("not_supported", "no cgroup2 mount");
  return mount->mount_point;
}

namespace {

std::atomic<unsigned> job_counter{0};

bool write_text(const fs::path& file, std::string_view text) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Whether the group still holds a process, from its open cgroup.events; nullopt when it cannot be
// read (the group is gone: nothing left that we could still reach).
std::optional<bool> read_populated(int events) {
  char text[512];
  const ssize_t n = ::pread(events, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  std::istringstream in(text);
  std::string key;
  int value = 0;
  while (in >> key >> value)
    if (key == "populated") return value != 0;
  return std::nullopt;
}

// Until the group holds no process or the deadline passes. The kernel announces every change of
// cgroup.events to poll (POLLPRI), and a change after the last read wakes the next poll at once, so
// the wait is told of the group's emptying rather than polling for it.
void wait_until_unpopulated(const fs::path& dir, std::chrono::steady_clock::time_point until) {
  UniqueFd events(::open((dir / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events.valid()) return;
  for (;;) {
    const auto populated = read_populated(events.get());
    if (!populated || !*populated) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p{events.get(), POLLPRI, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) return;
  }
}

class CgroupJob final : public LinuxJob {
 public:
  CgroupJob(fs::path dir, UniqueFd procs) : dir_(std::move(dir)), procs_(std::move(procs)) {}
  ~CgroupJob() override { close(); }

  int cgroup_procs_fd() const override { return procs_.get(); }
  bool closed() const override { return closed_.load(); }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return;
    procs_.reset();
    write_text(dir_ / "cgroup.kill", "1");
    // cgroup.kill is asynchronous; the job is closed once nothing in it runs any more.
    wait_until_unpopulated(dir_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    for (int attempt = 0; attempt < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
  fs::path dir_;
  UniqueFd procs_;
};

class ProcessGroupJob final : public LinuxJob {
 public:
  ProcessGroupJob(pid_t anchor, UniqueFd pidfd) : anchor_(anchor), anchor_pidfd_(std::move(pidfd)) {}
  ~ProcessGroupJob() override { close(); }

  pid_t process_group() const override { return anchor_; }
  bool closed() const override { return closed_.load(); }

  void close() override {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return;
    // The anchor is unreaped until below, so the group id is still ours here.
    ::killpg(anchor_, SIGKILL);
    kill_by_pidfd(anchor_pidfd_.get());
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(anchor_pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
    }
    anchor_pidfd_.reset();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
  pid_t anchor_;
  UniqueFd anchor_pidfd_;
};

}  // namespace

Result<std::unique_ptr<LinuxJob>> make_cgroup_job(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("job_failed", "cgroup parent: " + ec.message());
  cgroup2::remove_abandoned_jobs(parent);
  const fs::path dir = parent / cgroup2::job_folder_name(::getpid(), job_counter.fetch_add(1));
  // The parent may be a program cgroup that the firewall removed as unused a moment ago: made again.
  int made = ::mkdir(dir.c_str(), 0755);
  for (int attempt = 0; made != 0 && errno == ENOENT && attempt < 3; ++attempt) {
    fs::create_directories(parent, ec);
    made = ::mkdir(dir.c_str(), 0755);
  }
  if (made != 0) return fail("job_failed", "cgroup mkdir: " + std::string(strerror(errno)));
  struct stat st {};
  UniqueFd procs(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!procs.valid() || ::stat((dir / "cgroup.kill").c_str(), &st) != 0) {
    ::rmdir(dir.c_str());
    return fail("job_failed", "cgroup without cgroup.procs or cgroup.kill");
  }
  return std::unique_ptr<LinuxJob>(new CgroupJob(dir, std::move(procs)));
}

Result<std::unique_ptr<LinuxJob>> make_process_group_job() {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t anchor = ::fork();
  if (anchor == 0) {
    // The anchor only holds the group id: no descriptors, no handlers, every signal blocked, gone with
    // the thread that made it (it then waits as a zombie, still holding the id, until close).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::setpgid(0, 0);
    ::close_range(0, ~0U, 0);
    for (;;) ::pause();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (anchor < 0) return fail("job_failed", "fork");
  ::setpgid(anchor, anchor);  // also here, so the group exists before the first member joins
  UniqueFd pidfd(pidfd_open_process(anchor));
  if (!pidfd.valid()) {
    ::kill(anchor, SIGKILL);  // our unreaped child: the pid cannot be anyone else's
    ::waitpid(anchor, nullptr, 0);
    return fail("job_failed", "pidfd_open");
  }
  return std::unique_ptr<LinuxJob>(new ProcessGroupJob(anchor, std::move(pidfd)));
}

}  // namespace vuvo::platform::linux_detail
