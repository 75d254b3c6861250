/*
 * Emulates a Windows-style service manager on Linux, keeping its state in JSON files under the
 * root rather than in a daemon. The manager methods check a service's config and status records,
 * then launch, signal or delete it; the launched program calls the dispatcher's run(), which
 * proves itself against the same records and turns SIGTERM into a stop control. Status changes
 * flow back through set_status() into the file that queries read. Writers hold one file lock for
 * their whole operation, while queries read without it. Inside the service the order is run(),
 * register_control_handler(), then set_status().
 */
#include "platform/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/trusted_file.h"
#include "support/files.h"
#include "support/json.h"

namespace vuvo::platform {
namespace {

// launch_detached() sets this to the service's name and run() refuses to go on unless it matches,
// so a program started by hand is turned away early.
constexpr const char* kServiceEnv = "VUVO_SCM_SERVICE";

// What the store keeps about a service's process besides its status.
struct StatusRecord {
  // The last status written by the manager or by the service itself. It can outlive the process,
  // so callers judge it through effective().
  ServiceStatus status;
  // 0 means no process is recorded, and process_alive() then answers no without looking at /proc.
  pid_t pid = 0;
  std::uint64_t process_start = 0;  // guards against a reused pid
  // These are not on the program's command line: start_service() stores them here and run() hands
  // them to the main routine.
  std::vector<std::string> start_parameters;
};

// Names become file names in the store, so a slash or a leading dot is refused: "web-1.2" passes,
// while "a/b", ".." and ".lock" do not.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view start_type_name(StartType t) {
  switch (t) {
    case StartType::automatic:
      return "auto";
    case StartType::demand:
      return "demand";
    case StartType::disabled:
      return "disabled";
  }
  // Reached only by a value outside the enum, which is then stored as "demand" and so is not
  // started by boot().
  return "demand";
}

// Gives access to the records of one root. Callers that change something call lock() first and
// keep the object alive until their last write, since the lock ends with it; a plain reader may
// skip lock(). The lock is not recursive: a second Store locked in the same process waits for the
// first.
class Store {
 public:
  explicit Store(std::filesystem::path root) : dir_(service_store_path(root)) {}

  std::filesystem::path config_path(std::string_view name) const { return dir_ / (std::string(name) + ".service.json"); }
  std::filesystem::path status_path(std::string_view name) const { return dir_ / (std::string(name) + ".status.json"); }
  std::filesystem::path log_path(std::string_view name) const { return dir_ / (std::string(name) + ".log"); }
  const std::filesystem::path& dir() const { return dir_; }

  // One lock for every read-modify-write of the store, shared by managers and services.
  Result<void> lock() {
    if (auto ok = linux_detail::ensure_trusted_folder(dir_); !ok) return ok;
    // Close-on-exec matters here. A flock belongs to the open file, so a launched service that
    // inherited this descriptor would keep the store locked, and its own run() would then wait for
    // ever.
    lock_fd_ = ::open((dir_ / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return fail("io_error", "service store lock");
    // Waits without a time limit; a signal that interrupts the wait only makes it start again.
    while (::flock(lock_fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return fail("io_error", "service store lock");
    }
    return {};
  }
  ~Store() {
    // Closing the descriptor releases the lock. It is still -1 in a Store that was used for
    // reading alone.
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  Result<ServiceConfig> read_config(std::string_view name) const {
    if (!valid_name(name)) return fail("invalid_service_name", std::string(name));
    auto text = linux_detail::read_trusted_file(config_path(name));
    if (!text) {
      // A missing file gets its own code because create_service() takes exactly that code as proof
      // that the name is free.
      if (text.error().code == "not_found") return fail("service_does_not_exist", std::string(name));
      return std::unexpected(text.error());
    }
    auto doc = json::parse(*text);
    if (!doc) return fail("io_error", "service record unreadable");
    static constexpr json::Field fields[] = {{"name"}, {"program"}, {"arguments"}, {"start_type"}};
    auto slots = json::read_record(*doc, fields);
    if (!slots) return fail("io_error", "service record unreadable");
    ServiceConfig config;
    auto n = json::as_string(*(*slots)[0]);
    auto p = json::as_string(*(*slots)[1]);
    // The result is cast to StartType below, so the order here must follow the enum's values, and
    // the words must be the ones start_type_name() writes.
    static constexpr std::string_view types[] = {"auto", "demand", "disabled"};
    auto t = json::as_enum(*(*slots)[3], types, false);
    if (!n || !p || !t || !(*slots)[2]->is_array()) return fail("io_error", "service record unreadable");
    config.name = std::string(*n);
    config.program = std::string(*p);
    config.start_type = static_cast<StartType>(*t);
    for (const auto& a : *(*slots)[2]) {
      auto s = json::as_string(a);
      if (!s) return fail("io_error", "service record unreadable");
      config.arguments.emplace_back(*s);
    }
    return config;
  }

  Result<void> write_config(const ServiceConfig& config) const {
    json::Record doc;
    doc["name"] = config.name;
    doc["program"] = config.program.string();
    doc["arguments"] = config.arguments;
    doc["start_type"] = std::string(start_type_name(config.start_type));
    return files::replace_file(config_path(config.name), json::dump(doc) + "\n", {}, 0644);
  }

  // A service that never ran reads as STOPPED.
  Result<StatusRecord> read_status(std::string_view name) const {
    // The name is not checked here or in write_status(): callers have already passed it through
    // valid_name(), mostly by way of read_config().
    StatusRecord record;
    auto text = linux_detail::read_trusted_file(status_path(name));
    if (!text) {
      if (text.error().code == "not_found") return record;
      return std::unexpected(text.error());
    }
    auto doc = json::parse(*text);
    if (!doc) return fail("io_error", "status record unreadable");
    // Slots are addressed by position: 0 to 6 are the 32-bit status numbers in the order of
    // ServiceStatus, 7 is the pid, 8 the start time and 9 the parameters. A field put in the
    // middle shifts the indexes below.
    static constexpr json::Field fields[] = {{"service_type"}, {"current_state"}, {"controls_accepted"},
                                             {"win32_exit_code"}, {"service_specific_exit_code"}, {"checkpoint"},
                                             {"wait_hint"}, {"pid"}, {"process_start"}, {"start_parameters"}};
    auto slots = json::read_record(*doc, fields);
    if (!slots) return fail("io_error", "status record unreadable");
    std::uint32_t numbers[7];
    for (int i = 0; i < 7; ++i) {
      auto v = json::as_u32(*(*slots)[static_cast<std::size_t>(i)]);
      if (!v) return fail("io_error", "status record unreadable");
      numbers[i] = *v;
    }
    auto pid = json::as_u32(*(*slots)[7]);
    auto start = json::as_u64(*(*slots)[8]);
    if (!pid || !start || !(*slots)[9]->is_array()) return fail("io_error", "status record unreadable");
    record.status = {numbers[0], static_cast<ServiceState>(numbers[1]), numbers[2], numbers[3], numbers[4], numbers[5], numbers[6]};
    record.pid = static_cast<pid_t>(*pid);
    record.process_start = *start;
    for (const auto& a : *(*slots)[9]) {
      auto s = json::as_string(a);
      if (!s) return fail("io_error", "status record unreadable");
      record.start_parameters.emplace_back(*s);
    }
    return record;
  }

  Result<void> write_status(std::string_view name, const StatusRecord& record) const {
    json::Record doc;
    doc["service_type"] = record.status.service_type;
    doc["current_state"] = static_cast<std::uint32_t>(record.status.current_state);
    doc["controls_accepted"] = record.status.controls_accepted;
    doc["win32_exit_code"] = record.status.win32_exit_code;
    doc["service_specific_exit_code"] = record.status.service_specific_exit_code;
    doc["checkpoint"] = record.status.checkpoint;
    doc["wait_hint"] = record.status.wait_hint;
    doc["pid"] = static_cast<std::uint32_t>(record.pid);
    doc["process_start"] = record.process_start;
    doc["start_parameters"] = record.start_parameters;
    return files::replace_file(status_path(name), json::dump(doc) + "\n", {}, 0644);
  }

 private:
  std::filesystem::path dir_;
  int lock_fd_ = -1;
};

// The pid alone is not enough. With pid 4242 and start time 9000 on record, a later process 4242
// that started at 12000 counts as gone.
bool process_alive(const StatusRecord& record) {
  if (record.pid <= 0) return false;
  auto stat = linux_detail::read_proc_stat(record.pid);
  return stat && stat->start_time == record.process_start;
}

// What a client may rely on: a recorded process that is gone reads as an aborted stop.
ServiceQuery effective(const StatusRecord& record) {
  // Works on a copy and leaves the file alone. A record that says running, whose process has
  // ended, comes out as stopped with kErrorProcessAborted and pid 0, so a crashed service can be
  // started or deleted again.
  ServiceQuery q{record.status, record.pid};
  if (record.status.current_state == ServiceState::stopped) {
    q.pid = 0;
  } else if (!process_alive(record)) {
    q.status.current_state = ServiceState::stopped;
    q.status.controls_accepted = 0;
    q.status.win32_exit_code = kErrorProcessAborted;
    q.status.service_specific_exit_code = 0;
    q.pid = 0;
  }
  return q;
}

// Callers ask this before touching the lock, so that an ordinary user gets access_denied instead
// of an I/O error from the lock file.
Result<void> require_root() {
  if (::geteuid() != 0) return fail("access_denied", "the service manager needs root");
  return {};
}

// Sends a signal to exactly the recorded process (pidfd), never to a reused pid.
Result<void> signal_process(const StatusRecord& record, int sig) {
  // The pidfd is opened before the identity check on purpose. If the recorded process is still
  // alive afterwards, it held the pid all along and the pidfd must refer to it; checking first
  // would leave a gap in which the pid could change hands.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, record.pid, 0));
  if (pidfd < 0) return fail("service_not_active");
  Result<void> out;
  if (!process_alive(record)) {
    out = fail("service_not_active");
  } else if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) {
    out = fail("io_error", std::strerror(errno));
  }
  ::close(pidfd);
  return out;
}

// Continues after short writes and interruptions, and gives up silently on other errors. It uses
// nothing but write(), so the forked child may call it before exec.
void write_fully(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// False also covers end of file before n bytes, which launch_detached() relies on to tell a
// successful exec from a failed one.
bool read_fully(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Launch {
  pid_t pid = 0;
  // 0 means the program was executed; otherwise it is the errno that execve() left in the child.
  int exec_errno = 0;
};

// Starts the program detached: an intermediate child makes a new session, forks the service and exits,
// so the service is nobody's child. The service waits for `go` before exec, so the store names its pid
// before the program can look for itself there. Only async-signal-safe calls run between fork and exec.
Result<Launch> launch_detached(const ServiceConfig& config, const std::filesystem::path& root, const std::filesystem::path& log,
                               const std::function<Result<void>(pid_t)>& before_go) {
  // All strings and pointer arrays are built before fork(), because allocating memory in the child
  // is not async-signal-safe. The pointers lead into argv_text and env_text, so those vectors must
  // not change afterwards.
  std::vector<std::string> argv_text{config.program.string()};
  argv_text.insert(argv_text.end(), config.arguments.begin(), config.arguments.end());
  // This is the service's whole environment; nothing is passed on from the manager's own.
  std::vector<std::string> env_text{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "VUVO_ROOT=" + root.string(), std::string(kServiceEnv) + "=" + config.name};
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log_text = log.string();

  // pid_pipe brings the service's pid back from the intermediate child, go_pipe holds the service
  // until it is recorded, and exec_pipe reports a failed exec. Close-on-exec makes the last one
  // work: a successful exec closes the write end and the parent reads end of file.
  int pid_pipe[2], go_pipe[2], exec_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return fail("io_error", "pipe");
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) return fail("io_error", "pipe");
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return fail("io_error", "pipe");
  const pid_t first = ::fork();
  if (first < 0) return fail("io_error", "fork");
  if (first == 0) {
    ::setsid();
    // The second fork also means the service does not lead the new session, so opening a terminal
    // cannot make it the controlling one.
    const pid_t service = ::fork();
    if (service == 0) {
      char go = 0;
      if (::read(go_pipe[0], &go, 1) != 1) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      // Appending keeps the output of earlier runs.
      const int log_fd = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
      }
      // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset here; a
      // service should not depend on how its manager had set them.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::chdir("/");
      ::execve(argv[0], argv.data(), envp.data());
      // execve() returns only on failure, and errno is saved before another call can change it.
      const int err = errno;
      write_fully(exec_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    // A failed fork sends -1, which the parent's check for a positive pid rejects.
    write_fully(pid_pipe[1], &service, sizeof service);
    ::_exit(service > 0 ? 0 : 1);
  }
  ::close(pid_pipe[1]);
  ::close(go_pipe[0]);
  ::close(exec_pipe[1]);
  int wstatus = 0;
  // This reaps the intermediate child, which exits right after sending the pid; the service itself
  // is not waited for.
  while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
  }
  Launch launch;
  const bool got_pid = read_fully(pid_pipe[0], &launch.pid, sizeof launch.pid) && launch.pid > 0;
  ::close(pid_pipe[0]);
  // The callback runs while the service is still blocked on go_pipe, so its pid cannot vanish
  // through a normal exit while it is being recorded.
  Result<void> recorded = got_pid ? before_go(launch.pid) : fail("io_error", "fork");
  if (recorded) write_fully(go_pipe[1], "g", 1);
  ::close(go_pipe[1]);  // without the go byte the child ends
  if (!recorded) {
    ::close(exec_pipe[0]);
    return std::unexpected(recorded.error());
  }
  int err = 0;
  // A full int means exec failed, for example 2 for ENOENT. End of file leaves exec_errno at 0.
  // This read also holds the caller until the exec is decided.
  if (read_fully(exec_pipe[0], &err, sizeof err)) launch.exec_errno = err;
  ::close(exec_pipe[0]);
  return launch;
}

}  // namespace

// The right-hand side has to stay relative, since an absolute path would replace root: "/srv/box"
// gives "/srv/box/var/lib/vuvo/scm".
std::filesystem::path service_store_path(const std::filesystem::path& root) { return root / "var/lib/vuvo/scm"; }

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::stopped:
      return "STOPPED";
    case ServiceState::start_pending:
      return "START_PENDING";
    case ServiceState::stop_pending:
      return "STOP_PENDING";
    case ServiceState::running:
      return "RUNNING";
    case ServiceState::continue_pending:
      return "CONTINUE_PENDING";
    case ServiceState::pause_pending:
      return "PAUSE_PENDING";
    case ServiceState::paused:
      return "PAUSED";
  }
  // States read from a status file are cast from plain numbers, so a value may match no
  // enumerator.
  return "UNKNOWN";
}

Result<ServiceQuery> wait_for_service_state(ServiceStatusSource& manager, std::string_view name, ServiceState state,
                                            std::chrono::milliseconds timeout) {
  // Polls every 10 ms and queries at least once, even with a zero timeout. With 25 ms the queries
  // fall at about 0, 10, 20 and 30 ms, and the last one reports the timeout. A state that lasts
  // less than a poll can be missed, and a failed query ends the wait at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto q = manager.query_service(name);
    if (!q) return q;
    if (q->status.current_state == state) return q;
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("timed_out", "service is " + std::string(service_state_name(q->status.current_state)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- manager

Result<void> EmulatedServiceManager::create_service(const ServiceConfig& config) {
  if (auto ok = require_root(); !ok) return ok;
  if (!valid_name(config.name)) return fail("invalid_service_name", config.name);
  // The child changes to "/" and calls execve(), which does no PATH search, so a relative path
  // would not mean what the caller meant.
  if (!config.program.is_absolute()) return fail("invalid_parameter", "program path must be absolute");
  Store store(root_);
  if (auto ok = store.lock(); !ok) return ok;
  auto existing = store.read_config(config.name);
  if (existing) return fail("service_exists", config.name);
  // A record that exists but cannot be read is reported, not overwritten.
  if (existing.error().code != "service_does_not_exist") return std::unexpected(existing.error());
  // The config goes first because it is what makes the service exist; without a status file it
  // simply reads as never run.
  if (auto ok = store.write_config(config); !ok) return ok;
  return store.write_status(config.name, StatusRecord{});
}

Result<ServiceConfig> EmulatedServiceManager::query_config(std::string_view name) {
  return Store(root_).read_config(name);
}

Result<void> EmulatedServiceManager::start_service(std::string_view name, const std::vector<std::string>& parameters) {
  if (auto ok = require_root(); !ok) return ok;
  Store store(root_);
  if (auto ok = store.lock(); !ok) return ok;
  auto config = store.read_config(name);
  if (!config) return std::unexpected(config.error());
  if (config->start_type == StartType::disabled) return fail("service_disabled", std::string(name));
  auto current = store.read_status(name);
  if (!current) return std::unexpected(current.error());
  // Judged by effective(), so a record left at running by a crashed process does not block a new
  // start.
  if (effective(*current).status.current_state != ServiceState::stopped) return fail("service_already_running", std::string(name));

  // No controls are accepted yet, so stop_service() refuses until the service has reported a
  // status that accepts a stop.
  StatusRecord pending;
  pending.status = {kServiceWin32OwnProcess, ServiceState::start_pending, 0, kNoError, 0, 0, 0};
  pending.start_parameters = parameters;
  // Exec keeps both the pid and the start time, so what is read here before the go byte still
  // identifies the program afterwards.
  auto launched = launch_detached(*config, root_, store.log_path(name), [&](pid_t pid) -> Result<void> {
    auto stat = linux_detail::read_proc_stat(pid);
    if (!stat) return fail("io_error", "the service process vanished");
    pending.pid = pid;
    pending.process_start = stat->start_time;
    return store.write_status(name, pending);
  });
  if (!launched) return std::unexpected(launched.error());
  // The pending record is already on disk by now and has to be replaced by a stopped one. The
  // stored code is the same for every exec failure; the errno's text goes only to the caller.
  if (launched->exec_errno != 0) {
    StatusRecord stopped;
    stopped.status.win32_exit_code = kErrorFileNotFound;
    (void)store.write_status(name, stopped);
    return fail("program_not_found", std::strerror(launched->exec_errno));
  }
  // Success means the program was executed, not that it is running; wait_for_service_state() can
  // be used to wait for that.
  return {};
}

Result<ServiceQuery> EmulatedServiceManager::stop_service(std::string_view name) {
  if (auto ok = require_root(); !ok) return std::unexpected(ok.error());
  Store store(root_);
  if (auto ok = store.lock(); !ok) return std::unexpected(ok.error());
  if (auto config = store.read_config(name); !config) return std::unexpected(config.error());
  auto record = store.read_status(name);
  if (!record) return std::unexpected(record.error());
  const ServiceQuery now = effective(*record);
  if (now.status.current_state == ServiceState::stopped) return fail("service_not_active", std::string(name));
  if ((now.status.controls_accepted & kServiceAcceptStop) == 0) return fail("service_cannot_accept_control", std::string(name));
  if (auto sent = signal_process(*record, SIGTERM); !sent) return std::unexpected(sent.error());
  // This is the state from before the signal. The stop is only a request, and the service reports
  // its progress through set_status().
  return now;
}

// Takes no lock and changes nothing, so it also answers while a start or another change holds the
// store.
Result<ServiceQuery> EmulatedServiceManager::query_service(std::string_view name) {
  Store store(root_);
  if (auto config = store.read_config(name); !config) return std::unexpected(config.error());
  auto record = store.read_status(name);
  if (!record) return std::unexpected(record.error());
  return effective(*record);
}

Result<void> EmulatedServiceManager::delete_service(std::string_view name) {
  if (auto ok = require_root(); !ok) return ok;
  Store store(root_);
  if (auto ok = store.lock(); !ok) return ok;
  if (auto config = store.read_config(name); !config) return std::unexpected(config.error());
  auto record = store.read_status(name);
  if (!record) return std::unexpected(record.error());
  if (effective(*record).status.current_state != ServiceState::stopped) return fail("service_running", std::string(name));
  // The config is removed last: if an earlier step fails, the service still exists and the delete
  // can be repeated. Failing to remove the log does not count.
  if (auto ok = files::remove_file(store.status_path(name)); !ok) return ok;
  (void)files::remove_file(store.log_path(name));
  return files::remove_file(store.config_path(name));
}

Result<void> EmulatedServiceManager::boot() {
  if (auto ok = require_root(); !ok) return ok;
  std::vector<std::string> automatic;
  {
    // The Store lives in its own block so that its lock is released before start_service() takes
    // the same lock below; otherwise boot() would wait for itself.
    Store store(root_);
    if (auto ok = store.lock(); !ok) return ok;
    // A missing or unreadable counter starts again from 0, so this boot is stored as 1; a stored 4
    // becomes 5.
    std::uint64_t count = 0;
    if (auto old = linux_detail::read_trusted_file(store.dir() / "boot.json")) {
      if (auto doc = json::parse(*old); doc && doc->is_object() && doc->contains("boot_count")) {
        if (auto n = json::as_u64((*doc)["boot_count"])) count = *n;
      }
    }
    json::Record doc;
    doc["boot_count"] = count + 1;
    if (auto ok = files::replace_file(store.dir() / "boot.json", json::dump(doc) + "\n", {}, 0644); !ok) return ok;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(store.dir(), ec)) {
      const std::string file = entry.path().filename().string();
      constexpr std::string_view suffix = ".service.json";
      // "web.service.json" has 16 characters and the suffix 13, which leaves "web". The size check
      // drops a file that is named just like the suffix.
      if (file.size() <= suffix.size() || !file.ends_with(suffix)) continue;
      const std::string name = file.substr(0, file.size() - suffix.size());
      auto config = store.read_config(name);
      // A config that cannot be read is passed over, so it does not keep the others from starting.
      if (config && config->start_type == StartType::automatic) automatic.push_back(name);
    }
  }
  // Runs after the boot is counted and before a service is started; if it fails, none is.
  if (boot_step_) {
    if (auto ok = boot_step_(); !ok) return ok;
  }
  for (const auto& name : automatic) {
    auto started = start_service(name, {});
    // A service that is already running is fine, but another failure ends the boot and leaves the
    // remaining names unstarted.
    if (!started && started.error().code != "service_already_running") return started;
  }
  return {};
}

// ---- dispatcher

struct EmulatedServiceDispatcher::State {
  // Set by the constructor and not changed later, so it is read without the mutex, which guards
  // name and handler.
  std::filesystem::path root;
  std::mutex mutex;
  std::string name;  // set while run() is active
  ServiceControlHandler handler;
};

EmulatedServiceDispatcher::EmulatedServiceDispatcher(std::filesystem::path root) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
}
EmulatedServiceDispatcher::~EmulatedServiceDispatcher() = default;

Result<void> EmulatedServiceDispatcher::run(std::string_view service_name, ServiceMainRoutine main) {
  const char* env = std::getenv(kServiceEnv);
  if (env == nullptr || service_name != env) return fail("not_started_by_service_manager");
  StatusRecord record;
  {
    Store store(state_->root);
    // start_service() holds this lock until the exec has succeeded, so run() waits here until the
    // manager has finished with the record.
    if (auto ok = store.lock(); !ok) return fail("not_started_by_service_manager", ok.error().message);
    if (!store.read_config(service_name)) return fail("not_started_by_service_manager");
    auto read = store.read_status(service_name);
    // The environment variable is inherited by children, so the record decides: it must name this
    // very pid and still be start_pending. A child of the service fails on the pid, and a second
    // run() fails once another status was reported.
    if (!read || read->pid != ::getpid() || read->status.current_state != ServiceState::start_pending) {
      return fail("not_started_by_service_manager");
    }
    record = *read;
  }
  // Stop arrives as SIGTERM; it is taken from a signalfd on this thread, never by an async handler.
  sigset_t term;
  // The block comes before the service thread is created, because new threads inherit the mask. A
  // thread with SIGTERM unblocked could receive it and end the process, so run() should be called
  // before the program starts threads of its own.
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  const int sig_fd = ::signalfd(-1, &term, SFD_CLOEXEC);
  const int done_fd = ::eventfd(0, EFD_CLOEXEC);
  if (sig_fd < 0 || done_fd < 0) std::abort();  // cannot deliver controls: nothing sound to fall back to
  {
    std::lock_guard lock(state_->mutex);
    // Set before the thread starts, since the main routine registers its handler under this name.
    state_->name = std::string(service_name);
  }
  // The service's name comes first, as in argv: "web" started with "-v" gets {"web", "-v"}.
  std::vector<std::string> arguments{std::string(service_name)};
  arguments.insert(arguments.end(), record.start_parameters.begin(), record.start_parameters.end());
  // main is captured by reference, which holds because run() joins the thread before returning.
  // The eventfd write wakes the loop below once main is done.
  std::thread service([&main, arguments, done_fd]() mutable {
    main(std::move(arguments));
    const std::uint64_t one = 1;
    write_fully(done_fd, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Completion is looked at first, so a stop that arrives together with the end of main is not
    // delivered to a service that has finished.
    if (fds[1].revents & POLLIN) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sig_fd, &info, sizeof info) != sizeof info) continue;
      // The handler is copied and called without the mutex, because it will usually call
      // set_status(), which locks the same mutex and would deadlock. A stop that arrives before a
      // handler is registered is read and dropped.
      ServiceControlHandler handler;
      {
        std::lock_guard lock(state_->mutex);
        handler = state_->handler;
      }
      if (handler) handler(kServiceControlStop);
    }
  }
  service.join();
  ::close(sig_fd);
  ::close(done_fd);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // From here on set_status() and register_control_handler() fail. run() writes no status itself,
  // so the service has to report stopped before its main routine returns, or it will read as
  // aborted once the process ends.
  std::lock_guard lock(state_->mutex);
  state_->name.clear();
  state_->handler = nullptr;
  return {};
}

Result<void> EmulatedServiceDispatcher::register_control_handler(std::string_view service_name, ServiceControlHandler handler) {
  std::lock_guard lock(state_->mutex);
  // The name is empty outside run(), so registering too early or for another service fails. A
  // second registration replaces the first handler.
  if (state_->name.empty() || state_->name != service_name) return fail("service_not_running_here");
  state_->handler = std::move(handler);
  return {};
}

Result<void> EmulatedServiceDispatcher::set_status(const ServiceStatus& status) {
  std::string name;
  {
    std::lock_guard lock(state_->mutex);
    // A handler has to be registered first, so a service cannot announce that it accepts a stop
    // before it can receive one.
    if (!state_->handler) return fail("no_control_handler");
    name = state_->name;
  }
  Store store(state_->root);
  if (auto ok = store.lock(); !ok) return ok;
  // The record is read back so that the pid, start time and parameters the manager stored survive;
  // only the status part is replaced.
  auto record = store.read_status(name);
  if (!record) return std::unexpected(record.error());
  record->status = status;
  // A stopped service gives up its process identity at once, even though the process may still be
  // on its way out.
  if (status.current_state == ServiceState::stopped) {
    record->pid = 0;
    record->process_start = 0;
  }
  return store.write_status(name, *record);
}

}  // namespace vuvo::platform
