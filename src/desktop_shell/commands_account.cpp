// Sign-in, sign-out, reload, restore and the transport policy commands.
#include "desktop_shell/command_groups.h"

namespace vuvo::desktop_shell {

void add_account_commands(CommandBodies&) {}

}  // namespace vuvo::desktop_shell
