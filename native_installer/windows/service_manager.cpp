/*
 * Vets the service store and the service's registration before the installer's phases act on them.
 * Control starts at open_service_manager, which checks the store's owner and mode;
 * open_service_registration takes that handle, and the registration it yields is what the query,
 * wait and stop functions work on. Both structures carry the same borrowed manager pointer, so the
 * manager must outlive them. Manager errors come back as fixed texts, without the platform's own
 * detail.
 */
#include "native_installer/windows/service_manager.h"

#include <thread>

#include "native_installer/records.h"
#include "native_installer/windows/file_access.h"
#include "platform/nofollow_files.h"

namespace vuvo::installer {
namespace fs = std::filesystem;
namespace {

// "C:\A\B" for <root>/C/A/B; the Linux path itself when it lies elsewhere (it then matches no
// registration of the installer's).
std::string windows_path(const fs::path& root, const fs::path& path) {
  // Works on the text alone: no link is resolved and nothing has to exist. With root /r,
  // /r/C/A/b.exe becomes C/A/b.exe and then C:\A\b.exe, while /r/etc/x comes back unchanged
  // because its second character is not a slash.
  const fs::path relative = path.lexically_relative(root);
  const std::string text = relative.generic_string();
  if (relative.empty() || text.starts_with("..") || text.size() < 3 || text[1] != '/') return path.string();
  const char drive = text[0];
  if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'))) return path.string();
  std::string out{drive, ':'};
  for (std::size_t i = 1; i < text.size(); ++i) out += text[i] == '/' ? '\\' : text[i];
  return out;
}

// An empty argument becomes a bare pair of quotes, since it would otherwise vanish from the line.
// An inner quote gets a backslash: a"b turns into "a\"b".
std::string quoted_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string registered_command_line(const fs::path& root, const platform::ServiceConfig& config) {
  std::string line = "\"" + windows_path(root, config.program) + "\"";
  for (const auto& argument : config.arguments) line += " " + quoted_argument(argument);
  return line;
}

Outcome<ServiceManagerHandle> open_service_manager(platform::ServiceManager& manager, const fs::path& root) {
  // The store reports the service's process id to every client; one that is not root's alone could
  // hold a record planted by anyone.
  auto store = platform::inspect_nofollow(platform::service_store_path(root));
  if (!store) return failure("service manager unavailable");
  // A missing store passes. 022 covers write permission for group and others: mode 0755 leaves 0
  // and passes, 0775 leaves 020 and is refused.
  if (store->kind != platform::ItemKind::missing &&
      (store->kind != platform::ItemKind::directory || store->uid != 0 || (store->mode & 022) != 0)) {
    return failure("service manager unavailable");
  }
  return ServiceManagerHandle{&manager};
}

Outcome<std::optional<ServiceRegistration>> open_service_registration(const ServiceManagerHandle& manager,
                                                                      const fs::path& root,
                                                                      const fs::path& service_dir) {
  auto config = manager.manager->query_config(kServiceName);
  if (!config) {
    // Not being registered is a successful answer with an empty optional, so a caller must test
    // the outcome first and the optional second.
    if (config.error().code == "service_does_not_exist") return std::optional<ServiceRegistration>{};
    if (config.error().code == "io_error") return failure("service configuration unavailable");
    return failure("service state unavailable");
  }
  auto sid = check_service_binding(registered_command_line(root, *config));
  if (!sid) return std::unexpected(sid.error());
  if (auto ok = refuse_linked_path(service_dir); !ok) return std::unexpected(ok.error());
  return std::optional<ServiceRegistration>(
      ServiceRegistration{manager.manager, std::string(kServiceName), *sid});
}

Outcome<platform::ServiceQuery> query_service_status(const ServiceRegistration& registration,
                                                     std::string_view failure_text) {
  auto q = registration.manager->query_service(registration.name);
  if (!q) return failure(failure_text);
  return *q;
}

Outcome<void> wait_service_state(const ServiceRegistration& registration, platform::ServiceState wanted,
                                 WaitTiming timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  for (;;) {
    auto q = query_service_status(registration, "service state unavailable");
    if (!q) return std::unexpected(q.error());
    // Testing the state before the deadline lets a state reached during the last sleep still
    // succeed, and gives a zero deadline one query. A failed query ends the wait at once, without
    // another try.
    if (q->status.current_state == wanted) return {};
    if (std::chrono::steady_clock::now() >= deadline) return failure("service transition deadline");
    std::this_thread::sleep_for(timing.poll);
  }
}

Outcome<void> send_service_stop(const ServiceRegistration& registration) {
  if (!registration.manager->stop_service(registration.name)) return failure("service stop failed");
  return {};
}

}  // namespace vuvo::installer
