#pragma once
// State the desktop program's flows and commands share for the life of the process: the everyday
// runtime (the user's own intent about the connection), the process-wide flags and counters, and the
// emitter of the events the page listens to. Built once at start-up and passed down by reference, so
// tests build their own.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop_runtime/locks.h"

namespace vuvo::desktop_session {

struct EverydayRuntime {
  explicit EverydayRuntime(desktop_runtime::AsyncLock& lock) : preferences_lock(lock) {}

  // Taken around every read-modify-write of everyday-preferences.json (one of the program's named
  // locks, where its place in the lock order is written down).
  desktop_runtime::AsyncLock& preferences_lock;
  // Set by disconnect and sign-out, cleared by connect; an automatic connect gives way while it is set.
  std::atomic<bool> user_disconnected{false};
  // The start-up restore runs once: its only writer exchanges it with true.
  std::atomic<bool> startup_restore_started{false};
};

// The process-wide flags and counters outside the gateway's state.
struct ProcessState {
  // While set, the session owner keeps the service's access token fresh. Set by the connect flow, the
  // resume after an update and the restores; cleared only by disconnect and sign-out.
  std::atomic<bool> session_owner_armed{false};
  // Moved on by every throughput start, cancel and idle wait: a start still obtaining its grant that
  // finds it moved gives way.
  std::atomic<std::uint64_t> throughput_generation{0};
};

// Events to the page. An emit that cannot be delivered is dropped: no flow depends on it.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // `payload_json` is JSON text ("null" for none).
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

}  // namespace vuvo::desktop_session
