#pragma once
// Pieces shared by the process launcher, its jobs and the process stand-ins of the scripts.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "platform/process.h"
#include "support/error.h"
#include "support/unique_fd.h"

namespace vuvo::platform::linux_detail {

using vuvo::UniqueFd;

// Waits until `fd` reports one of `events` or the deadline passes ("timeout", "io_error").
Result<short> poll_until(int fd, short events, Deadline deadline);

// A job as the launcher sees it: what a new child must do before it runs the program.
class LinuxJob : public Job {
 public:
  // The job's cgroup.procs, opened for writing; the child writes "0" to it to join. -1: none.
  virtual int cgroup_procs_fd() const { return -1; }
  // The process group the child joins. 0: none.
  virtual pid_t process_group() const { return 0; }
  virtual bool closed() const = 0;
};

// The cgroup v2 mount of this process ("not_supported" when there is none).
Result<std::filesystem::path> find_cgroup2_mount();

Result<std::unique_ptr<LinuxJob>> make_cgroup_job(const std::filesystem::path& parent);
Result<std::unique_ptr<LinuxJob>> make_process_group_job();

// glibc 2.36 declares these without C linkage for C++, so they are reached through syscall(2).
int pidfd_open_process(pid_t pid);
int pidfd_signal(int pidfd, int sig);

// Sends SIGKILL through a pidfd: a process that ended (even one whose pid was reused since) is never
// hit. True when the signal was sent or the process had already ended.
bool kill_by_pidfd(int pidfd);

}  // namespace vuvo::platform::linux_detail
