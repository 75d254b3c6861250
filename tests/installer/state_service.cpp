// A service for the installer's tests, run by the service manager emulation: it reports the state its
// start parameters name (a number, default running) and accepts Stop, on which it reports stopped and
// ends. Its command line may carry anything (the installer's binding check looks at it, not this).
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/service_control.h"
#include "platform/system_root.h"

int main() {
  using namespace vuvo::platform;
  EmulatedServiceDispatcher dispatcher(system_root_from_environment());
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  auto ran = dispatcher.run("ZezaRezEzurede", [&](std::vector<std::string> arguments) {
    (void)dispatcher.register_control_handler("ZezaRezEzurede", [&](std::uint32_t control) -> std::uint32_t {
      if (control != kServiceControlStop) return kErrorCallNotImplemented;
      std::lock_guard lock(mutex);
      stop = true;
      cv.notify_all();
      return kNoError;
    });
    std::uint32_t state = static_cast<std::uint32_t>(ServiceState::running);
    if (arguments.size() > 1)
      state = static_cast<std::uint32_t>(std::strtoul(arguments[1].c_str(), nullptr, 10));
    ServiceStatus status;
    status.current_state = static_cast<ServiceState>(state);
    status.controls_accepted = kServiceAcceptStop;
    (void)dispatcher.set_status(status);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stop; });
    ServiceStatus stopped;
    (void)dispatcher.set_status(stopped);
  });
  return ran ? 0 : 2;
}
