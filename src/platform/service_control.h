#pragma once
// Service control: the service process's side (dispatcher, control handler, status reports) and the
// manager's side (create, start, stop, query, delete, and the boot step that starts automatic services).
//
// Linux stand-in (docs/service-host.md): a service manager emulation with its store under
// <root>/var/lib/vuvo/scm/ (root's alone). Start launches the program detached (its own session, parent
// gone); Stop is SIGTERM, which the service's dispatcher turns into a call of its control handler on the
// dispatcher thread; the service writes its own status reports into the store.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo::platform {

enum class ServiceState : std::uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  continue_pending = 5,
  pause_pending = 6,
  paused = 7,
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  ServiceState current_state = ServiceState::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = kNoError;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// The start parameters: the service name first, then what the starter passed.
using ServiceMainRoutine = std::function<void(std::vector<std::string> arguments)>;
// Returns a Win32 error code (kNoError, kErrorCallNotImplemented, ...).
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// What a service process uses.
class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Runs `main` on a service thread and delivers controls to the registered handler on the calling
  // thread; returns once `main` has returned. Error code "not_started_by_service_manager" when this
  // process is not the one the manager started for `service_name`.
  virtual Result<void> run(std::string_view service_name, ServiceMainRoutine main) = 0;
  // From inside main. Error code "service_not_running_here" for another name or outside run().
  virtual Result<void> register_control_handler(std::string_view service_name, ServiceControlHandler handler) = 0;
  // Error codes: "no_control_handler" before registration, "io_error".
  virtual Result<void> set_status(const ServiceStatus& status) = 0;
};

enum class StartType { automatic, demand, disabled };

struct ServiceConfig {
  std::string name;                    // letters, digits, '.', '_', '-'; at most 256
  std::filesystem::path program;       // absolute
  std::vector<std::string> arguments;  // after the program path
  StartType start_type = StartType::demand;
};

struct ServiceQuery {
  ServiceStatus status;
  pid_t pid = 0;  // 0 unless the service's process runs
};

// What a client of a service needs of the manager: the service's state and process, from a source
// only root can write (the identity check of the service's pipe rests on it).
class ServiceStatusSource {
 public:
  virtual ~ServiceStatusSource() = default;
  // A service whose process ended without reporting STOPPED reads as STOPPED with
  // kErrorProcessAborted. Error codes: "service_does_not_exist", "invalid_service_name",
  // "unsafe_owner" (the store is not root's alone), "io_error".
  virtual Result<ServiceQuery> query_service(std::string_view name) = 0;
};

// What the installer and the command-line tool use. Changing calls need root. Error codes:
// "service_exists", "service_does_not_exist", "service_already_running", "service_not_active",
// "service_disabled", "service_cannot_accept_control", "service_running" (delete of a running service),
// "invalid_service_name", "invalid_parameter", "access_denied", "unsafe_owner", "io_error".
class ServiceManager : public ServiceStatusSource {
 public:
  virtual Result<void> create_service(const ServiceConfig& config) = 0;
  virtual Result<ServiceConfig> query_config(std::string_view name) = 0;
  // Launches the process and returns; the service reports RUNNING itself. A program that cannot be
  // started fails the call and leaves the service STOPPED with win32 exit code 2.
  virtual Result<void> start_service(std::string_view name, const std::vector<std::string>& parameters) = 0;
  // Sends Stop and returns the status as it is now (the service reports STOPPED when it is done).
  virtual Result<ServiceQuery> stop_service(std::string_view name) = 0;
  virtual Result<void> delete_service(std::string_view name) = 0;
  // The emulated machine start: records the boot (boot-time objects act from here), then starts every
  // automatic service that is not running.
  virtual Result<void> boot() = 0;
};

// Polls query_service until the state is reached. Error code "timed_out" (with the last state in the
// message).
Result<ServiceQuery> wait_for_service_state(ServiceStatusSource& manager, std::string_view name, ServiceState state,
                                            std::chrono::milliseconds timeout);

std::string_view service_state_name(ServiceState state);  // "RUNNING", "STOPPED", ...
std::filesystem::path service_store_path(const std::filesystem::path& root);

class EmulatedServiceDispatcher final : public ServiceDispatcher {
 public:
  explicit EmulatedServiceDispatcher(std::filesystem::path root);
  ~EmulatedServiceDispatcher() override;
  Result<void> run(std::string_view service_name, ServiceMainRoutine main) override;
  Result<void> register_control_handler(std::string_view service_name, ServiceControlHandler handler) override;
  Result<void> set_status(const ServiceStatus& status) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class EmulatedServiceManager final : public ServiceManager {
 public:
  // `boot_step` runs inside boot() after the boot is recorded and before automatic services start (the
  // firewall's boot phase); a failure of it fails the boot before any service starts.
  explicit EmulatedServiceManager(std::filesystem::path root, std::function<Result<void>()> boot_step = {})
      : root_(std::move(root)), boot_step_(std::move(boot_step)) {}
  Result<void> create_service(const ServiceConfig& config) override;
  Result<ServiceConfig> query_config(std::string_view name) override;
  Result<void> start_service(std::string_view name, const std::vector<std::string>& parameters) override;
  Result<ServiceQuery> stop_service(std::string_view name) override;
  Result<ServiceQuery> query_service(std::string_view name) override;
  Result<void> delete_service(std::string_view name) override;
  Result<void> boot() override;

 private:
  std::filesystem::path root_;
  std::function<Result<void>()> boot_step_;
};

}  // namespace vuvo::platform
