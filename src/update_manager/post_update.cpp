/*
 * The pending-update record is deleted only after the last check passes, so a failed run leaves it
 * for the next start. run_post_update_startup drives the work as a coroutine: it waits, calls
 * confirm_post_update in a loop, and turns the outcome into an update state, another try or the
 * ordinary check. confirm_post_update reads the record, questions the service through its client
 * and hands over to verify_service_payload, which hashes the installed files. Failures travel as
 * UpdateError values, and the category text in them decides whether the loop goes on.
 */
#include "update_manager/post_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <memory>

#include "native_installer/records.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/unique_fd.h"
#include "update_manager/update_install.h"

namespace vuvo::update_manager {
namespace {

namespace fs = std::filesystem;
namespace sp = service_protocol;

// Builds the failure value of the checks below; only category and message vary.
// run_post_update_startup compares the category as text, so changing one here can change whether
// it is retried.
std::unexpected<UpdateError> refuse(std::string category, std::string message) {
  return std::unexpected(UpdateError{std::move(category), "installer", false, std::move(message)});
}
// Payload failures share one category, which the start-up loop does not retry; the message alone
// tells them apart.
std::unexpected<UpdateError> payload_failure(std::string message) {
  return refuse("post_update_service_failure", std::move(message));
}

// Files are hashed through one 64 KiB buffer, so memory use does not grow with their length.
constexpr std::size_t kPiece = 65'536;


// SHA-256 of what is read from `fd` to its end, as lowercase hex; nullopt on a read failure.
std::optional<std::string> digest_to_end(int fd) {
  // The context is owned here, so each early return below frees it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> piece(kPiece);
  while (true) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    // A signal that interrupts the read has consumed nothing, so the same read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return std::nullopt;
  return to_hex(digest);
}

}  // namespace

// Stops at the first file that differs. The success value means that each file the manifest names
// was opened and hashed in this call.
std::expected<void, UpdateError> verify_service_payload(const ConfirmEnvironment& env) {
  if (!env.resource_folder) return payload_failure("Installed service payload is unavailable.");
  auto bytes = files::read_file(*env.resource_folder / "service-payload" / "manifest.json",
                                {.max_bytes = std::size_t{64} << 20, .follow_links = true});
  if (!bytes) return payload_failure("Installed service payload is unavailable.");
  auto manifest = installer::decode_payload_manifest(installer::skip_byte_order_mark(*bytes));
  if (!manifest) return payload_failure("Installed service payload is unavailable.");
  // An empty file list is refused because the loop below would then succeed without having
  // compared anything.
  if (manifest->version != env.running_version || manifest->files.empty() || manifest->profile != "production-stable") {
    return payload_failure("Service payload version does not match the application.");
  }
  if (!env.program_files) return payload_failure("Service location is unavailable.");
  const fs::path service_directory = *env.program_files / kServiceFolderName;
  for (const auto& file : manifest->files) {
    const std::string& path = file.path;
    // This has to run before the path is joined: joining a path that starts with "/" would drop
    // the service folder altogether, and ".." would climb out of it. The test is broad, so a name
    // such as "a..b" is refused too.
    if (path.find("..") != std::string::npos || path.find(':') != std::string::npos || path.starts_with('\\') ||
        path.starts_with('/')) {
      return payload_failure("Service payload identity is invalid.");
    }
    // The manifest separates with "\" as the original platform does.
    std::string relative = path;
    // A backslash is an ordinary name character here, so "bin\x.dll" must become "bin/x.dll" to be
    // found in its subfolder.
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    UniqueFd fd(::open((service_directory / relative).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return payload_failure("Installed VPN service payload is incomplete.");
    // The length is optional in the manifest. Asking the open descriptor ties it to the file that
    // is hashed next, and a wrong length saves the hashing.
    if (file.length) {
      struct stat info {};
      if (::fstat(fd.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != *file.length) {
        return payload_failure("Installed VPN service payload length is invalid.");
      }
    }
    auto digest = digest_to_end(fd.get());
    if (!digest) return payload_failure("Installed VPN service payload is unavailable.");
    // The comparison is by text and digest_to_end gives lowercase, so the manifest value must be
    // lowercase as well.
    if (*digest != file.sha256) return payload_failure("Installed VPN service payload does not match this application.");
  }
  return {};
}

// The result "none" means there is nothing to confirm; an error means a record exists but the
// update could not be confirmed.
std::expected<Confirmation, UpdateError> confirm_post_update(const ConfirmEnvironment& env) {
  auto path = pending_update_path(env.app_data);
  if (!path) return Confirmation::none;
  std::error_code ec;
  // A record that is absent or cannot be examined counts as none. One that exists but cannot be
  // read or decoded is an error instead.
  const fs::file_status status = fs::status(*path, ec);
  if (ec || !fs::exists(status)) return Confirmation::none;
  auto text = files::read_file(*path, {.max_bytes = 1 << 20, .follow_links = true});
  if (!text) return refuse("post_update_failure", "Pending update state is invalid.");
  auto pending = decode_pending(*text);
  if (!pending) return refuse("post_update_failure", "Pending update state is invalid.");
  if (env.running_version != pending->to_version) {
    return refuse("post_update_failure", "The expected updated version is not running. Installation is unconfirmed.");
  }
  auto service = env.client.call_service(sp::RequestEnvelope{sp::kProtocolVersion, sp::ServiceRequest{sp::GetServiceStatus{}}});
  if (!service || !service->ok || service->status != "ready") {
    return refuse("post_update_service_failure", "Updated application is running, but the VPN service is unavailable.");
  }
  // Protection is demanded only if it was on before the update; otherwise a user who was
  // disconnected could not get a confirmation.
  if (pending->protected_before) {
    auto connection =
        env.client.call_service(sp::RequestEnvelope{sp::kProtocolVersion, sp::ServiceRequest{sp::GetConnectionState{}}});
    if (!pipe_client::has_verified_protection(connection)) {
      return refuse("post_update_protection_pending",
                    "Update is not confirmed. Internet remains blocked until VPN protection is restored.");
    }
  }
  // Hashing comes last, so the retries made while protection is pending do not read all files
  // again.
  if (auto payload = verify_service_payload(env); !payload) return std::unexpected(payload.error());
  // Removing the record completes the confirmation. If it stays, the next start would find it
  // again, so a failed removal is reported as an error.
  fs::remove(*path, ec);
  if (ec) return refuse("installer_storage_failure", "Could not confirm update state.");
  return Confirmation::confirmed;
}

// The coroutine keeps a reference to env across its waits, so env must outlive the task.
desktop_runtime::Task<void> run_post_update_startup(ConfirmEnvironment& env) {
  auto start = env.sleeper.sleep(kPostUpdateStartDelay);
  co_await std::move(start);
  for (int attempt = 1; attempt <= kPostUpdateAttempts; ++attempt) {
    auto outcome = confirm_post_update(env);
    if (outcome && *outcome == Confirmation::none) {
      auto check = env.check_for_update();
      co_await std::move(check);
      co_return;
    }
    if (outcome) {
      set_update_state(env.manager, Channel::stable, UpdatePhase::installation_confirmed);
      co_return;
    }
    // Only pending protection is retried. Attempts 1 to 59 are each followed by a 2 s pause, 118 s
    // in all; attempt 60 fails this condition and falls through to installation_failed.
    if (outcome.error().category == "post_update_protection_pending" && attempt < kPostUpdateAttempts) {
      set_update_state(env.manager, Channel::stable, UpdatePhase::reconnecting_securely);
      auto pause = env.sleeper.sleep(kPostUpdateRetryPause);
      co_await std::move(pause);
      continue;
    }
    set_update_state(env.manager, Channel::stable, UpdatePhase::installation_failed, std::nullopt, outcome.error());
    co_return;
  }
}

}  // namespace vuvo::update_manager
