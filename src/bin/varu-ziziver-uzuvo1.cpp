// The desktop program's entry. For now it builds the runtime and the service client the way the shell
// will, asks the service whether it is ready and prints the answer ("ready", "error" or
// "unavailable"); the window, the tray and the commands come with the shell.
#include <cstdio>
#include <string>

#include "desktop_runtime/runtime.h"
#include "pipe_client/service_calls.h"
#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/service_control.h"
#include "platform/system_root.h"

namespace {

vuvo::desktop_runtime::Task<std::string> probe(vuvo::pipe_client::ServicePipe pipe) {
  auto answer = co_await pipe.pool.run(
      [&client = pipe.client] { return vuvo::pipe_client::probe_service_ready(client); });
  // A probe that could not be joined answers "error", as the service status command does.
  co_return std::string(answer ? *answer : "error");
}

}  // namespace

int main() {
  namespace sp = vuvo::service_protocol;
  const auto root = vuvo::platform::system_root_from_environment();
  vuvo::platform::SystemClock clock;
  vuvo::platform::EmulatedServiceManager services(root);
  vuvo::platform::LocalPipeConnector connector(root, std::string(sp::kServicePipeName));
  const vuvo::pipe_client::ServiceClient client(services, connector, clock);

  vuvo::desktop_runtime::Runtime runtime;
  int status = 0;
  {
    auto answer = runtime.block_on(probe({client, runtime.blocking()}));
    std::printf("%s\n", answer ? answer->c_str() : "error");
    status = answer ? 0 : 1;
  }
  runtime.shutdown();
  return status;
}
