/*
 * Asks the service, in one exchange of limited length, to describe or release its update guard,
 * and turns the reply into JSON text or a command error. The status has a fallback: without an ok
 * reply it reports from the guard file on disk. The release has none and succeeds only when the
 * service answers ok.
 */
#include "update_manager/update_guard.h"

#include <sys/stat.h>

#include <cerrno>

#include "service_protocol/update_guard_intent.h"

namespace vuvo::update_manager {
namespace {

// True unless the file system says the file is not there.
bool guard_file_present(const std::filesystem::path& file) {
  // lstat does not follow a link, so a dangling link counts as present. A missing parent folder
  // gives ENOENT and counts as absent; a permission error counts as present.
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) return true;
  return errno != ENOENT;
}

}  // namespace

std::filesystem::path update_guard_file(const std::filesystem::path& system_root) {
  return system_root / "C/Program Files/ROZI VIR Dev Service" / std::string(service_protocol::kUpdateGuardFileName);
}

std::string update_guard_status(const pipe_client::ServiceClient& client, const std::filesystem::path& guard_file) {
  auto reply = client.call_service(service_protocol::RequestEnvelope{service_protocol::kProtocolVersion,
                                                                     service_protocol::GetUpdateGuard{}},
                                   kEventLoopExchangeLimit);
  if (reply && reply->ok) {
    if (!reply->update_guard) return "null";
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default one would throw
    // out of a function that must not fail.
    const auto text = reply->update_guard->dump(-1, ' ', false, pipe_client::FreeJson::error_handler_t::replace);
    return std::string(text.data(), text.size());
  }
  const bool active = guard_file_present(guard_file);
  return std::string(R"({"active":)") + (active ? "true" : "false") + R"(,"guard_verified":false,"repair_required":)" +
         (active ? "true" : "false") + "}";
}

std::expected<void, UpdateCommandError> update_disable_protection(const pipe_client::ServiceClient& client) {
  auto reply = client.call_service(service_protocol::RequestEnvelope{service_protocol::kProtocolVersion,
                                                                     service_protocol::DisableUpdateProtection{}},
                                   kEventLoopExchangeLimit);
  if (!reply) return std::unexpected(command_error(UpdateFailure::update_guard_unreachable));
  if (!reply->ok) return std::unexpected(command_error(UpdateFailure::update_guard_refused));
  return {};
}

}  // namespace vuvo::update_manager
