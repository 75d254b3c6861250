#pragma once
// The service manager operations the installer's phases share: open the manager, open and check the
// registration of `ZezaRezEzurede`, query its status, wait for a state, send the stop control.
//
// Linux stand-in: the service manager emulation of platform/service_control.h. A registration's
// command line is the emulation's program and arguments written the way the original platform keeps
// it: the program path mapped back from <root>/<drive>/... to "<drive>:\...", quoted, and each argument
// after a space (quoted when it holds a space or a quote).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native_installer/outcome.h"
#include "platform/service_control.h"

namespace vuvo::installer {

inline constexpr std::string_view kServiceName = "ZezaRezEzurede";

// The service manager, usable when its store is root's alone (or not made yet).
struct ServiceManagerHandle {
  platform::ServiceManager* manager = nullptr;
};

// An open registration of the service whose command line passed the binding check; the runner owns
// it for the run and lends it to the phases.
struct ServiceRegistration {
  platform::ServiceManager* manager = nullptr;
  std::string name;
  std::string bound_sid;  // the account the registration is bound to
};

// The command line a registration stands for (see above).
std::string registered_command_line(const std::filesystem::path& root, const platform::ServiceConfig& config);

// "service manager unavailable".
Outcome<ServiceManagerHandle> open_service_manager(platform::ServiceManager& manager,
                                                   const std::filesystem::path& root);

// nullopt when the service is not registered. "service state unavailable", "service configuration
// unavailable", the texts of check_service_binding and of refuse_linked_path (service directory).
Outcome<std::optional<ServiceRegistration>> open_service_registration(
    const ServiceManagerHandle& manager, const std::filesystem::path& root,
    const std::filesystem::path& service_dir);

// State and process id; the caller names the failure (`failure_text`).
Outcome<platform::ServiceQuery> query_service_status(const ServiceRegistration& registration,
                                                     std::string_view failure_text);

struct WaitTiming {
  std::chrono::milliseconds deadline{25'000};
  std::chrono::milliseconds poll{100};
};

// The first query happens at once. "service state unavailable", "service transition deadline".
Outcome<void> wait_service_state(const ServiceRegistration& registration, platform::ServiceState wanted,
                                 WaitTiming timing = {});

// The stop control, delivered to the service's control handler. "service stop failed".
Outcome<void> send_service_stop(const ServiceRegistration& registration);

}  // namespace vuvo::installer
