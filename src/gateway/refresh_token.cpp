#include "gateway/refresh_token.h"

namespace vuvo::gateway {
namespace {

// The store's own message may name the bus failure; the code every caller sees is "storage".
template <class T>
Result<T> as_storage(Result<T> result) {
  if (!result && result.error().code != "storage") return fail("storage", result.error().message);
  return result;
}

// A store call on the pool; its value as it came, the join failure as "storage".
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
desktop_runtime::Task<Result<T>> on_pool(desktop_runtime::BlockingPool& pool, F call) {
  auto task = pool.run(std::move(call));
  auto joined = co_await std::move(task);
  if (!joined) co_return fail("storage", joined.error().message);
  co_return std::move(*joined);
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

desktop_runtime::Task<Result<void>> store_refresh_token(desktop_runtime::BlockingPool& pool,
                                                        platform::CredentialStore& store, const SecretText& token) {
  // The job owns a copy of the token: it may still be queued after the awaiting task has gone.
  return on_pool(pool, [&store, token = SecretText(token)] { return store_refresh_token(store, token); });
}

desktop_runtime::Task<Result<std::optional<SecretText>>> load_refresh_token(desktop_runtime::BlockingPool& pool,
                                                                            platform::CredentialStore& store) {
  return on_pool(pool, [&store] { return load_refresh_token(store); });
}

desktop_runtime::Task<Result<void>> delete_refresh_token(desktop_runtime::BlockingPool& pool,
                                                         platform::CredentialStore& store) {
  return on_pool(pool, [&store] { return delete_refresh_token(store); });
}

}  // namespace vuvo::gateway
