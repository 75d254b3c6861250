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
  // True when `pid` runs in the session that owns the console right now (false on any error): the
  // two questions above, which an implementation may answer from one look at its records.
  virtual bool in_console_session(pid_t pid) const {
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
class EmulatedSessions final : public Sessions {
 public:
  explicit EmulatedSessions(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::uint32_t> process_session(pid_t pid) const override;
  std::uint32_t active_console_session() const override;
  // From one read of the map.
  bool in_console_session(pid_t pid) const override;
  // The real uid of the first live leader (start time still matching) that the map lists for
  // `session`. Errors "no_session" (none listed or none alive), "session_map_unsafe", "io_error".
  Result<uid_t> session_user(std::uint32_t session) const;

 private:
  std::filesystem::path root_;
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
