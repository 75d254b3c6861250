#pragma once
// The command bridge: the table of every command the page may call, the shell's own checks of the
// name and the arguments, and the dispatcher that runs a synchronous command in place and starts an
// asynchronous one as a task on the runtime.
//
// The dispatcher is called on the event-loop thread and never waits there for a task; an asynchronous
// command's outcome is handed back to that thread through `to_main`. Nothing serialises the calls:
// commands that must not overlap take the locks of the state they use.
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/strand.hpp>

#include "desktop_runtime/locks.h"
#include "desktop_runtime/runtime.h"
#include "desktop_session/everyday_runtime.h"
#include "desktop_session/session_flows.h"
#include "desktop_state/launch_at_sign_in.h"
#include "desktop_state/state_folder.h"
#include "gateway/session.h"
#include "gateway/sign_out.h"
#include "pipe_client/service_calls.h"

namespace vuvo::update_manager {
struct UpdatePipeline;
struct InstallEnvironment;
}  // namespace vuvo::update_manager

namespace vuvo::desktop_shell {

enum class Mode { sync, async };
enum class ArgType { text, boolean, number, text_list, record };  // record: an object or an array

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;  // may be null or absent
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
};

// The 37 commands, in the order the page's contract lists them.
const std::vector<CommandSpec>& command_table();
// Byte-for-byte lookup: a name that differs in letter case is unknown.
const CommandSpec* find_command(std::string_view name);

// The shell's own rejection of a call, as a JSON string (it carries no `kind`): nothing when the
// arguments fit the command's entry.
std::optional<std::string> check_arguments(const CommandSpec& spec, const nlohmann::json& args);
std::string unknown_command_error(std::string_view name);

// How a call ended: `ok` resolved with `json`, otherwise rejected with `json` (a CommandError object
// or the shell's JSON string). `json` is JSON text.
struct Outcome {
  bool ok = false;
  std::string json;
};
Outcome resolved(std::string json);
Outcome rejected_kind(std::string_view kind);

// The code of a command whose body needs a part of the program that is not built yet.
inline constexpr std::string_view kNotAvailable = "not_available";

inline constexpr std::string_view kVersion = "0.2.7";

// What a command body reaches besides its arguments. Everything outlives the bridge. A member left
// empty is a part of the program this build or test does not have; a body that needs it answers
// kNotAvailable.
struct CommandContext {
  desktop_runtime::Runtime& runtime;
  pipe_client::ServicePipe pipe;
  std::optional<desktop::StateFolder> state;
  desktop_runtime::DesktopLocks* locks = nullptr;
  desktop_session::ProcessState* process = nullptr;
  desktop_session::EverydayRuntime* everyday = nullptr;
  gateway::GatewayState* gateway = nullptr;
  desktop_session::EventEmitter* events = nullptr;
  // The session flows (connect, restore) over the members above, with the sleeper and the policy
  // refresh they use.
  desktop_session::SessionFlows* flows = nullptr;
  // Where sign-out revokes the DNS-filter token.
  gateway::DnsFilterApiSettings dns_filter_api;
  // The launch-at-sign-in entry in the user's registry hive.
  const desktop::LaunchAtSignIn* launch = nullptr;
  // The update pipeline (its UpdateManager holds the update state) and the service's guard file.
  update_manager::UpdatePipeline* updates = nullptr;
  std::optional<std::filesystem::path> update_guard_file;
  // What update_install needs beyond the pipeline: the verifier, the elevated launch, the pending
  // record's folder and the exit after the package started.
  update_manager::InstallEnvironment* install = nullptr;
};

// The bodies of the commands, registered by name by each group of commands (commands_*.cpp). A body
// gets arguments the shell has already checked against the command's entry.
using AsyncBody = desktop_runtime::Task<Outcome> (*)(CommandContext&, nlohmann::json args);
using SyncBody = Outcome (*)(CommandContext&, const nlohmann::json& args);
struct CommandBodies {
  std::map<std::string, AsyncBody, std::less<>> async_bodies;
  std::map<std::string, SyncBody, std::less<>> sync_bodies;
};
// Every group's bodies; a name of the table without a body answers kNotAvailable.
const CommandBodies& command_bodies();

class CommandBridge {
 public:
  using ToMain = std::function<void(std::function<void()>)>;

  CommandBridge(CommandContext context, ToMain to_main);
  CommandBridge(desktop_runtime::Runtime& runtime, pipe_client::ServicePipe pipe, ToMain to_main);
  // With the user's state files: the stored DNS choice and filter intent are read from them.
  CommandBridge(desktop_runtime::Runtime& runtime, pipe_client::ServicePipe pipe, ToMain to_main,
                desktop::StateFolder state);

  // `done` runs once, on the event-loop thread: before this returns for a synchronous command or a
  // shell rejection, later (through to_main) for an asynchronous one.
  void dispatch_command(std::string_view name, const nlohmann::json& args, std::function<void(Outcome)> done);

  CommandContext& context() { return context_; }

 private:
  desktop_runtime::Task<Outcome> run_async(const CommandSpec& spec, nlohmann::json args);
  Outcome run_sync(const CommandSpec& spec, const nlohmann::json& args);

  CommandContext context_;
  ToMain to_main_;
  // Every asynchronous command starts and resumes here, so commands begin in the order the page
  // dispatched them (a cancel sent right after a start never runs its first step before the start's)
  // while their waits for the service and for locks still overlap.
  asio::strand<asio::any_io_executor> order_;
};

}  // namespace vuvo::desktop_shell
