#pragma once
// Child processes and jobs.
//
// A program is checked and run as one thing: the launcher opens the file once, hashes what it read
// through that descriptor and executes the same descriptor, so a file swapped on disk between the
// check and the start is never what runs. When a pin (expected SHA-256) is given, a different file
// never starts.
//
// A job ends every process in it, grandchildren included, when it is closed or destroyed. Processes
// join a job before they run their first instruction of the program, so nothing they fork escapes.
// Nothing here signals a bare process id: a process id can be reused by a stranger once the process
// is reaped (see docs/process.md for how the Linux side holds on to identities).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/hex.h"

namespace vuvo::platform {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
inline Deadline deadline_after(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

enum class StdStream { null, piped };

struct ProcessSpec {
  std::filesystem::path program;        // the file to run; a final symbolic link is refused
  std::vector<std::string> arguments;   // after the program name
  std::filesystem::path working_folder; // empty: the caller's
  StdStream standard_input = StdStream::null;
  StdStream standard_output = StdStream::null;
  StdStream standard_error = StdStream::null;
  std::optional<Sha256Digest> expected_sha256;
  std::uint64_t max_program_bytes = 64ull << 20;
  // Variables set for the child in addition to the inherited environment (replacing one of the same
  // name).
  std::vector<std::pair<std::string, std::string>> environment;
};

// The parent's end of a child's standard output or error.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Returns what is there (at most buffer.size() bytes), waiting until the deadline for something to
  // arrive; 0 bytes is the end of output. Errors: "timeout", "io_error".
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> buffer, Deadline deadline) = 0;
};

// The parent's end of a child's standard input.
class InputPipe {
 public:
  virtual ~InputPipe() = default;
  // Errors: "closed" (the child no longer reads), "timeout", "io_error".
  virtual Result<void> write_all(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
  // The child then reads the end of its input. Idempotent.
  virtual void close() = 0;
};

class Process {
 public:
  // Dropping a process that still runs kills and reaps it: a process object owns its child.
  virtual ~Process() = default;
  virtual std::uint32_t id() const = 0;
  // The exit code once the process ended (128 + signal number when a signal ended it); "timeout"
  // when it still runs at the deadline.
  virtual Result<int> wait(Deadline deadline) = 0;
  // Non-blocking: the exit code, or nothing while the process still runs.
  virtual std::optional<int> exit_code() = 0;
  bool alive() { return !exit_code().has_value(); }
  // Forced end. A process that already ended is not an error (and nobody else is ever hit).
  virtual Result<void> terminate() = 0;
  // Present only for the streams the spec piped.
  virtual InputPipe* standard_input() = 0;
  virtual OutputPipe* standard_output() = 0;
  virtual OutputPipe* standard_error() = 0;
};

class Job {
 public:
  // Destruction closes the job.
  virtual ~Job() = default;
  // Ends every process in the job and waits until they are gone. Idempotent; safe to call from a
  // thread other than the one that waits on a process of the job.
  virtual void close() = 0;
};

struct JobOptions {
  // Where the job's own group is made (Linux: a cgroup v2 folder). Empty: the launcher's default. A
  // caller passes the firewall's program cgroup here so that the job's processes keep the program's
  // firewall identity.
  std::filesystem::path cgroup_parent;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Error "job_failed".
  virtual Result<std::unique_ptr<Job>> create_job(const JobOptions& options = {}) = 0;
  // Starts the program, inside `job` when one is given. Errors: "not_found", "is_link",
  // "not_regular", "too_large", "io_error" (the program file), "hash_mismatch" (nothing started),
  // "start_failed" (the program could not be executed, or the working folder is unusable).
  virtual Result<std::unique_ptr<Process>> start(const ProcessSpec& spec, Job* job = nullptr) = 0;
};

// Splits a child's output into lines. A line that is only partly there when the deadline passes is
// kept and completed by a later call, so a pause inside a line never loses or cuts it.
class LineReader {
 public:
  enum class Status { line, too_long, end, timeout, error };
  struct Line {
    Status status = Status::end;
    std::string text;  // without the line feed and a carriage return before it
  };

  explicit LineReader(OutputPipe& pipe, std::size_t buffer_bytes = 8192);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line. `max_line_bytes` counts the line feed; a longer line gives too_long (and the
  // reader stops reading there). A last piece without a line feed at the end of output is a line.
  Line next(std::size_t max_line_bytes, Deadline deadline);

 private:
  OutputPipe& pipe_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string partial_;
  bool finished_ = false;
};

// One run of a tool to its end: stdout captured (at most `max_output` bytes kept), stderr and stdin
// null. Past the deadline the process is killed and the result is "timeout". Errors of start().
struct ToolRun {
  int exit_code = 0;
  std::string standard_output;
};
Result<ToolRun> run_tool(ProcessLauncher& launcher, ProcessSpec spec, Deadline deadline,
                         std::size_t max_output = 1 << 20, Job* job = nullptr);

// ---- Linux implementation -------------------------------------------------------------------------

enum class JobMechanism { automatic, cgroup, process_group };

struct LinuxProcessOptions {
  // automatic: a cgroup v2 child group with cgroup.kill when that works here, else a process group.
  JobMechanism job_mechanism = JobMechanism::automatic;
  // Default parent of job cgroups; empty: "vuvo.jobs" under the cgroup v2 mount.
  std::filesystem::path cgroup_parent;
};

std::unique_ptr<ProcessLauncher> make_linux_process_launcher(const LinuxProcessOptions& options = {});

}  // namespace vuvo::platform
