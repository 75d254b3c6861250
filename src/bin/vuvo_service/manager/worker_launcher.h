#pragma once
// Where the manager hands long work to threads of its own. The launchers (the upkeep round and the
// request handlers) decide under the manager's locks that a worker may start, claim its busy flag,
// move the phase and then call one of these; each starts exactly one detached thread that holds its
// own handle to the manager and owns the job it was given (secrets included, wiped when released).
// A thread that cannot be started ends the process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns_filtering/dns_filtering.h"
#include "support/secret.h"
#include "transport_policy/transport_policy.h"

namespace vuvo::manager {

class ConnectionManager;
struct ThroughputTest;

// run_connect_attempt: `worker_busy` is claimed, the phase is preparing or switching and the state
// carries `generation`; the worker gives the flag back when it ends.
struct ConnectJob {
  std::uint64_t generation = 0;
  std::string location_id;
  ConnectionMode mode = ConnectionMode::automatic;
  std::optional<std::string> port_id;
  SecretText access_token;
  DnsConfiguration dns_configuration;
  std::optional<Intent> filtering;  // none when the request had none or multi-hop dropped it
};

// run_rotation_switch: `worker_busy` is claimed and the phase is switching. The targets are in the
// order pick_rotation_target gave them; the token is present only for a retry the user asked for.
struct RotationJob {
  std::uint64_t generation = 0;
  std::vector<std::string> targets;
  std::optional<SecretText> access_token;
};

// run_throughput_test: admitted by start_throughput_state, which gave `run`.
struct ThroughputRun {
  std::uint64_t run = 0;
  std::vector<std::string> location_ids;
  SecretText access_token;
  SecretText speed_credential;
  std::uint64_t speed_expires_at = 0;
  bool deny_outer = false;
  std::filesystem::path service_dir;
  std::shared_ptr<ThroughputTest> test;
};

// run_fastest_server_test: admitted by start_fastest_test, which gave `run`.
struct FastestRun {
  std::uint64_t run = 0;
  std::vector<std::string> location_ids;
  SecretText access_token;
};

// run_filter_profile_load / run_filter_profile_update: `filter_busy` is claimed; the worker gives it
// back when it ends.
struct FilterLoadJob {
  Intent intent;
  SecretText access_token;
};
struct FilterUpdateJob {
  Categories categories;
  std::uint64_t revision = 0;
  SecretText access_token;
};

// run_access_token_renewal: hands the token to the live tunnel only while `generation` is unchanged.
struct TokenRenewalJob {
  std::uint64_t generation = 0;
  SecretText access_token;
};

class WorkerLauncher {
 public:
  virtual ~WorkerLauncher() = default;

  // Starts `run_recovery` on a new detached thread. `worker_busy` is already claimed for it and the
  // phase is verifying; the worker gives the flag back when it ends. A thread that cannot be started
  // ends the process.
  virtual void start_recovery(std::shared_ptr<ConnectionManager> manager, std::uint64_t generation,
                              bool was_reconnecting, bool ticket_used) = 0;

  // The rotation switch launcher without an access token (the round found the switch due). The
  // service's launcher answers it with launch_rotation_switch of handlers.h on the calling thread.
  virtual void launch_rotation_switch(std::shared_ptr<ConnectionManager> manager) = 0;

  virtual void start_connect_attempt(std::shared_ptr<ConnectionManager> manager, ConnectJob job) = 0;
  virtual void start_rotation_switch(std::shared_ptr<ConnectionManager> manager, RotationJob job) = 0;
  // The phase is disconnecting; `worker_busy` is not claimed (a disconnect overtakes a running worker
  // through the generation).
  virtual void start_disconnect(std::shared_ptr<ConnectionManager> manager, std::uint64_t generation) = 0;
  // `worker_busy` is claimed and the phase is reconnecting.
  virtual void start_update_cancel_recovery(std::shared_ptr<ConnectionManager> manager,
                                            std::uint64_t generation) = 0;
  virtual void start_throughput_test(std::shared_ptr<ConnectionManager> manager, ThroughputRun run) = 0;
  virtual void start_fastest_server_test(std::shared_ptr<ConnectionManager> manager, FastestRun run) = 0;
  virtual void start_filter_profile_load(std::shared_ptr<ConnectionManager> manager, FilterLoadJob job) = 0;
  virtual void start_filter_profile_update(std::shared_ptr<ConnectionManager> manager,
                                           FilterUpdateJob job) = 0;
  virtual void start_access_token_renewal(std::shared_ptr<ConnectionManager> manager,
                                          TokenRenewalJob job) = 0;
};

}  // namespace vuvo::manager
