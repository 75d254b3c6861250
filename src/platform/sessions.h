#pragma once
// Sessions: which log-on session a process runs in, and which session owns the console right now.
//
// Linux stand-in (docs/service-host.md): an emulated session is a set of Linux sessions (setsid(2)
// leaders), recorded in a root-owned map under the system root. A process is in the emulated session
// of its Linux session leader; a process cannot join another Linux session, so it cannot move itself
// into the console session. Processes whose leader is not in the map are in no session.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "support/error.h"

namespace vuvo::platform {

// The console session id when no session is attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

class Sessions {
 public:
  virtual ~Sessions() = default;
  // Error codes: "no_such_process", "no_session", "session_map_unsafe", "io_error".
  virtual Result<std::uint32_t> process_session(pid_t pid) const = 0;
  // kNoConsoleSession when none is active (or no map exists).
  virtual std::uint32_t active_console_session() const = 0;
  // True when the process `pid` runs in the session that owns the console right now (false on any
  // error). `pidfd` is a handle the kernel gave for that very process (a pipe peer's, taken when it
  // connected): an implementation that can look at it answers only while it shows the process alive,
  // so a pid that went to another process since is never judged in its place. The two questions above
  // answer it where an implementation has nothing better.
  virtual bool in_console_session(pid_t pid, [[maybe_unused]] int pidfd) const {
    if (pid <= 0) return false;
    const std::uint32_t console = active_console_session();
    if (console == kNoConsoleSession) return false;
    auto session = process_session(pid);
    return session && *session == console;
  }
};

// Looks at the map at <root>/var/lib/vuvo/sessions.json on every query, so a change is seen at once: a
// file that is still the same, unchanged file (lstat: inode, size, times, owner, mode) is not parsed
// again.
// The map must be a regular file owned by root and writable by nobody else; otherwise every query
// fails ("session_map_unsafe") and no console session is reported.
//
// A leader the map names stands for its session only while it is the process the map recorded (pid
// and start time). in_console_session checks that once per leader and then holds a pidfd on it: while
// that shows the leader alive its pid cannot have been reused, so the check stands; once the leader
// has ended the entry stands for nothing until the map changes, even if a later process gets the pid
// within the same clock tick. The client's own session comes from getsid and counts only while its
// pidfd shows it alive.
class EmulatedSessions final : public Sessions {
 public:
  explicit EmulatedSessions(std::filesystem::path root);
  EmulatedSessions(EmulatedSessions&&) noexcept;
  EmulatedSessions& operator=(EmulatedSessions&&) noexcept;
  ~EmulatedSessions() override;
  Result<std::uint32_t> process_session(pid_t pid) const override;
  std::uint32_t active_console_session() const override;
  // From one look at the map; "false" as soon as pidfd shows the process ended.
  bool in_console_session(pid_t pid, int pidfd) const override;
  // The real uid of the first live leader (start time still matching) that the map lists for
  // `session`. Errors "no_session" (none listed or none alive), "session_map_unsafe", "io_error".
  Result<uid_t> session_user(std::uint32_t session) const;

 private:
  struct Cache;
  std::filesystem::path root_;
  std::unique_ptr<Cache> cache_;
};

// Writing the map: for the emulated log-on (tests, scripts/run). Root only.
class SessionMapWriter {
 public:
  explicit SessionMapWriter(std::filesystem::path root) : root_(std::move(root)) {}
  // Puts the Linux session led by `leader` (a live process that is its own session leader) into
  // emulated session `session`. Error codes: "not_session_leader", "no_such_process", "io_error".
  Result<void> assign(pid_t leader, std::uint32_t session);
  Result<void> set_active_console_session(std::uint32_t session);

 private:
  std::filesystem::path root_;
};

std::filesystem::path session_map_path(const std::filesystem::path& root);

}  // namespace vuvo::platform
