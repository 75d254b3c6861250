#pragma once
// The body of the service program: builds the platform facilities once from the system root and
// hands over to the service manager; returns the process exit status.
#include <filesystem>

#include "platform/clock.h"

namespace vuvo::entry {

struct ServiceEntryOptions {
  std::filesystem::path root = "/";
  // The clock of the connection manager's schedules (location rotation, recovery back-off, upkeep);
  // the system clock when null. Must outlive the call.
  platform::Clock* manager_clock = nullptr;
};

int run_service(const ServiceEntryOptions& options);

}  // namespace vuvo::entry
