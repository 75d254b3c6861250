/*
 * Counts the process as elevated when its effective user is root.
 */
#include "platform/elevation.h"

#include <unistd.h>

namespace vuvo::platform {

Result<bool> process_is_elevated() { return ::geteuid() == 0; }

}  // namespace vuvo::platform
