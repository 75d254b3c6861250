#pragma once
// The refresh token in the user's credential store: one entry per user, replaced on every write, so
// that a later start can restore the session. Every failure is "storage".
#include <optional>

#include "platform/credentials.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::gateway {

inline constexpr const char* kRefreshTokenTarget = "ROZI VIR Windows";
inline constexpr const char* kRefreshTokenUser = "vpn-client-refresh";

Result<void> store_refresh_token(platform::CredentialStore& store, const SecretText& token);
// No entry: an empty value.
Result<std::optional<SecretText>> load_refresh_token(platform::CredentialStore& store);
// A missing entry counts as deleted.
Result<void> delete_refresh_token(platform::CredentialStore& store);

}  // namespace vuvo::gateway
