#pragma once
// The groups of command bodies; each file registers its own (see command_bodies()).
#include "desktop_shell/commands.h"
#include "pipe_client/pipe_response.h"
#include "pipe_client/service_calls.h"

namespace vuvo::desktop_shell {

void add_connection_commands(CommandBodies& bodies);  // connection and rotation (commands_connection.cpp)
void add_account_commands(CommandBodies& bodies);     // sign-in, sign-out, restore (commands_account.cpp)
void add_feature_commands(CommandBodies& bodies);     // latency scan, DNS, multi-hop, DNS filtering (commands_features.cpp)
void add_everyday_commands(CommandBodies& bodies);    // everyday preferences (commands_everyday.cpp)
void add_throughput_commands(CommandBodies& bodies);  // the throughput test (commands_throughput.cpp)
void add_update_commands(CommandBodies& bodies);      // update pipeline and update guard (commands_update.cpp)

// A reader's answer as the page gets it: the reply, or a rejection of the reader's kind.
Outcome from_state_reply(const Result<vuvo::json::Reply>& reply);
// A service exchange as the page gets it: the status reply's window form (ok false included), or a
// rejection with the exchange's failure code.
Outcome from_exchange(const pipe_client::Exchange& exchange);

}  // namespace vuvo::desktop_shell
