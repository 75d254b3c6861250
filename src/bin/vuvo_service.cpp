// The service entry: builds the platform facilities once and hands over to the service manager.
#include "bin/vuvo_service/host/service_main.h"
#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/sessions.h"
#include "platform/system_root.h"
#include "services/boot_phase.h"

int main() {
  using namespace vuvo;
  const auto root = platform::system_root_from_environment();
  platform::EmulatedServiceDispatcher dispatcher(root);
  platform::EmulatedSessions sessions(root);
  platform::SystemClock clock;
  service_host::ServiceEnvironment environment{
      .root = root,
      .dispatcher = &dispatcher,
      .sessions = &sessions,
      .clock = &clock,
      .command_line = service_host::process_command_line,
      .executable_path = service_host::process_executable_path,
      .start_core = [](const std::filesystem::path&) -> std::shared_ptr<service_host::ServiceCore> {
        return std::make_shared<service_host::IdleServiceCore>();
      },
      // A failure leaves the boot-time filters in force: blocked, never open.
      .end_boot_phase = [root] { (void)services::end_firewall_boot_phase(root); },
  };
  service_host::ServiceProgram program(std::move(environment));
  return program.run();
}
