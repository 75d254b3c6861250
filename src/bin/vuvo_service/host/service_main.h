#pragma once
// The process shell of the service: hand-over to the service manager, start-up checks, the pipe's
// access rules, the tick thread, the pipe loop and the orderly stop.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bin/vuvo_service/host/pipe_server.h"
#include "bin/vuvo_service/host/service_core.h"
#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/sessions.h"

namespace vuvo::service_host {

inline constexpr std::string_view kServiceName = service_protocol::kServiceName;
inline constexpr std::string_view kAllowedUserSidOption = "--allowed-user-sid";

// Why a start ended before serving. Reported as the service-specific exit code of the STOPPED report
// (with win32 exit code 1066) and as the process exit status, so a failed start never looks like a
// clean stop.
enum class StartupFailure : std::uint32_t {
  none = 0,
  missing_sid = 1,
  missing_sid_value = 2,
  invalid_account_sid = 3,
  invalid_security_descriptor = 4,
  service_folder_unavailable = 5,
  pipe_unavailable = 6,
};

// The allowed account from the process command line (program path first): the value after the first
// argument that is exactly `--allowed-user-sid`. Error codes: "missing_sid", "missing_sid_value",
// "invalid_account_sid".
Result<std::string> find_allowed_user_sid(std::span<const std::string> command_line);

// "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;<sid>)"
std::string pipe_sddl(std::string_view sid);

struct ServiceEnvironment {
  std::filesystem::path root;
  platform::ServiceDispatcher* dispatcher = nullptr;
  const platform::Sessions* sessions = nullptr;
  const platform::Clock* clock = nullptr;
  // The process command line, the program path first.
  std::function<Result<std::vector<std::string>>()> command_line;
  // The full path of the running executable.
  std::function<Result<std::filesystem::path>()> executable_path;
  StartServiceCore start_core;
  PipeDeadlines deadlines;
  std::chrono::milliseconds tick_interval{250};
  // Ends the firewall's boot phase. Called once the connection manager has started (and re-applied
  // whatever protection its start-up calls for), so that the boot-time filters hand over to the
  // service's own filters without a gap. Empty: nothing to end.
  std::function<void()> end_boot_phase;
};

class ServiceProgram {
 public:
  explicit ServiceProgram(ServiceEnvironment environment);

  // The program entry's whole job: runs the dispatcher and returns the process exit status (0, or the
  // start-up failure's code). A process that the service manager did not start returns 0 silently.
  int run();

  void service_main(std::vector<std::string> start_parameters);
  std::uint32_t handle_service_control(std::uint32_t control);

  StartupFailure last_failure() const { return failure_; }
  bool service_running() const { return running_->load(); }

 private:
  StartupFailure start_and_serve();

  ServiceEnvironment env_;
  // Shared with the detached tick thread, which may outlive this object by one sleep.
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  StartupFailure failure_ = StartupFailure::none;
};

// The real process: /proc/self/cmdline and /proc/self/exe.
Result<std::vector<std::string>> process_command_line();
Result<std::filesystem::path> process_executable_path();

}  // namespace vuvo::service_host
