/*
 * Answers the installer's questions about the system and runs system programs under a deadline,
 * turning platform errors into fixed failure texts. resolve_console_user_sid picks the console
 * session, reads both of its names through query_console_user_name and looks up the joined
 * account. add_tap_driver builds a command and leaves starting, polling and ending it to
 * run_setup_command. The registry functions work as a pair: the key opened by the first is what
 * the second reads from. No state is kept between calls.
 */
#include "native_installer/windows/system_access.h"

#include <algorithm>
#include <array>
#include <thread>

#include "native_installer/records.h"
#include "platform/elevation.h"
#include "platform/sessions.h"
#include "support/utf8.h"

namespace vuvo::installer {
namespace fs = std::filesystem;

Outcome<void> require_elevated_admin() {
  auto elevated = platform::process_is_elevated();
  if (!elevated) return failure("administrator token unavailable");
  if (!*elevated) return failure("elevated administrator required");
  return {};
}

Outcome<std::optional<platform::RegistryKey>> open_registry_key(platform::Registry& registry,
                                                                platform::RegistryRoot root,
                                                                std::string_view subkey,
                                                                platform::RegistryView view) {
  auto key = registry.open_key(root, subkey, view);
  if (!key) return failure("registry access failed");
  return *key;
}

Outcome<std::optional<std::string>> query_registry_string(platform::Registry& registry,
                                                          const platform::RegistryKey& key,
                                                          std::string_view name) {
  auto value = registry.query_value(key, name);
  if (!value) return failure("unexpected registry value");
  // An absent value yields an empty optional, whereas a value with no data passes the checks below
  // and yields an empty string.
  if (!*value) return std::optional<std::string>{};
  const platform::RegistryValue& v = **value;
  if (v.type != platform::kRegSz || v.data.size() > 32'768 || v.data.size() % 2 != 0) {
    return failure("unexpected registry value");
  }
  std::string_view units = v.data;
  // Both bytes of a unit must be zero, and two go at a time, so the length stays even. The bytes
  // 41 00 00 00 shrink to 41 00; the single zero that belongs to the letter A is kept.
  while (units.size() >= 2 && units[units.size() - 1] == '\0' && units[units.size() - 2] == '\0') {
    units.remove_suffix(2);
  }
  std::string text;
  if (!utf16le_to_utf8(units, text)) return failure("invalid registry string");
  return std::optional<std::string>(std::move(text));
}

Outcome<std::string> query_console_user_name(const platform::ConsoleIdentity& console, std::uint32_t session,
                                             platform::SessionText which) {
  auto text = console.session_text(session, which);
  if (!text) return failure("console identity unavailable");
  // The original platform hands over at most 32,768 bytes of UTF-16 ending at the first NUL.
  std::string_view t = *text;
  t = t.substr(0, t.find('\0'));
  // 32,768 bytes of UTF-16 are 16,384 units, one of them the NUL, which leaves 16,383 for the
  // text. The limit is applied here to UTF-8 bytes, after the cut. An empty text passes, so
  // callers judge emptiness themselves.
  if (t.size() >= 16'384 || !is_valid_utf8(t)) return failure("invalid console identity");
  return std::string(t);
}

Outcome<std::string> resolve_console_user_sid(const platform::ConsoleIdentity& console) {
  const std::uint32_t session = console.active_console_session();
  if (session == platform::kNoConsoleSession) return failure("interactive console user required");
  auto user = query_console_user_name(console, session, platform::SessionText::user_name);
  if (!user) return std::unexpected(user.error());
  auto domain = query_console_user_name(console, session, platform::SessionText::domain_name);
  if (!domain) return std::unexpected(domain.error());
  // Only an empty user name means that nobody is logged on; an empty domain goes into the lookup
  // as it is. Both names are read first, so a failed domain query is reported ahead of an empty
  // user.
  if (user->empty()) return failure("interactive console user required");
  auto sid = console.lookup_account_sid(*domain + "\\" + *user);
  if (!sid || sid->empty() || sid->size() > 184) return failure("account SID unavailable");
  if (!is_valid_utf8(*sid)) return failure("invalid account SID");
  if (!is_domain_account_sid(*sid)) return failure("unsupported interactive account");
  return *sid;
}

Outcome<void> run_setup_command(platform::ProcessLauncher& launcher, const SetupCommand& command,
                                std::span<const int> accepted_exit_codes, SetupTiming timing) {
  // A job, so that ending a command past its deadline also ends whatever it started.
  auto job = launcher.create_job();
  if (!job) return failure("native setup command failed");
  platform::ProcessSpec spec;
  spec.program = command.program;
  spec.arguments = command.arguments;
  spec.expected_sha256 = command.expected_sha256;
  auto process = launcher.start(spec, job->get());
  if (!process) return failure("native setup command failed");
  // The clock starts once the launcher has returned, so time spent in start does not count against
  // the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    if (auto code = (*process)->exit_code()) {
      const bool accepted = std::find(accepted_exit_codes.begin(), accepted_exit_codes.end(), *code) !=
                            accepted_exit_codes.end();
      if (!accepted) return failure("native setup command failed");
      return {};
    }
    // The exit code was polled first, so a command that ended during the last sleep is judged by
    // its code, not by the clock. Past the deadline the job is closed before the program is
    // terminated, and the wait that follows has no limit, so this call returns the deadline
    // failure only after that wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      (*job)->close();
      (void)(*process)->terminate();
      (void)(*process)->wait(platform::kNoDeadline);
      return failure("native setup command deadline");
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

fs::path system_directory(const fs::path& root) { return root / "C/Windows/System32"; }

Outcome<void> add_tap_driver(platform::ProcessLauncher& launcher, const fs::path& system_dir,
                             const fs::path& service_dir, SetupTiming timing) {
  // An empty folder would leave the bare relative name pnputil.exe as the program, no longer tied
  // to the system folder.
  if (system_dir.empty() || system_dir.native().size() >= 32'768)
    return failure("native system directory unavailable");
  SetupCommand command{system_dir / "pnputil.exe",
                       {"/add-driver", (service_dir / "drivers/tap/OemVista.inf").string()}};
  // The command carries no expected digest, so these two exit codes are the only test of success;
  // any other code fails the step.
  static constexpr std::array<int, 2> kAccepted{0, 3010};
  return run_setup_command(launcher, command, kAccepted, timing);
}

}  // namespace vuvo::installer
