/*
 * Carries out one session exchange with the control API and turns its outcome into a reply object.
 * The update guard's intent and the boot-time block are checked first, and the intent also
 * supplies the address the client is pinned to. The body and path then follow from the mode, one
 * POST is sent, and the answer has to pass the status, size and JSON checks in that order before
 * it is placed in the reply. A failure at any step ends the exchange with a refusal code, and
 * nothing is retried.
 */
#include "control_api/session.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "service_protocol/records.h"
#include "service_protocol/replies.h"
#include "support/json_reply.h"

namespace vuvo::control_api {
namespace {

using service_protocol::refusal;

constexpr std::string_view kRefreshSegment = "session/refresh";
constexpr std::string_view kLoginSegment = "session/key";

// The White_Space code points of Unicode, in UTF-8.
constexpr std::array<std::string_view, 25> kUnicodeSpace = {
    "\x09", "\x0a", "\x0b", "\x0c", "\x0d", "\x20", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// Each pass removes at most one code point and then searches the table afresh; a pass without a
// match ends the loop. Whole UTF-8 sequences are compared, so a leading "\xc2\xa0" goes as two
// bytes at once. The result is a view into the argument and must not outlive it.
std::string_view trim_unicode_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kUnicodeSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  // In valid UTF-8 a match at the end cannot split a character: the one-byte entries are ASCII and
  // the longer ones begin with a lead byte.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kUnicodeSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// 400 and 422 mean a refused key just at login; for a refresh they end up as
// "control_unavailable", so the token is not reported as rejected.
bool is_rejection(int status, SessionMode mode) {
  if (status == 401 || status == 403) return true;
  return mode == SessionMode::login && (status == 400 || status == 422);
}

}  // namespace

SecretText session_request_body(const SecretText& secret, SessionMode mode) {
  SecretText body;
  body.push_back('{');
  if (mode == SessionMode::refresh) {
    service_protocol::write_json_field_str(body, "refresh_token", secret.view());
  } else {
    service_protocol::write_json_field_str(body, "device_name", kSessionDeviceName);
    service_protocol::write_json_field_str(body, "platform", kSessionPlatform);
    service_protocol::write_json_field_str(body, "vuvo_key", trim_unicode_space(secret.view()));
  }
  body.push_back('}');
  return body;
}

ServiceControlSession::ServiceControlSession(ControlApi api, BootDenyProbe boot_deny_installed,
                                             IntentReader read_intent, std::chrono::milliseconds timeout)
    : api_(std::move(api)),
      boot_deny_installed_(std::move(boot_deny_installed)),
      read_intent_(std::move(read_intent)),
      timeout_(timeout) {}

json::Reply ServiceControlSession::exchange_control_session(const std::filesystem::path& service_dir,
                                                            const SecretText& secret, SessionMode mode) {
  // Both guard checks come before the client is opened, so without a guard in force no connection
  // is attempted.
  auto intent = read_intent_(service_dir);
  if (!intent) return refusal("update_guard_required");
  auto boot_deny = boot_deny_installed_();
  // A probe that fails is treated like a block that is not installed.
  if (!boot_deny || !*boot_deny) return refusal("guard_unavailable");

  platform::HttpsClientSettings settings;
  settings.host = api_.settings.host;
  settings.port = api_.settings.port;
  settings.pinned_address = intent->control_ip.to_string();
  settings.ca_file = api_.settings.ca_file;
  settings.connect_timeout = timeout_;
  settings.total_timeout = timeout_;
  auto client = api_.https.open(settings);
  if (!client) return refusal("control_unavailable");

  const SecretText body = session_request_body(secret, mode);
  platform::HttpsRequest request;
  request.method = "POST";
  request.path = api_.settings.base_path + std::string(mode == SessionMode::refresh ? kRefreshSegment : kLoginSegment);
  request.body = &body;
  request.content_type = "application/json";
  request.max_body_bytes = kMaxSessionBody;
  auto response = (*client)->send(request);
  if (!response) {
    const std::string& code = response.error().code;
    // These two codes concern the answer itself, not reaching the host, so they are reported as a
    // bad answer.
    if (code == "response_too_large" || code == "read_failed") return refusal("invalid_response");
    return refusal("control_unavailable");
  }
  // The status is judged before the body, so an error page that is not JSON still gives a
  // rejection or "control_unavailable".
  if (!is_success_status(response->status)) {
    if (is_rejection(response->status, mode))
      return refusal(mode == SessionMode::refresh ? "session_refresh_rejected" : "session_login_rejected");
    return refusal("control_unavailable");
  }
  // The platform client already stops at the first byte beyond the cap; the checks stay here so the
  // limit holds for any client behind the connector.
  if ((response->content_length && *response->content_length > kMaxSessionBody) || !response->body_complete ||
      response->body.size() > kMaxSessionBody) {
    return refusal("invalid_response");
  }
  // Depth needs its own limit, because 4096 bytes can still hold thousands of nested brackets.
  auto parsed = json::parse(response->body.view(), kMaxSessionDepth);
  if (!parsed) return refusal("invalid_response");

  json::Reply reply = service_protocol::ok_reply();
  reply["update_session"] = json::to_reply(*parsed);
  return reply;
}

}  // namespace vuvo::control_api
