/*
 * Runs the installation of an already downloaded update, from the permission check to the
 * program's own exit. update_install waits for the throughput test, takes the operation lock, and
 * sends the blocking steps to the pool: verify the installer, arm the service's guard, write the
 * pending record, then launch elevated. The guard and the record belong together: a launch known
 * to have failed removes both, and a launch with unknown outcome keeps both. The phase in the
 * manager follows each step, and the selected result is passed along with it so that a later
 * attempt can start from it.
 */
#include "update_manager/update_install.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <memory>

#include "support/files.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace vuvo::update_manager {
namespace {

namespace sp = service_protocol;
namespace fs = std::filesystem;
using staging_installer::VerifiedInstaller;

UpdateError installer_error(std::string category, std::string message) {
  return UpdateError{std::move(category), "installer", false, std::move(message)};
}
std::unexpected<UpdateError> refuse(std::string category, std::string message) {
  return std::unexpected(installer_error(std::move(category), std::move(message)));
}
UpdateError storage_unavailable() {
  return installer_error("installer_storage_failure", "Update state storage is unavailable.");
}

// Gives nothing both for a missing target and for a target without a sha256 entry; the callers
// here turn that into an empty string.
std::optional<std::string> listed_sha256(const UpdateCheckResult& stored) {
  if (!stored.verified_target) return std::nullopt;
  auto it = stored.verified_target->hashes.find("sha256");
  if (it == stored.verified_target->hashes.end()) return std::nullopt;
  return it->second;
}

// Strict about the type: a missing key, a number or the text "true" gives false and leaves out
// unchanged.
bool is_json_bool(const pipe_client::FreeJson& value, const char* key, bool& out) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

// The field names and their number must stay in step with decode_pending, which refuses a record
// with a field more or less.
std::string pending_to_json(const Pending& pending) {
  json::Record out;
  out["from_version"] = pending.from_version;
  out["to_version"] = pending.to_version;
  out["sha256"] = pending.sha256;
  out["started_at"] = pending.started_at;
  out["protected_before"] = pending.protected_before;
  return out.dump();
}

// Accepts a record whole or not at all. The values are checked for type only, so a caller cannot
// rely on sha256 or started_at being well formed.
std::optional<Pending> decode_pending(std::string_view text) {
  auto value = json::parse(text);
  // Exactly five members, and five looked up by name below, together rule out unknown keys.
  if (!value || !value->is_object() || value->size() != 5) return std::nullopt;
  Pending pending;
  for (auto [key, target] : {std::pair{"from_version", &pending.from_version}, std::pair{"to_version", &pending.to_version},
                             std::pair{"sha256", &pending.sha256}, std::pair{"started_at", &pending.started_at}}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    *target = std::string(it->get_ref<const json::SecureString&>());
  }
  auto flag = value->find("protected_before");
  if (flag == value->end() || !flag->is_boolean()) return std::nullopt;
  pending.protected_before = flag->get<bool>();
  return pending;
}

// An empty folder is refused like an unset one, since joining it with the file name would give a
// path relative to the working directory.
std::expected<fs::path, UpdateError> pending_update_path(const std::optional<fs::path>& app_data) {
  if (!app_data || app_data->empty()) return std::unexpected(storage_unavailable());
  return *app_data / kPendingUpdateName;
}

// Best effort: an absent file is no error for remove, and other failures are dropped because the
// callers already have an error to report.
void remove_pending_update(const std::optional<fs::path>& app_data) {
  auto path = pending_update_path(app_data);
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
}

void cancel_update_guard_request(const pipe_client::ServiceClient& client) {
  (void)client.call_service(sp::RequestEnvelope{sp::kProtocolVersion, sp::ServiceRequest{sp::CancelUpdateGuard{}}});
}

// The same from the command's task: on the blocking pool, so a stalled service holds a pool thread and
// not the strand the other commands share.
desktop_runtime::Task<void> cancel_update_guard_request(pipe_client::ServicePipe pipe) {
  auto task = pipe_client::blocking_call_service(pipe, sp::ServiceRequest{sp::CancelUpdateGuard{}});
  (void)co_await std::move(task);
}

// Returns whether the service holds a verified guard: true when it does, false when it states that
// the update runs unprotected. The answer becomes protected_before in the pending record. Anything
// less clear is an error, so installation does not proceed on a doubtful guard.
std::expected<bool, UpdateError> arm_update_guard(const UpdateCheckResult& stored,
                                                  const pipe_client::ServiceClient& client) {
  if (!stored.verified_target) return refuse("installer_not_authorized", "No verified installer is selected.");
  if (!stored.latest_version) return refuse("installer_not_authorized", "No update selected.");
  // The value the selection compared; a target without it never got this far.
  const std::string sha256 = listed_sha256(stored).value_or("");
  auto reply = client.call_service(sp::RequestEnvelope{
      sp::kProtocolVersion, sp::ServiceRequest{sp::BeginUpdateGuard{*stored.latest_version, sha256}}});
  if (!reply) return refuse("update_guard_unavailable", "The VUVO service could not prepare a safe update.");
  if (reply->ok) {
    bool active = false;
    bool verified = false;
    // Both flags must be present and agree. Active without verified is refused, and two false
    // flags count only together with the status "update_unprotected".
    if (reply->update_guard && reply->update_guard->is_object() && is_json_bool(*reply->update_guard, "active", active) &&
        is_json_bool(*reply->update_guard, "guard_verified", verified)) {
      if (active && verified) return true;
      if (!active && !verified && reply->status == "update_unprotected") return false;
    }
    return refuse("update_guard_unavailable", "Update protection was not acknowledged.");
  }
  // A refusal without a code becomes an empty string, matches none of the cases and ends in the
  // general refusal at the bottom.
  const std::string code = reply->error.value_or("");
  if (code == "operation_busy") {
    return refuse("update_protection_busy",
                  "The VUVO service is securing the connection. Wait for Protected, then retry installation.");
  }
  if (code == "verified_protection_required") {
    return refuse("update_protection_not_ready",
                  "VPN protection is being verified. Wait for Protected, then retry installation.");
  }
  if (code == "restart_requires_disconnect") {
    return refuse("restart_requires_disconnect",
                  "Update unavailable: VPN recovery is still required. Installation was not started.");
  }
  if (code == "update_handoff_unresolved") {
    return refuse("update_handoff_unresolved",
                  "An earlier secure update needs recovery. Internet protection has not been released.");
  }
  return refuse("update_guard_unavailable", "Update protection could not be established. Installation was not started.");
}

std::expected<void, UpdateError> write_pending_update(const std::optional<fs::path>& app_data,
                                                      const UpdateCheckResult& stored,
                                                      std::string_view running_version, bool protected_before,
                                                      std::chrono::system_clock::time_point now) {
  if (!stored.verified_target) return refuse("installer_not_authorized", "No verified installer is selected.");
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The whole seconds are taken off first, leaving the fraction: 1.5 s since the epoch gives 1
  // second and 500000000 nanoseconds.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const Pending pending{std::string(running_version), stored.latest_version.value_or(""),
                        listed_sha256(stored).value_or(""),
                        format_rfc3339_utc(seconds.count(), static_cast<std::uint32_t>(nanoseconds.count())),
                        protected_before};
  auto path = pending_update_path(app_data);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(storage_unavailable());
  // Written beside the record and renamed over it, so a reader sees the old record or the new one.
  const fs::path temporary = path->parent_path() / kPendingUpdateTemporaryName;
  std::error_code removed;
  // A temporary left by an interrupted run would occupy the name that the new file needs. Its
  // removal may fail unnoticed here; the creation below then decides.
  fs::remove(temporary, removed);
  if (!files::create_new_file(temporary, pending_to_json(pending), 0600)) return std::unexpected(storage_unavailable());
  fs::rename(temporary, *path, ec);
  if (ec) return std::unexpected(storage_unavailable());
  return {};
}

// Only the "cancelled" code gets a category of its own, which update_install compares by text to
// choose between the cancelled and the failed phase.
std::expected<void, UpdateError> launch_installer_elevated(const VerifiedInstaller& installer,
                                                           platform::PackageLauncher& packages) {
  auto launched = packages.launch_elevated(installer.file, {"/UPDATE", "/P", "/R"});
  if (launched) return {};
  if (launched.error().code == "cancelled") {
    return refuse("installation_cancelled", "Installation cancelled at the Windows elevation prompt.");
  }
  return refuse("installer_launch_failure", "Windows could not launch the verified installer.");
}

// Blocking, meant for the pool. The order is fixed: the installer is verified before the service
// is asked for anything, and the guard is armed before the record because the record stores its
// answer. On success the guard is armed, the record is on disk, and the installer is handed on
// with its file for the launch.
std::expected<VerifiedInstaller, UpdateError> prepare_installation(const InstallEnvironment& env,
                                                                  const UpdateCheckResult& stored) {
  auto installer = staging_installer::select_verified_installer(stored, env.running_version, env.trust, env.processes);
  if (!installer) return std::unexpected(installer.error());
  auto protected_before = arm_update_guard(stored, env.pipe.client);
  if (!protected_before) return std::unexpected(protected_before.error());
  auto written = write_pending_update(env.app_data, stored, env.running_version, *protected_before,
                                      env.clock.system_now());
  if (!written) {
    // The guard is armed for an installation that will not start.
    cancel_update_guard_request(env.pipe.client);
    return std::unexpected(written.error());
  }
  return installer;
}

// The environment is held by reference across every suspension and by the delayed exit task, so it
// must outlive both.
desktop_runtime::Task<std::expected<void, UpdateCommandError>> update_install(InstallEnvironment& env) {
  using Outcome = std::expected<void, UpdateCommandError>;
  auto reject = [](UpdateError error) { return Outcome(std::unexpect, command_error(std::move(error))); };

  auto idle_task = pipe_client::await_throughput_test_idle(env.pipe, env.throughput_lock, env.throughput_generation,
                                                           env.sleeper);
  auto idle = co_await std::move(idle_task);
  // The lock is not yet taken and no phase has been set, so the state stays as it was.
  if (!idle) co_return reject(update_error(UpdateFailure::local_storage_failure));

  auto lock_task = env.manager.operation_lock().lock();
  // Held until this coroutine ends, including the time spent at the elevation prompt. The state is
  // read only after this point, so a flow that held the lock before has finished its changes.
  desktop_runtime::AsyncLockGuard guard = co_await std::move(lock_task);

  const UpdateState state = env.manager.state();
  // The two end phases of an earlier attempt are allowed, so a failed or cancelled installation
  // can be retried without a new download.
  const bool may_install = state.phase == phase_text(UpdatePhase::ready_to_install) ||
                           state.phase == phase_text(UpdatePhase::installation_failed) ||
                           state.phase == phase_text(UpdatePhase::installation_cancelled);
  if (!may_install) co_return reject(installer_error("installer_not_authorized", "Download and verify a VUVO installer first."));
  if (!state.result) co_return reject(update_error(UpdateFailure::local_storage_failure));
  const UpdateCheckResult stored = *state.result;
  const Channel channel = stored.channel;

  set_update_state(env.manager, channel, UpdatePhase::verifying, stored);
  // Two results are nested here: the outer one tells whether the pool ran the work to an answer,
  // the inner one is the answer of prepare_installation.
  auto prepare_task = env.pipe.pool.run([&env, stored] { return prepare_installation(env, stored); });
  auto prepared = co_await std::move(prepare_task);
  if (!prepared) {
    // The preparation may have armed the guard and written the record before it was lost.
    remove_pending_update(env.app_data);
    auto cancel_task = cancel_update_guard_request(env.pipe);
    co_await std::move(cancel_task);
    const UpdateError error = update_error(UpdateFailure::local_storage_failure);
    set_update_state(env.manager, channel, UpdatePhase::installation_failed, stored, error);
    co_return reject(error);
  }
  // The preparation answered for itself, and after a failed record write it has already sent the
  // cancel request, so none is sent here.
  if (!*prepared) {
    const UpdateError error = prepared->error();
    set_update_state(env.manager, channel, UpdatePhase::installation_failed, stored, error);
    co_return reject(error);
  }

  set_update_state(env.manager, channel, UpdatePhase::requesting_elevation, stored);
  // Shared ownership lets the pool's closure keep the installer alive independently of this
  // coroutine's frame.
  auto installer = std::make_shared<VerifiedInstaller>(std::move(**prepared));
  auto launch_task = env.pipe.pool.run([installer, &packages = env.packages] {
    auto launched = launch_installer_elevated(*installer, packages);
    // Closed explicitly, after success and failure alike: the coroutine still owns a share, so the
    // end of the closure alone would not release the file.
    installer->file.close();
    return launched;
  });
  auto launched = co_await std::move(launch_task);
  if (!launched) {
    // Whether the package started is unknown: the guard and the record stay for it.
    co_return reject(update_error(UpdateFailure::local_storage_failure));
  }
  if (!*launched) {
    const UpdateError error = launched->error();
    // The launcher reported a definite failure, so the record and the guard are withdrawn before
    // the phase that permits a retry is published.
    remove_pending_update(env.app_data);
    auto cancel_task = cancel_update_guard_request(env.pipe);
    co_await std::move(cancel_task);
    const UpdatePhase phase = error.category == "installation_cancelled" ? UpdatePhase::installation_cancelled
                                                                         : UpdatePhase::installation_failed;
    set_update_state(env.manager, channel, phase, stored, error);
    co_return reject(error);
  }
  set_update_state(env.manager, channel, UpdatePhase::installing, stored);
  auto executor = co_await asio::this_coro::executor;
  // Detached so that the command can return its success first and the program exits after the
  // pause. The exit function is copied into the closure, which co_spawn keeps alive while the task
  // runs; the sleeper is only referenced.
  asio::co_spawn(
      executor,
      [&sleeper = env.sleeper, exit = env.exit_application]() -> desktop_runtime::Task<void> {
        auto pause = sleeper.sleep(kExitAfterInstallerStart);
        co_await std::move(pause);
        exit();
      },
      asio::detached);
  co_return Outcome{};
}

}  // namespace vuvo::update_manager
