#pragma once
// What the request dispatcher reaches beyond the manager record: the service's control-API session,
// the DNS-filtering state's own switches, the backend file checks and a random source. Each is small
// so that the machinery behind it (built with the tunnels, the filtering and the control API) can be
// swapped for a scripted fake in tests.
#include <filesystem>

#include "platform/random.h"
#include "support/json.h"
#include "support/secret.h"

namespace vuvo::manager {

enum class ControlSessionMode { refresh, login };

// The service's own control-API session during an update guard.
class ControlSession {
 public:
  virtual ~ControlSession() = default;
  // Always a reply object (success or refusal); the secret is only read, the caller wipes it.
  virtual json::Reply exchange_control_session(const std::filesystem::path& service_dir,
                                               const SecretText& secret, ControlSessionMode mode) = 0;
};

// The process-wide DNS-filtering state, as far as the requests steer it directly.
class DnsFilteringControl {
 public:
  virtual ~DnsFilteringControl() = default;
  // The loopback forwarder runs (not the same as a snapshot's `active`, which also needs the phase
  // protected and a verified path).
  virtual bool is_filtering_active() = 0;
  // A disconnect: the active and profile-ensured flags go false and the filtering generation moves on,
  // so that a profile operation in flight stops. Takes no manager lock.
  virtual void stop_for_disconnect() = 0;
};

// The pinned program files of the two backends; only "accepted" against "not accepted" matters here.
class BackendFiles {
 public:
  virtual ~BackendFiles() = default;
  virtual bool verify_wireguard_library(const std::filesystem::path& library) = 0;
  virtual bool verify_openvpn_binaries(const std::filesystem::path& service_dir) = 0;
};

struct DispatchServices {
  ControlSession& control_session;
  DnsFilteringControl& filtering;
  BackendFiles& backends;
  platform::Random& random;
};

}  // namespace vuvo::manager
