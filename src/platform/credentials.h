#pragma once
// The user's credential store: one secret per (target, user) pair, kept by the desktop session's
// secret store, never in a plain file. Writing replaces the entry. Every failure has the code
// "storage"; its message never holds the secret.
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"
#include "support/secret.h"

namespace vuvo::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<void> write(const std::string& target, const std::string& user, const SecretText& secret) = 0;
  // No entry is no failure: the value is empty.
  virtual Result<std::optional<SecretText>> read(const std::string& target, const std::string& user) = 0;
  // An entry that is not there counts as removed.
  virtual Result<void> remove(const std::string& target, const std::string& user) = 0;
};

// The real one: the Secret Service of the user's session bus (libsecret on Linux).
std::unique_ptr<CredentialStore> make_credential_store();

// Whether the real one can answer: nothing when the session bus has a Secret Service or can start
// one, else what is missing ("storage", with a message for the user). Asks the bus only, never the
// store (no prompt, no unlock). Blocking, for at most about a second.
Result<void> probe_credential_store();

}  // namespace vuvo::platform
