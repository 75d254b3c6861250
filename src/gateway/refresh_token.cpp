#include "gateway/refresh_token.h"

namespace vuvo::gateway {
namespace {

// The store's own message may name the bus failure; the code every caller sees is "storage".
template <class T>
Result<T> as_storage(Result<T> result) {
  if (!result && result.error().code != "storage") return fail("storage", result.error().message);
  return result;
}

}  // namespace

Result<void> store_refresh_token(platform::CredentialStore& store, const SecretText& token) {
  return as_storage(store.write(kRefreshTokenTarget, kRefreshTokenUser, token));
}

Result<std::optional<SecretText>> load_refresh_token(platform::CredentialStore& store) {
  return as_storage(store.read(kRefreshTokenTarget, kRefreshTokenUser));
}

Result<void> delete_refresh_token(platform::CredentialStore& store) {
  return as_storage(store.remove(kRefreshTokenTarget, kRefreshTokenUser));
}

}  // namespace vuvo::gateway
