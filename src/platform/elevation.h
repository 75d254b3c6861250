#pragma once
// Elevation: whether this process holds the administrator's full rights.
//
// Linux stand-in: the effective user is root. A filtered administrator token has no Linux form; a
// member of the administrators' groups who is not root counts as not elevated.
#include "support/error.h"

namespace vuvo::platform {

// Error code "token_unavailable" when the process's credentials cannot be read.
Result<bool> process_is_elevated();

}  // namespace vuvo::platform
