#include "platform/console_identity.h"

#include <pwd.h>
#include <sys/utsname.h>

#include <vector>

#include "platform/accounts.h"
#include "platform/sessions.h"

namespace vuvo::platform {
namespace {

std::string machine_name() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

// Folds only A to Z, whatever the locale, so "MyHost" equals "MYHOST" while other bytes must match
// exactly.
bool same_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class LinuxConsoleIdentity final : public ConsoleIdentity {
 public:
  explicit LinuxConsoleIdentity(std::filesystem::path root) : sessions_(std::move(root)) {}

  std::uint32_t active_console_session() const override { return sessions_.active_console_session(); }

  Result<std::string> session_text(std::uint32_t session, SessionText which) const override {
    auto uid = sessions_.session_user(session);
    if (!uid) {
      // A session with no live leader has nobody signed in: the original platform answers with an
      // empty user name there, not a failure.
      if (uid.error().code == "no_session") return std::string{};
      return std::unexpected(uid.error());
    }
    // Answered after the session check, so a session with nobody signed in has an empty domain
    // name too.
    if (which == SessionText::domain_name) return machine_name();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A uid without an entry can return 0 and leave found null, so both are tested.
    if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return fail("io_error", "no account for uid " + std::to_string(*uid));
    }
    // pw_name points into buffer, so it is copied out before the buffer is freed.
    return std::string(found->pw_name);
  }

  Result<std::string> lookup_account_sid(std::string_view account) const override {
    const auto slash = account.find('\\');
    if (slash == std::string_view::npos) return fail("account_not_found", std::string(account));
    // Only this machine's own accounts exist here; a domain name of another machine names nobody.
    if (!same_ascii_folded(account.substr(0, slash), machine_name()))
      return fail("account_not_found", std::string(account));
    // For "HOST\ann" the slash is at 4, leaving "ann"; the copy supplies the terminating NUL that
    // getpwnam_r needs.
    const std::string user(account.substr(slash + 1));
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (user.empty() || ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      return fail("account_not_found", std::string(account));
    }
    return sid_for_uid(found->pw_uid);
  }

 private:
  EmulatedSessions sessions_;
};

}  // namespace

std::unique_ptr<ConsoleIdentity> make_linux_console_identity(const std::filesystem::path& root) {
  return std::make_unique<LinuxConsoleIdentity>(root);
}

}  // namespace vuvo::platform
