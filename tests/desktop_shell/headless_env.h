#pragma once
// The bridge as the program builds it, over a system root in which no service is registered: every
// exchange with the service fails the way it does on a machine where the service is not installed.
#include <filesystem>
#include <memory>
#include <string>

#include "desktop_runtime/runtime.h"
#include "desktop_shell/commands.h"
#include "platform/random.h"
#include "platform/state_files.h"
#include "pipe_client/service_client.h"
#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/service_control.h"
#include "service_protocol/pipe_frame.h"

namespace vuvo::testing {

struct EmptyRoot {
  EmptyRoot() {
    char pattern[] = "/tmp/vuvo-shell-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~EmptyRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

struct HeadlessBridge {
  explicit HeadlessBridge(const std::filesystem::path& root, desktop_shell::CommandBridge::ToMain to_main)
      : services(root),
        connector(root, std::string(service_protocol::kServicePipeName)),
        client(services, connector, clock),
        state_files(platform::make_linux_state_files()),
        state{*state_files, platform::AppDataFolder::at(root / "data"), random},
        bridge(runtime, {client, runtime.blocking()}, std::move(to_main), state) {}
  ~HeadlessBridge() { runtime.shutdown(); }

  platform::SystemClock clock;
  platform::EmulatedServiceManager services;
  platform::LocalPipeConnector connector;
  pipe_client::ServiceClient client;
  desktop_runtime::Runtime runtime;
  platform::SystemRandom random;
  std::unique_ptr<platform::StateFiles> state_files;
  desktop::StateFolder state;
  desktop_shell::CommandBridge bridge;
};

}  // namespace vuvo::testing
