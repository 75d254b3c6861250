#pragma once
// The refresh token in the user's credential store: one entry per user, replaced on every write, so
// that a later start can restore the session. Every failure is "storage".
#include <optional>

#include "desktop_runtime/runtime.h"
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

// The three for tasks: the store's call runs on the blocking pool, so a keyring that is slow to answer
// holds a pool thread, never the task's thread (the commands share one strand, and the page's state
// poll would wait behind it). A job that cannot be joined is "storage" too. The job stores its own
// copy of `token`.
desktop_runtime::Task<Result<void>> store_refresh_token(desktop_runtime::BlockingPool& pool,
                                                        platform::CredentialStore& store, const SecretText& token);
desktop_runtime::Task<Result<std::optional<SecretText>>> load_refresh_token(desktop_runtime::BlockingPool& pool,
                                                                            platform::CredentialStore& store);
desktop_runtime::Task<Result<void>> delete_refresh_token(desktop_runtime::BlockingPool& pool,
                                                         platform::CredentialStore& store);

}  // namespace vuvo::gateway
