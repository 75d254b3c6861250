// Everyday preference commands.
#include "desktop_shell/command_groups.h"

namespace vuvo::desktop_shell {

void add_everyday_commands(CommandBodies&) {}

}  // namespace vuvo::desktop_shell
