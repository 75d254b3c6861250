// Command-line front end to the service manager emulation, in the manner of the system's own service
// control tool: create, start, stop, query, delete, plus the emulated boot and a wait for scripts.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/service_control.h"
#include "platform/sessions.h"
#include "platform/system_root.h"
#include "services/boot_phase.h"

namespace {

using namespace vuvo;

// Gives exit code 2, so a script can tell a malformed command line from an operation that failed,
// which gives 1.
int usage() {
  std::cerr << "usage:\n"
               "  vuvo-sc create NAME [--start auto|demand|disabled] -- PROGRAM [ARGUMENT...]\n"
               "  vuvo-sc start NAME [PARAMETER...]\n"
               "  vuvo-sc stop NAME\n"
               "  vuvo-sc query NAME\n"
               "  vuvo-sc delete NAME\n"
               "  vuvo-sc wait NAME running|stopped SECONDS\n"
               "  vuvo-sc boot\n"
               "  vuvo-sc logon SESSION [PID]   (put PID's session, default the caller's, in SESSION and make it the console)\n"
               "The system root is $VUVO_ROOT (default /).\n";
  return 2;
}

int failed(std::string_view what, const Error& error) {
  std::cerr << "vuvo-sc: " << what << " failed: " << error.code;
  if (!error.message.empty()) std::cerr << " (" << error.message << ")";
  std::cerr << "\n";
  return 1;
}

// The views are printed with an explicit length because a string_view need not end in a null byte.
void print_query(std::string_view name, const platform::ServiceQuery& q) {
  const auto& s = q.status;
  std::printf("SERVICE_NAME: %.*s\n", static_cast<int>(name.size()), name.data());
  std::printf("        TYPE               : %x  WIN32_OWN_PROCESS\n", s.service_type);
  const auto state = platform::service_state_name(s.current_state);
  std::printf("        STATE              : %u  %.*s\n", static_cast<unsigned>(s.current_state), static_cast<int>(state.size()),
              state.data());
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.win32_exit_code, s.win32_exit_code);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.service_specific_exit_code, s.service_specific_exit_code);
  std::printf("        CHECKPOINT         : 0x%x\n", s.checkpoint);
  std::printf("        WAIT_HINT          : 0x%x\n", s.wait_hint);
  std::printf("        PID                : %d\n", static_cast<int>(q.pid));
}

// Succeeds only when the whole text is one number that fits T: "30" passes, while "30s", an empty
// text and an overflowing value fail. For an unsigned T a minus sign fails too. A false return can
// still leave out changed, as "30s" stores 30 first, so callers must not use it then.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const auto root = platform::system_root_from_environment();
  // The machine start begins the firewall's boot phase before any automatic service starts.
  platform::EmulatedServiceManager manager(root, [root] { return services::start_firewall_boot_phase(root); });
  const std::string& command = args[0];

  if (command == "boot" && args.size() == 1) {
    auto ok = manager.boot();
    return ok ? 0 : failed("boot", ok.error());
  }
  // Handled before the check for a NAME, as the PID may be left out. The mapping is made for the
  // whole session that getsid reports, not for one process: by default that is the session this
  // tool inherited from its caller, so it still applies after the tool exits. The console moves
  // only once the assignment succeeded; if that second step fails, the assignment stays.
  if (command == "logon" && (args.size() == 2 || args.size() == 3)) {
    std::uint32_t session = 0;
    pid_t pid = ::getpid();
    if (!parse_number(args[1], session) || (args.size() == 3 && !parse_number(args[2], pid))) return usage();
    platform::SessionMapWriter writer(root);
    auto assigned = writer.assign(::getsid(pid), session);
    if (!assigned) return failed("logon", assigned.error());
    auto console = writer.set_active_console_session(session);
    return console ? 0 : failed("logon", console.error());
  }
  if (args.size() < 2) return usage();
  const std::string& name = args[1];

  if (command == "create") {
    platform::ServiceConfig config;
    config.name = name;
    std::size_t i = 2;
    // Options end at the first "--"; a later one belongs to the program's arguments. For "create a
    // --start auto -- /bin/x -v" the loop stops with i at 4, so the program is args[5] and its
    // arguments begin at args[6].
    for (; i < args.size() && args[i] != "--"; ++i) {
      if (args[i] == "--start" && i + 1 < args.size()) {
        // The increment consumes the value, so the loop does not read it as an option. A "--start"
        // with nothing after it fails the condition above and ends in usage.
        const std::string& t = args[++i];
        if (t == "auto") config.start_type = platform::StartType::automatic;
        else if (t == "demand") config.start_type = platform::StartType::demand;
        else if (t == "disabled") config.start_type = platform::StartType::disabled;
        else return usage();
      } else {
        return usage();
      }
    }
    // Catches both a missing "--", where i equals the size, and a "--" with no program after it.
    // Past this check i + 2 is at most the size, so the argument range below is valid, if perhaps
    // empty.
    if (i + 1 >= args.size()) return usage();
    config.program = args[i + 1];
    config.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 2), args.end());
    auto ok = manager.create_service(config);
    if (!ok) return failed("create", ok.error());
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }
  if (command == "start") {
    std::vector<std::string> parameters(args.begin() + 2, args.end());
    auto ok = manager.start_service(name, parameters);
    if (!ok) return failed("start", ok.error());
    // The start has already succeeded here, so a failed query only drops the printout and the exit
    // code stays 0.
    auto q = manager.query_service(name);
    if (q) print_query(name, *q);
    return 0;
  }
  if (command == "stop" && args.size() == 2) {
    auto q = manager.stop_service(name);
    if (!q) return failed("stop", q.error());
    print_query(name, *q);
    return 0;
  }
  if (command == "query" && args.size() == 2) {
    auto q = manager.query_service(name);
    if (!q) return failed("query", q.error());
    print_query(name, *q);
    return 0;
  }
  if (command == "delete" && args.size() == 2) {
    auto ok = manager.delete_service(name);
    if (!ok) return failed("delete", ok.error());
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  if (command == "wait" && args.size() == 4) {
    unsigned seconds = 0;
    if (!parse_number(args[3], seconds)) return usage();
    // Left unset because each branch below either assigns it or returns.
    platform::ServiceState state;
    if (args[2] == "running") state = platform::ServiceState::running;
    else if (args[2] == "stopped") state = platform::ServiceState::stopped;
    else return usage();
    auto q = platform::wait_for_service_state(manager, name, state, std::chrono::seconds(seconds));
    if (!q) return failed("wait", q.error());
    print_query(name, *q);
    return 0;
  }
  // Reached by unknown commands and by known ones with the wrong number of arguments, such as
  // "stop a b".
  return usage();
}
