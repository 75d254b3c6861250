#pragma once
// The everyday settings page's one answer: what the user chose, what the sign-in entry says, what
// the service applies, whether the service answers at all, and the account session's state.
#include <nlohmann/json.hpp>

#include "desktop_runtime/runtime.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/launch_at_sign_in.h"
#include "desktop_state/state_folder.h"
#include "gateway/session.h"
#include "pipe_client/service_calls.h"
#include "support/error.h"

namespace vuvo::desktop_session {

// What the answer is read from; everything outlives the call.
struct EverydaySources {
  const desktop::StateFolder& state;
  gateway::GatewayState& gateway;
  pipe_client::ServicePipe pipe;
  const desktop::LaunchAtSignIn& launch;
};

// The eight preferences as an object with its keys sorted (unlike the file, which keeps the record's
// order).
nlohmann::json preferences_to_json(const desktop::Preferences& preferences);

// {applied, preferences, serviceAvailable, session, startup}, every object with its keys sorted. The
// session values are read under the session lock, which is given back before the service is asked;
// the service's everyday behaviour is asked on the blocking pool. A failed exchange is no failure
// here: `applied` is then null and `serviceAvailable` false. Error codes: "storage" (the preferences
// file), "transient" (the blocking task could not be joined).
desktop_runtime::Task<Result<nlohmann::json>> build_everyday_state(EverydaySources sources);

}  // namespace vuvo::desktop_session
