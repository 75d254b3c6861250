#pragma once
// Files under the system root that clients trust (the service manager store, the session map) must be
// owned by root and writable by nobody else, and so must the folder they are in; otherwise any local
// user could pose as the service or move a process into the console session.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/error.h"
#include "support/unique_fd.h"

namespace vuvo::platform::linux_detail {

// "not_found" when missing, "unsafe_owner" when the file or its folder is not root's alone,
// "not_regular", "too_large", "io_error".
Result<std::string> read_trusted_file(const std::filesystem::path& path, std::size_t max_bytes = 1 << 16);

// Creates the folder chain below `root` as needed (mode 0755) and checks that the last folder is
// root's alone. Error codes: "unsafe_owner", "io_error".
Result<void> ensure_trusted_folder(const std::filesystem::path& folder);
// The same, and opens the folder: the descriptor is the folder that was checked, so work done through
// it (the *at calls) stays in that folder whatever happens to the path later. Error codes as above.
Result<UniqueFd> open_trusted_folder(const std::filesystem::path& folder);

// Fields of /proc/<pid>/stat that identify a process beyond its reusable pid.
struct ProcStat {
  pid_t session = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
  char state = '?';
};
// "no_such_process" when the process is gone.
Result<ProcStat> read_proc_stat(pid_t pid);

// A pidfd for the process that has `pid` at this moment; -1 when there is none.
int open_pidfd(pid_t pid);
// False once the process a pidfd stands for has ended (a zombie has ended) and on any error. While it
// shows alive its pid cannot have gone to another process, so what was learnt about the pid after the
// pidfd was taken and before this answer is about that very process.
bool pidfd_shows_alive(int pidfd);

}  // namespace vuvo::platform::linux_detail
