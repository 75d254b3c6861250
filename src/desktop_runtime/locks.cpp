#include "desktop_runtime/locks.h"

namespace vuvo::desktop_runtime {

AsyncLock::AsyncLock(asio::any_io_executor executor, std::string_view name)
    : permits_(std::make_shared<Permits>(std::move(executor), 1)), name_(name) {
  permits_->try_send(asio::error_code{}, true);
}

Task<AsyncLockGuard> AsyncLock::lock() {
  // The frame keeps the channel while it waits; a drop cancels the receive and no permit is taken.
  auto permits = permits_;
  co_await permits->async_receive(asio::use_awaitable);
  co_return AsyncLockGuard(std::move(permits));
}

void AsyncLockGuard::unlock() noexcept {
  if (auto permits = std::move(permits_)) permits->try_send(asio::error_code{}, true);
}

}  // namespace vuvo::desktop_runtime
