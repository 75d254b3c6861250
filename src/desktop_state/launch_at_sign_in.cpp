#include "desktop_state/launch_at_sign_in.h"

#include <unistd.h>

#include <vector>

#include "desktop_state/state_folder.h"
#include "support/utf8.h"

namespace vuvo::desktop {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> launch_command(const LaunchAtSignIn& launch) {
  auto running = launch.running_path ? launch.running_path() : std::nullopt;
  if (!running) return std::nullopt;
  return installed_launch_command(launch, *running);
}

// The Run value's text: an even byte count, UTF-16LE up to the first zero unit, decoded strictly.
std::optional<std::string> run_text(const std::string& data) {
  if (data.size() % 2 != 0) return std::nullopt;
  std::size_t units = data.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    if (data[2 * i] == '\0' && data[2 * i + 1] == '\0') {
      units = i;
      break;
    }
  }
  std::string text;
  if (!utf16le_to_utf8(std::string_view(data).substr(0, 2 * units), text)) return std::nullopt;
  return text;
}

// Present approval data switches the entry off unless it is longer than 3 bytes and starts with 2 or 6.
bool approval_switches_off(const std::string& data) {
  return !(data.size() > 3 && (data[0] == 2 || data[0] == 6));
}

}  // namespace

fs::path installed_program_path(const fs::path& system_root) {
  return system_root / "C/Program Files/ROZI VIR/varu-ziziver-uzuvo1.exe";
}

std::optional<fs::path> running_program_path() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> installed_launch_command(const LaunchAtSignIn& launch, const fs::path& running) {
  // Path equality compares component by component, so "a//b" and "a/b" are one path, and a folder
  // merely named like the installed one is not.
  if (launch.installed_path.empty() || running.lexically_normal() != launch.installed_path.lexically_normal())
    return std::nullopt;
  const std::string path = running.string();
  // A registry string holds Unicode; a path that is not UTF-8 cannot be written as one.
  if (!is_valid_utf8(path)) return std::nullopt;
  return "\"" + path + "\" --autostart";
}

std::optional<std::string> read_registry_string(const LaunchAtSignIn& launch, std::string_view key_path) {
  auto key = launch.registry.open_key(platform::RegistryRoot::current_user, key_path,
                                      platform::RegistryView::native);
  if (!key || !*key) return std::nullopt;
  auto value = launch.registry.query_value(**key, kRunValueName);
  if (!value || !*value || (*value)->data.size() > kMaxRegistryValueBytes) return std::nullopt;
  return (*value)->data;
}

StartupState read_startup_state(const LaunchAtSignIn& launch) {
  const auto command = launch_command(launch);
  std::optional<std::string> run;
  if (auto data = read_registry_string(launch, kRunKey)) run = run_text(*data);
  const auto approval = read_registry_string(launch, kStartupApprovedKey);
  const bool switched_off = approval && approval_switches_off(*approval);
  StartupState state;
  state.enabled = !switched_off && run && command && *run == *command;
  state.externallyDisabled = switched_off;
  state.available = command.has_value();
  return state;
}

Result<void> apply_launch_on_startup(const LaunchAtSignIn& launch, bool enable) {
  const auto command = launch_command(launch);
  if (enable) {
    if (!command) return fail("startup_requires_installed_path");
    if (read_startup_state(launch).externallyDisabled) return fail("startup_disabled_in_windows");
    auto set = launch.registry.set_value(platform::RegistryRoot::current_user, kRunKey,
                                         platform::RegistryView::native, kRunValueName,
                                         platform::registry_string(*command));
    if (!set) return storage_error(set.error());
    return {};
  }
  // Unregistering checks neither the path nor the approval: any copy may remove the entry.
  auto removed = launch.registry.delete_value(platform::RegistryRoot::current_user, kRunKey,
                                              platform::RegistryView::native, kRunValueName);
  if (!removed) return storage_error(removed.error());
  return {};
}

}  // namespace vuvo::desktop
