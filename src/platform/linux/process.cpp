// Process launcher on Linux: open the program once, hash those bytes, execute that descriptor.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/process_detail.h"

extern char** environ;

namespace vuvo::platform {
namespace fs = std::filesystem;
using linux_detail::UniqueFd;

namespace linux_detail {

// Leaves the descriptor's state to the caller: revents may hold POLLHUP or POLLERR, which poll
// reports unasked, and the read or write that follows then finds the end or the error.
Result<short> poll_until(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. A deadline
      // already passed still polls once with 0, so a descriptor that is ready wins over the
      // timeout. The cap keeps the value within an int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    // The loop starts over so that the time left is worked out afresh; reusing timeout_ms would
    // stretch the deadline with every signal.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("io_error", std::string("poll: ") + std::strerror(errno));
    if (n == 0) return fail("timeout");
    return p.revents;
  }
}

}  // namespace linux_detail

namespace {

class LinuxOutputPipe final : public OutputPipe {
 public:
  explicit LinuxOutputPipe(UniqueFd fd) : fd_(std::move(fd)) {}
  // Returns as soon as some bytes are there; 0 means every write end is closed. The descriptor is
  // non-blocking, so when poll's promise does not hold, read gives EAGAIN and the wait resumes
  // under the same deadline.
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer, Deadline deadline) override {
    for (;;) {
      auto ready = linux_detail::poll_until(fd_.get(), POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("io_error", std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  UniqueFd fd_;
};

class LinuxInputPipe final : public InputPipe {
 public:
  explicit LinuxInputPipe(UniqueFd fd) : fd_(std::move(fd)) {}

  // The lock is held for the whole transfer, so two callers' bytes do not mix. After a timeout or
  // an error part of the bytes may already be in the pipe, and the result does not say how many.
  Result<void> write_all(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    std::lock_guard lock(mutex_);
    if (!fd_.valid()) return fail("closed");
    // A child that stopped reading must give us EPIPE, not a SIGPIPE that ends the whole service:
    // the signal is held back on this thread and a pending one it caused is consumed.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before this call belongs to someone else and must not be
    // swallowed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    Result<void> result = ok();
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto ready = linux_detail::poll_until(fd_.get(), POLLOUT, deadline);
      if (!ready) {
        result = std::unexpected(ready.error());
        break;
      }
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n >= 0) {
        // A pipe with little room takes only part of the bytes; the next round goes on from done.
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      result = errno == EPIPE ? fail("closed") : fail("io_error", std::string("write: ") + std::strerror(errno));
      break;
    }
    if (!was_pending) {
      // The zero timeout only collects what is already pending. It has to happen before the old
      // mask returns, or the signal would be delivered at that moment.
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
  }

  // Ends the child's input. It takes the same lock as write_all, so it waits for a write in
  // progress and the descriptor is not closed under it.
  void close() override {
    std::lock_guard lock(mutex_);
    fd_.reset();
  }

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

// Follows the child through its pidfd, which turns readable when the child ends. The exit code is
// collected once, in exit_code, and kept; wait, terminate and the destructor all go through that
// method.
class LinuxProcess final : public Process {
 public:
  LinuxProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // A process still running is killed and then waited for, so dropping the object leaves neither a
  // running child nor a zombie.
  ~LinuxProcess() override {
    if (!exit_code()) {
      linux_detail::kill_by_pidfd(pidfd_.get());
      (void)wait(kNoDeadline);
    }
  }

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

  // Sleeps in poll without holding mutex_, so another thread can call exit_code or terminate
  // meanwhile. If that thread collects the code first, the next round finds it in code_.
  Result<int> wait(Deadline deadline) override {
    for (;;) {
      if (auto code = exit_code()) return *code;
      auto ready = linux_detail::poll_until(pidfd_.get(), POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
    }
  }

  // Never blocks; nullopt means still running. A successful waitid reaps the child and cannot be
  // repeated, so the lock covers both the call and the storing of its result.
  std::optional<int> exit_code() override {
    std::lock_guard lock(mutex_);
    if (code_) return code_;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
      // Someone else reaped it (SIGCHLD ignored or a stray waitpid): it ended, code unknown.
      if (errno == ECHILD) code_ = -1;
      return code_;
    }
    // With WNOHANG, waitid also succeeds when nothing has ended; si_pid then stays 0.
    if (info.si_pid == 0) return std::nullopt;
    // Shell convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
    code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return code_;
  }

  // Sends SIGKILL and returns without waiting; the code comes from wait or exit_code. A child that
  // ends between the check and the signal still counts as success.
  Result<void> terminate() override {
    if (exit_code()) return ok();
    if (!linux_detail::kill_by_pidfd(pidfd_.get()))
      return fail("io_error", std::string("pidfd_send_signal: ") + std::strerror(errno));
    return ok();
  }

  // Null unless the stream was started as piped. The process owns the pipes, so these pointers end
  // with it.
  InputPipe* standard_input() override { return stdin_.get(); }
  OutputPipe* standard_output() override { return stdout_.get(); }
  OutputPipe* standard_error() override { return stderr_.get(); }

  std::unique_ptr<LinuxInputPipe> stdin_;
  std::unique_ptr<LinuxOutputPipe> stdout_;
  std::unique_ptr<LinuxOutputPipe> stderr_;

 private:
  std::mutex mutex_;
  pid_t pid_;
  UniqueFd pidfd_;
  std::optional<int> code_;
};

struct OpenedProgram {
  UniqueFd fd;
  bool script = false;
};

// Each later step works on the one descriptor opened here, so replacing the file at that path
// afterwards does not change what is executed.
Result<OpenedProgram> open_and_check(const ProcessSpec& spec) {
  UniqueFd fd(::open(spec.program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail("not_found", spec.program.string());
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link.
    if (err == ELOOP) return fail("is_link", spec.program.string());
    return fail("io_error", spec.program.string() + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("io_error", "fstat");
  if (!S_ISREG(st.st_mode)) return fail("not_regular", spec.program.string());
  // Checked before the allocation, since the whole file is read into memory.
  if (static_cast<std::uint64_t>(st.st_size) > spec.max_program_bytes) return fail("too_large", spec.program.string());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread leaves the file offset of the descriptor at the start.
    const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // 0 here means the file shrank after fstat; without this case the loop would not end.
    if (n <= 0) return fail("io_error", "read " + spec.program.string());
    done += static_cast<std::size_t>(n);
  }
  if (spec.expected_sha256 && sha256(bytes) != *spec.expected_sha256)
    return fail("hash_mismatch", spec.program.string());
  OpenedProgram opened;
  opened.script = bytes.size() >= 2 && bytes[0] == '#' && bytes[1] == '!';
  opened.fd = std::move(fd);
  return opened;
}

// What a child reports through its status pipe when it cannot get to the program.
struct ChildFailure {
  int stage;
  int error;
};
// Starts at 1 and follows the order of the steps in run_child.
enum Stage { kJoinCgroup = 1, kJoinGroup, kStdio, kFolder, kExec };
const char* stage_name(int stage) {
  switch (stage) {
    case kJoinCgroup: return "joining the job's cgroup";
    case kJoinGroup: return "joining the job's process group";
    case kStdio: return "standard handles";
    case kFolder: return "working folder";
    default: return "exec";
  }
}

[[noreturn]] void child_fail(int status_fd, int stage) {
  // errno is copied first, before the write can change it. The record is far smaller than
  // PIPE_BUF, so the parent reads it in one piece.
  const ChildFailure failure{stage, errno};
  (void)!::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Only async-signal-safe calls from here to exec: the parent may have other threads.
[[noreturn]] void run_child(const OpenedProgram& program, const ProcessSpec& spec, char* const* argv,
                            char* const* envp, const int stdio[3], int status_fd,
                            const linux_detail::LinuxJob* job) {
  // "0" stands for the writing process itself. The child joins before exec, so whatever the
  // program forks is born inside the job.
  if (job != nullptr && job->cgroup_procs_fd() >= 0 && ::write(job->cgroup_procs_fd(), "0", 1) != 1)
    child_fail(status_fd, kJoinCgroup);
  if (job != nullptr && job->process_group() > 0 && ::setpgid(0, job->process_group()) != 0)
    child_fail(status_fd, kJoinGroup);
  // Handlers go back to default before the mask is cleared; otherwise a signal held back until
  // then could run one of the parent's handlers in the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] == target) {
      // dup2 onto the same number would leave close-on-exec set, and the stream would vanish at
      // exec. The flag is cleared by hand instead.
      if (::fcntl(target, F_SETFD, 0) != 0) child_fail(status_fd, kStdio);
    } else if (::dup2(stdio[target], target) != target) {
      child_fail(status_fd, kStdio);
    }
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // An interpreter reads a script through /dev/fd/N, so that descriptor must survive exec.
  if (program.script) ::fcntl(program.fd.get(), F_SETFD, 0);
  // The program is already open, so a relative program path was resolved against the parent's
  // folder, not this one.
  if (!spec.working_folder.empty() && ::chdir(spec.working_folder.c_str()) != 0) child_fail(status_fd, kFolder);
  ::fexecve(program.fd.get(), argv, envp);
  // Reached only when fexecve failed; on success it does not return.
  child_fail(status_fd, kExec);
}

class LinuxProcessLauncher final : public ProcessLauncher {
 public:
  explicit LinuxProcessLauncher(LinuxProcessOptions options) : options_(std::move(options)) {}

  // The job's own parent folder goes before the launcher's, then "vuvo.jobs" under the cgroup
  // mount. Unless the cgroup mechanism was demanded, a failure on that way falls through to a
  // process group.
  Result<std::unique_ptr<Job>> create_job(const JobOptions& job_options) override {
    if (options_.job_mechanism != JobMechanism::process_group) {
      fs::path parent = job_options.cgroup_parent.empty() ? options_.cgroup_parent : job_options.cgroup_parent;
      if (parent.empty()) {
        auto mount = linux_detail::find_cgroup2_mount();
        if (mount) parent = *mount / "vuvo.jobs";
      }
      if (!parent.empty()) {
        auto job = linux_detail::make_cgroup_job(parent);
        if (job) return std::unique_ptr<Job>(std::move(*job));
        if (options_.job_mechanism == JobMechanism::cgroup) return std::unexpected(job.error());
      } else if (options_.job_mechanism == JobMechanism::cgroup) {
        return fail("job_failed", "no cgroup v2 here");
      }
    }
    auto job = linux_detail::make_process_group_job();
    if (!job) return std::unexpected(job.error());
    return std::unique_ptr<Job>(std::move(*job));
  }

  Result<std::unique_ptr<Process>> start(const ProcessSpec& spec, Job* job) override {
    const auto* linux_job = dynamic_cast<const linux_detail::LinuxJob*>(job);
    // A null job is allowed and means the child joins none. A non-null one that fails the cast
    // comes from another implementation.
    if (job != nullptr && (linux_job == nullptr || linux_job->closed()))
      return fail("start_failed", "the job is closed or not one of ours");
    auto program = open_and_check(spec);
    if (!program) return std::unexpected(program.error());

    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid()) return fail("start_failed", "/dev/null");
    // [stream][0 = read end, 1 = write end]
    UniqueFd ends[3][2];
    const StdStream modes[3] = {spec.standard_input, spec.standard_output, spec.standard_error};
    int child_stdio[3];
    for (int i = 0; i < 3; ++i) {
      // A stream that is not piped gets /dev/null, so the child does not inherit the parent's own
      // handles.
      child_stdio[i] = null_fd.get();
      if (modes[i] != StdStream::piped) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail("start_failed", "pipe");
      ends[i][0].reset(fds[0]);
      ends[i][1].reset(fds[1]);
      child_stdio[i] = i == 0 ? fds[0] : fds[1];
    }
    int status_fds[2];
    if (::pipe2(status_fds, O_CLOEXEC) != 0) return fail("start_failed", "pipe");
    // The write end is close-on-exec: a successful exec closes it and the parent reads end of
    // file, while a failed step sends a ChildFailure first.
    UniqueFd status_read(status_fds[0]), status_write(status_fds[1]);

    std::vector<std::string> argv_text;
    argv_text.reserve(spec.arguments.size() + 1);
    argv_text.push_back(spec.program.string());
    for (const auto& a : spec.arguments) argv_text.push_back(a);
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete; a growing vector moves its strings and
    // would leave them dangling. The same holds for added and envp.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> added;
    for (const auto& [name, value] : spec.environment) added.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // The '=' must follow directly: a variable PATH replaces "PATH=/bin" but leaves "PATHS=x",
      // whose character at index 4 is 'S'.
      const bool replaced = std::any_of(spec.environment.begin(), spec.environment.end(), [&](const auto& variable) {
        return text.size() > variable.first.size() && text.starts_with(variable.first) &&
               text[variable.first.size()] == '=';
      });
      if (!replaced) envp.push_back(*entry);
    }
    for (auto& a : added) envp.push_back(a.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) return fail("start_failed", "fork");
    if (pid == 0) run_child(*program, spec, argv.data(), envp.data(), child_stdio, status_write.get(), linux_job);

    // The parent's copy must go before the read below, or that read would never see end of file.
    status_write.reset();
    // Likewise the child's ends: with a write end still open here, its output would never end for
    // the reader.
    for (int i = 0; i < 3; ++i) ends[i][i == 0 ? 0 : 1].reset();
    // Our unreaped child: its pid cannot be reused before we wait for it, so this pidfd is its own.
    UniqueFd pidfd(linux_detail::pidfd_open_process(pid));
    ChildFailure failure{};
    ssize_t got;
    while ((got = ::read(status_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got != 0 || !pidfd.valid()) {
      // Without a pidfd the exec may have succeeded and the program be running, so it is killed
      // before the wait. After a reported failure the child exits by itself.
      if (!pidfd.valid()) ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (got == static_cast<ssize_t>(sizeof failure))
        return fail("start_failed", std::string(stage_name(failure.stage)) + ": " + std::strerror(failure.error));
      return fail("start_failed", "pidfd_open");
    }

    auto process = std::make_unique<LinuxProcess>(pid, std::move(pidfd));
    // poll reports room for some bytes, but a blocking write of more would sleep past its
    // deadline. Only our end changes; the child's end is a separate open file and stays blocking.
    auto nonblocking = [](UniqueFd& fd) {
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      return std::move(fd);
    };
    if (modes[0] == StdStream::piped) process->stdin_ = std::make_unique<LinuxInputPipe>(nonblocking(ends[0][1]));
    if (modes[1] == StdStream::piped) process->stdout_ = std::make_unique<LinuxOutputPipe>(nonblocking(ends[1][0]));
    if (modes[2] == StdStream::piped) process->stderr_ = std::make_unique<LinuxOutputPipe>(nonblocking(ends[2][0]));
    return std::unique_ptr<Process>(std::move(process));
  }

 private:
  LinuxProcessOptions options_;
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_linux_process_launcher(const LinuxProcessOptions& options) {
  return std::make_unique<LinuxProcessLauncher>(options);
}

}  // namespace vuvo::platform
