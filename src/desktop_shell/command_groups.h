#pragma once
// The groups of command bodies; each file registers its own (see command_bodies()).
#include "desktop_shell/commands.h"

namespace vuvo::desktop_shell {

void add_connection_commands(CommandBodies& bodies);  // connection and rotation (commands_connection.cpp)
void add_account_commands(CommandBodies& bodies);     // sign-in, sign-out, restore (commands_account.cpp)
void add_feature_commands(CommandBodies& bodies);     // latency scan, DNS, multi-hop, DNS filtering (commands_features.cpp)
void add_everyday_commands(CommandBodies& bodies);    // everyday preferences (commands_everyday.cpp)
void add_throughput_commands(CommandBodies& bodies);  // the throughput test (commands_throughput.cpp)
void add_update_commands(CommandBodies& bodies);      // update pipeline and update guard (commands_update.cpp)

// A reader's answer as the page gets it: the reply, or a rejection of the reader's kind.
Outcome from_state_reply(const Result<vuvo::json::Reply>& reply);

}  // namespace vuvo::desktop_shell
