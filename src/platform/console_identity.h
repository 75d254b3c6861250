#pragma once
// The user at the console and their account: the session attached to the console, that session's user
// and domain names, and the SID of an account named "DOMAIN\user".
//
// Linux stand-in (docs/installer.md): the console session is the emulated one of platform/sessions.h;
// its user is the real uid of the first live leader the session map lists for it, named by the
// password database; the domain of a local account is the machine's host name; an account's SID is
// the fixed mapping of platform/accounts.h (S-1-5-21-0-0-0-<uid>, S-1-5-18 for root).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vuvo::platform {

enum class SessionText { user_name, domain_name };

class ConsoleIdentity {
 public:
  virtual ~ConsoleIdentity() = default;
  // kNoConsoleSession (sessions.h) when no session is attached to the console.
  virtual std::uint32_t active_console_session() const = 0;
  // The session's user name or domain name as UTF-8 (an empty user name when nobody is signed in
  // there). Errors "no_session", "io_error".
  virtual Result<std::string> session_text(std::uint32_t session, SessionText which) const = 0;
  // The SID text of a local account "DOMAIN\user". Error "account_not_found".
  virtual Result<std::string> lookup_account_sid(std::string_view account) const = 0;
};

std::unique_ptr<ConsoleIdentity> make_linux_console_identity(const std::filesystem::path& root);

}  // namespace vuvo::platform
