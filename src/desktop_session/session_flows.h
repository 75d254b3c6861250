#pragma once
// The flows that decide when the desktop program asks the service to connect and keeps the account
// session alive: the session owner (its thread and its round), the connect flow, the resume of the
// connection an update left behind, the restore of the signed-in state and the start-up restore.
//
// They meet the commands only through the gateway's counters and locks, the everyday runtime's flags
// and the process-wide flags: a later intent of the user moves `connection_generation` on, and a flow
// that finds it moved once it holds `connection_lock` gives up with "cancelled".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "desktop_runtime/runtime.h"
#include "desktop_session/everyday_runtime.h"
#include "desktop_state/state_folder.h"
#include "gateway/api_records.h"
#include "gateway/session.h"
#include "pipe_client/pipe_response.h"

namespace vuvo::desktop_session {

using desktop_runtime::Task;

// Hands the transport policy in force to the service, fetching it first when `force` asks or when it
// is due; true only when the service took it. The program gives the gateway's policy refresh; tests
// give their own.
using PolicyRefresher = std::function<Task<bool>(bool force)>;

// Everything the flows reach. All of it outlives every flow.
struct SessionFlows {
  gateway::GatewayState& gateway;
  EverydayRuntime& everyday;
  ProcessState& process;
  desktop::StateFolder state;
  EventEmitter& events;
  // The pauses of the throughput idle wait and of the resume's polls.
  desktop_runtime::Sleeper& sleeper;
  PolicyRefresher refresh_transport_policy;
};

inline constexpr std::string_view kSessionExpiredEvent = "vuvo-session-expired";

// ---- session owner

inline constexpr std::chrono::seconds kSessionOwnerPause{2};
inline constexpr std::chrono::seconds kSessionRefreshGate{90};

// "protected", "verifying", "switching", "reconnecting", "issue": the phases for which the session
// is kept alive. No state counts as inactive.
bool is_active_state(const std::optional<std::string>& state);

// One pass: the connection's state, then, at most once per kSessionRefreshGate (measured on the
// gateway's boot clock from `last_refresh_attempt`, so time asleep counts towards it as it counts
// towards the token's lifetime), a session refresh whose new access token goes to the service while
// no other intent moved the generation on. A refused session stops the connection and tells the page.
// Reports nothing.
Task<void> run_session_owner_round(SessionFlows& flows, platform::BootClock::time_point& last_refresh_attempt);

// With an active connection: arms the owner and hands the service a current access token at once.
// Callers hold no sign_in_lock. Reports nothing.
Task<void> arm_session_owner(SessionFlows& flows);

// The pause between passes. The program waits for real; tests count and end the thread.
class OwnerSleeper {
 public:
  virtual ~OwnerSleeper() = default;
  // False when the thread is to end.
  virtual bool sleep(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

class SteadyOwnerSleeper final : public OwnerSleeper {
 public:
  bool sleep(std::chrono::milliseconds duration, std::stop_token stop) override;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
};

// The thread's body: pause, and while the owner is armed run one round to completion on the runtime.
// Returns only when `stop` is requested (or the sleeper says so).
void run_session_owner_thread(SessionFlows& flows, desktop_runtime::Runtime& runtime, OwnerSleeper& sleeper,
                              std::stop_token stop = {});

// The thread itself, for the program: started once, it runs until the program ends; the destructor
// ends it between two passes (a pass under way finishes first), before the runtime goes.
class SessionOwnerThread {
 public:
  SessionOwnerThread(SessionFlows& flows, desktop_runtime::Runtime& runtime);
  ~SessionOwnerThread();
  SessionOwnerThread(const SessionOwnerThread&) = delete;
  SessionOwnerThread& operator=(const SessionOwnerThread&) = delete;
  // Error "thread" when the thread cannot be started.
  Result<void> start();

 private:
  SessionFlows& flows_;
  desktop_runtime::Runtime& runtime_;
  SteadyOwnerSleeper sleeper_;
  std::jthread thread_;
};

// ---- connect

// The connect request's mode for the page's mode text, compared byte for byte: "Automatic",
// "WireGuard", "UDP", "TCP".
std::optional<ConnectionMode> connection_mode_from_text(std::string_view text);

// The one road to `connect`. Without `expected_generation` (the user's connect) it claims the next
// generation; with one (the automatic connect) it claims E+1 only while the generation is still E and
// the user has not disconnected. The reply comes back whatever its `ok`. Errors: "cancelled",
// "unsupported_mode", "transport_policy_service_unavailable", "invalid_response", "transient",
// "service_unavailable", "invalid_preferences", "storage", and those of ensure_access_token.
Task<Result<pipe_client::PipeResponse>> run_connect_flow(SessionFlows& flows, std::optional<std::uint64_t> expected_generation,
                                                         std::string location_id, std::string mode,
                                                         std::optional<std::string> port_id);

// ---- resume and restore

inline constexpr int kResumePolls = 90;
inline constexpr std::chrono::milliseconds kResumePollPause{1000};

// After a sign-in or renewal while the service holds its update guard: keeps the session, rebuilds the
// connection the guard recorded, waits for protection (arming the owner) and loads the account. The
// caller holds sign_in_lock for the whole run; a stale access token is renewed without taking it
// again. Errors: "storage", "transient", "invalid_response", "update_repair_required", "rejected",
// and those of the token renewal and of fetch_account_and_locations.
Task<Result<gateway::AccountCatalog>> resume_after_update(SessionFlows& flows, gateway::ApiSession session);

// The signed-in state without the account key: the live session, else the stored refresh token.
// Nothing (no catalog) when no token is stored. Errors: "storage", "rejected", and those of the
// session request, the resume and establish_session.
Task<Result<std::optional<gateway::AccountCatalog>>> run_restore(SessionFlows& flows);

// Once per process: restore, then connect to the preferred location when the user asked for it and
// nothing the user did since says otherwise. Reports nothing.
Task<void> run_startup_restore(SessionFlows& flows);
// Starts run_startup_restore detached on the runtime and returns at once.
void spawn_startup_restore(SessionFlows& flows, desktop_runtime::Runtime& runtime);

}  // namespace vuvo::desktop_session
