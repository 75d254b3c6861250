/*
 * Runs the service from hand-over to exit code. ServiceProgram::run gives service_main to the
 * dispatcher; that registers the control handler, reports running, and lets start_and_serve do the
 * checks, start the core and tick thread, and stay in the pipe loop. A stop control clears the
 * shared running_ flag, which ends both the loop and the ticks. The result is kept in failure_,
 * which feeds the final status report and the exit code.
 */
#include "bin/vuvo_service/host/service_main.h"

#include <cstdlib>
#include <thread>

#include "bin/vuvo_service/host/request_processing.h"
#include "platform/accounts.h"
#include "platform/local_pipe.h"
#include "support/files.h"

namespace vuvo::service_host {
namespace {

constexpr std::string_view kSidPrefix = "S-1-5-21-";

// The value is later pasted into the SDDL text by pipe_sddl. Allowing digits and dashes alone
// after the prefix keeps out the brackets and semicolons that would change the access rules.
bool sid_form_ok(std::string_view sid) {
  if (sid.size() < 9 || sid.size() > 184 || !sid.starts_with(kSidPrefix)) return false;
  for (char c : sid.substr(kSidPrefix.size())) {
    if (c != '-' && (c < '0' || c > '9')) return false;
  }
  return true;
}

StartupFailure failure_for(const Error& error) {
  if (error.code == "missing_sid") return StartupFailure::missing_sid;
  if (error.code == "missing_sid_value") return StartupFailure::missing_sid_value;
  // Any code other than the two above ends up here.
  return StartupFailure::invalid_account_sid;
}

// Both pointers are held by value, so the core and the flag live as long as this detached thread.
void run_tick_loop(std::shared_ptr<ServiceCore> core, std::shared_ptr<std::atomic<bool>> running,
                   std::chrono::milliseconds interval) {
  while (running->load()) {
    std::this_thread::sleep_for(interval);
    // Looked at again after the sleep, so a stop that came during it starts no further tick.
    if (running->load()) core->tick();
  }
}

}  // namespace

Result<std::string> find_allowed_user_sid(std::span<const std::string> command_line) {
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    if (command_line[i] != kAllowedUserSidOption) continue;
    // With {"svc", "--allowed-user-sid"} the match is at i = 1 and i + 1 equals the size 2, so the
    // value is missing.
    if (i + 1 == command_line.size()) return fail("missing_sid_value");
    const std::string& value = command_line[i + 1];
    if (!sid_form_ok(value)) return fail("invalid_account_sid");
    return value;
  }
  return fail("missing_sid");
}

// Plain joining without a check: the sid must have passed sid_form_ok first.
std::string pipe_sddl(std::string_view sid) {
  return "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + std::string(sid) + ")";
}

ServiceProgram::ServiceProgram(ServiceEnvironment environment) : env_(std::move(environment)) {}

int ServiceProgram::run() {
  auto ran = env_.dispatcher->run(kServiceName, [this](std::vector<std::string> args) { service_main(std::move(args)); });
  if (!ran) return 0;
  // Read after the dispatcher has returned, when service_main has stored its result.
  return static_cast<int>(failure_);
}

void ServiceProgram::service_main(std::vector<std::string> /*start_parameters: the option is read from the command line only*/) {
  // Registered before the status says that a stop is accepted, so a stop has a handler to go to.
  if (!env_.dispatcher->register_control_handler(kServiceName, [this](std::uint32_t c) { return handle_service_control(c); })) {
    return;
  }
  platform::ServiceStatus status{platform::kServiceWin32OwnProcess, platform::ServiceState::running,
                                 platform::kServiceAcceptStop, platform::kNoError, 0, 0, 0};
  if (!env_.dispatcher->set_status(status)) return;
  failure_ = start_and_serve();
  status.current_state = platform::ServiceState::stopped;
  // With missing_sid_value, for example, the report carries the service-specific code 2, and run()
  // returns 2 as well.
  if (failure_ != StartupFailure::none) {
    status.win32_exit_code = platform::kErrorServiceSpecificError;
    status.service_specific_exit_code = static_cast<std::uint32_t>(failure_);
  }
  (void)env_.dispatcher->set_status(status);
}

// The command line, access list and folder are checked before the core starts, so a bad
// configuration starts no core and no tick thread.
StartupFailure ServiceProgram::start_and_serve() {
  auto command_line = env_.command_line();
  if (!command_line) return StartupFailure::missing_sid;
  auto sid = find_allowed_user_sid(*command_line);
  if (!sid) return failure_for(sid.error());
  auto access = platform::access_list_from_sddl(pipe_sddl(*sid));
  if (!access) return StartupFailure::invalid_security_descriptor;
  auto exe = env_.executable_path();
  // A bare file name has no parent, and the root path is its own parent; neither gives a usable
  // service folder.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return StartupFailure::service_folder_unavailable;

  std::shared_ptr<ServiceCore> core = env_.start_core(exe->parent_path());
  if (env_.end_boot_phase) env_.end_boot_phase();
  // Detached: nobody waits for it; it ends within one interval of the stop, or with the process.
  std::thread(run_tick_loop, core, running_, env_.tick_interval).detach();

  // The context keeps raw pointers to this processor and to the flag; both outlive serve_pipe,
  // which returns before this function does.
  ProtocolProcessor processor(*core, *env_.clock);
  PipeServerContext context{env_.root, std::string(kPipeName), std::move(*access), env_.sessions, &processor,
                            running_.get(), env_.deadlines};
  const PipeServerEnd end = serve_pipe(context);
  return end == PipeServerEnd::instance_failed ? StartupFailure::pipe_unavailable : StartupFailure::none;
}

std::uint32_t ServiceProgram::handle_service_control(std::uint32_t control) {
  if (control != platform::kServiceControlStop) return platform::kErrorCallNotImplemented;
  // Cleared before the wake-up: a loop woken first could still see true and go back to waiting.
  running_->store(false);
  // Wakes a pipe loop that waits for a client; when a client is being served the open fails (busy)
  // and the loop sees the flag after that client.
  (void)platform::open_pipe(env_.root, kPipeName);
  return platform::kNoError;
}

Result<std::vector<std::string>> process_command_line() {
  auto text = files::read_file("/proc/self/cmdline", {.max_bytes = 1 << 20, .follow_links = true});
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Arguments end in a NUL: "a\0\0b\0" gives "a", "" and "b", so empty arguments keep their place.
  // A last argument without a NUL runs to the end of the text.
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::filesystem::path> process_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("io_error", ec.message());
  return path;
}

}  // namespace vuvo::service_host
