/*
 * Decides which phase steps run, in what order, and records how the run ended. After the elevation
 * check it reads the service registration, and that together with the phase picks the path: Apply
 * goes straight to the payload, while Prepare and Remove first bring a registered service to a
 * stop. The steps behind PhaseSteps do the work, and the first failure ends the phase. The result
 * file is then written for success and failure alike.
 */
#include "native_installer/phase_runner.h"

#include "native_installer/phases.h"
#include "native_installer/windows/file_access.h"
#include "native_installer/windows/system_access.h"
#include "platform/nofollow_files.h"
#include "support/json.h"

namespace vuvo::installer {
namespace fs = std::filesystem;
namespace {

// With no registration, a missing or an empty folder is accepted, but a single entry in it stops
// Prepare and Apply, so they do not write over files that no registration accounts for.
Outcome<void> require_empty_service_directory(const fs::path& service_dir) {
  auto exists = query_path_status(service_dir);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto names = platform::list_folder_nofollow(service_dir);
  if (!names) return failure("existing service directory unavailable");
  if (!names->empty()) return failure("unregistered existing service files require repair");
  return {};
}

// Steps 2 to 8 of a run; the runner writes the result file after them whatever they returned.
Outcome<void> run_phase_body(const InstallerOptions& options, InstallerContext& context) {
  if (options.phase == InstallationPhase::Prepare) {
    if (auto ok = check_machine_web_runtime(context.web_runtime_dirs); !ok) return ok;
  }
  auto manager = open_service_manager(context.services, context.paths.root);
  if (!manager) return std::unexpected(manager.error());
  auto registration = open_service_registration(*manager, context.paths.root, context.paths.service_dir);
  if (!registration) return std::unexpected(registration.error());

  if (!*registration) {
    if (options.phase == InstallationPhase::Remove) return context.steps.remove_unregistered_leftovers();
    if (auto ok = require_empty_service_directory(context.paths.service_dir); !ok) return ok;
  }
  // Apply leaves before the guard check and the stop below: apply_service_payload reads the guard
  // itself and refuses a registered service that is not already stopped.
  if (options.phase == InstallationPhase::Apply) {
    return context.steps.apply_service_payload(options, *manager, *registration);
  }

  std::optional<LegacyInstallation> legacy;
  if (options.phase == InstallationPhase::Prepare) {
    if (!options.expected_version) return failure("target version required");
    // Detection comes before the service is stopped, so an earlier edition that cannot be migrated
    // ends the run while the service is still up.
    auto detected = context.steps.detect_legacy_installation(*options.expected_version);
    if (!detected) return std::unexpected(detected.error());
    legacy = std::move(*detected);
  }

  if (*registration) {
    const ServiceRegistration& service = **registration;
    if (auto ok = context.steps.check_update_guard_marker(options); !ok) return ok;
    auto status = query_service_status(service, "service state unavailable");
    if (!status) return std::unexpected(status.error());
    // A service that is already stopped needs no acknowledgement and goes on directly. Any state
    // other than running or stopped is refused at once instead of waited for.
    if (status->status.current_state == platform::ServiceState::running) {
      if (auto ok = context.steps.stop_running_service(options, service); !ok) return ok;
    } else if (status->status.current_state != platform::ServiceState::stopped) {
      return failure("service transition already in progress");
    }
    if (options.phase == InstallationPhase::Remove) return context.steps.remove_service_installation(service);
    return context.steps.migrate_legacy_installation(legacy);
  }

  // Not registered: only Prepare reaches this point. The service will be set up for the console
  // user, so one must be there now.
  if (auto sid = resolve_console_user_sid(context.console); !sid) return std::unexpected(sid.error());
  return context.steps.migrate_legacy_installation(legacy);
}

Outcome<void> write_result_file(const InstallerContext& context, bool success,
                                const std::optional<std::string>& version) {
  if (auto ok = create_owned_directory(context.paths.result_dir); !ok) return ok;
  const fs::path result = context.paths.result_dir / kResultFile;
  if (auto ok = refuse_linked_path(result); !ok) return ok;
  const std::string text =
      encode_installer_result(success, installer_time_text(context.clock.system_now()), version);
  // Written beside and renamed over the old file, so the package never reads a half-written result.
  if (!platform::replace_file_nofollow(result, text, 0644)) return failure("installer result write failed");
  return {};
}

}  // namespace

InstallerPaths installer_paths(const fs::path& root) {
  return InstallerPaths{root, root / "C/Program Files/ROZI VIR Dev Service",
                        root / "C/ProgramData/VUVO/staging-installer", root / "C/Windows/System32"};
}

std::string encode_installer_result(bool success, std::string_view time,
                                    const std::optional<std::string>& version) {
  json::Record doc;
  doc["status"] = success ? "success" : "failed";
  doc["time"] = std::string(time);
  doc["version"] = version ? json::Record(*version) : json::Record(nullptr);
  return json::dump(doc);
}

Outcome<void> run_installer_phase(const InstallerOptions& options, InstallerContext& context) {
  // A run without elevation ends before the result file is touched, so the result of an earlier
  // run stays in place.
  if (auto ok = require_elevated_admin(); !ok) return ok;
  const Outcome<void> phase = run_phase_body(options, context);
  // A failed run records a null version even when one was given on the command line, so a version
  // in the result always belongs to a success.
  const std::optional<std::string> version = phase ? options.expected_version : std::nullopt;
  const Outcome<void> written = write_result_file(context, phase.has_value(), version);
  // The phase's own failure goes before a failure to write the result. The write error is returned
  // only after a successful phase, so success here means that both went well.
  if (!phase) return phase;
  return written;
}

}  // namespace vuvo::installer
