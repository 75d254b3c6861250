#pragma once
// Location rotation: the switch worker that moves a protected connection to the next location of the user's list.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "connection_manager.h"
#include "record_operations.h"
#include "tunnel_session.h"

namespace vuvo::manager {

// The switch worker. The launcher has claimed `worker_busy`, raised the generation and set the phase
// switching; the worker gives the flag back on every way out.
void run_rotation_switch(ConnectionManager& manager, TunnelBackends& backends, RotationJob job);

}  // namespace vuvo::manager
