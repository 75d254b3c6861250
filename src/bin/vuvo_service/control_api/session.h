#pragma once
// The service's own control-API session call during an update guard: while the guard blocks the
// desktop program's traffic, the service refreshes or opens the account session on its behalf with one
// HTTPS POST pinned to the control address recorded in the guard's intent, and hands the answer back
// unchanged. Nothing is kept: no token, key or answer outlives the call.
#include <filesystem>
#include <functional>

#include "control_api/control_client.h"
#include "service_protocol/update_guard_intent.h"
#include "support/error.h"
#include "support/json.h"
#include "support/secret.h"

namespace vuvo::control_api {

enum class SessionMode { refresh, login };

inline constexpr std::chrono::seconds kSessionTimeout{12};
inline constexpr std::size_t kMaxSessionBody = 4096;
inline constexpr std::size_t kMaxSessionDepth = 128;
inline constexpr std::string_view kSessionDeviceName = "ROZI VIR Windows";
inline constexpr std::string_view kSessionPlatform = "windows";

// The request body of a mode, keys in byte order: {"refresh_token":…} as received, or
// {"device_name":…,"platform":"windows","vuvo_key":…} with the key's Unicode white space removed at
// both ends.
SecretText session_request_body(const SecretText& secret, SessionMode mode);

class ServiceControlSession {
 public:
  using IntentReader =
      std::function<Result<service_protocol::UpdateGuardIntent>(const std::filesystem::path& service_dir)>;
  using BootDenyProbe = std::function<Result<bool>()>;

  // `boot_deny_installed` is the firewall's probe of the update boot-time block pair. `timeout` bounds
  // the whole exchange (tests shorten it).
  ServiceControlSession(ControlApi api, BootDenyProbe boot_deny_installed,
                        IntentReader read_intent = service_protocol::read_update_guard_intent,
                        std::chrono::milliseconds timeout = kSessionTimeout);

  // Always a reply object: {"ok":true,"update_session":<the answer>,"version":1}, or {"error":…,
  // "ok":false,"version":1} with "update_guard_required", "guard_unavailable", "control_unavailable",
  // "session_refresh_rejected", "session_login_rejected" or "invalid_response". The secret is only
  // read. The answer carries the account's new tokens: the caller runs json::wipe_reply_strings on
  // the reply once it has been written out.
  json::Reply exchange_control_session(const std::filesystem::path& service_dir, const SecretText& secret,
                                       SessionMode mode);

 private:
  ControlApi api_;
  BootDenyProbe boot_deny_installed_;
  IntentReader read_intent_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vuvo::control_api
