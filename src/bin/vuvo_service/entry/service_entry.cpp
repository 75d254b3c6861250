#include "entry/service_entry.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "backends/service_assembly.h"
#include "bin/vuvo_service/host/service_main.h"
#include "platform/service_control.h"
#include "platform/sessions.h"
#include "services/boot_phase.h"

namespace vuvo::entry {
namespace {

// The core outlives the service main: the tick thread holds it until its last round. The entry drops
// its own hold once that thread has let go (it does within one interval of the stop), so the
// connection manager and everything under it are released here, before the process ends, and never
// while the process is already tearing itself down.
class CoreHolder {
 public:
  void keep(std::shared_ptr<backends::AssembledServiceCore> core) {
    std::lock_guard lock(mu_);
    core_ = std::move(core);
  }
  void release(std::chrono::milliseconds wait) {
    std::shared_ptr<backends::AssembledServiceCore> core;
    {
      std::lock_guard lock(mu_);
      core = std::move(core_);
    }
    if (!core) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (core.use_count() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Still held by a tick round that did not end in time: leave the release to it.
    core.reset();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<backends::AssembledServiceCore> core_;
};

}  // namespace

int run_service(const ServiceEntryOptions& options) {
  const std::filesystem::path root = options.root;
  platform::EmulatedServiceDispatcher dispatcher(root);
  platform::EmulatedSessions sessions(root);
  platform::SystemClock clock;
  CoreHolder holder;
  platform::Clock* manager_clock = options.manager_clock;
  service_host::ServiceEnvironment environment{
      .root = root,
      .dispatcher = &dispatcher,
      .sessions = &sessions,
      .clock = &clock,
      .command_line = service_host::process_command_line,
      .executable_path = service_host::process_executable_path,
      .start_core = [root, manager_clock, &holder](const std::filesystem::path& service_dir)
          -> std::shared_ptr<service_host::ServiceCore> {
        std::optional<std::filesystem::path> executable;
        if (auto exe = service_host::process_executable_path()) executable = *exe;
        auto core = backends::start_service_core(
            {.root = root, .service_dir = service_dir, .executable = executable, .manager_clock = manager_clock});
        holder.keep(core);
        return core;
      },
      // A failure leaves the boot-time filters in force: blocked, never open.
      .end_boot_phase = [root] { (void)services::end_firewall_boot_phase(root); },
  };
  service_host::ServiceProgram program(std::move(environment));
  const int status = program.run();
  holder.release(std::chrono::seconds(2));
  return status;
}

}  // namespace vuvo::entry
