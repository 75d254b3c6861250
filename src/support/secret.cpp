#include "support/secret.h"

#include <openssl/crypto.h>

#include <atomic>

namespace vuvo {
namespace {
std::atomic<SecretReleaseObserver> g_observer{nullptr};
std::atomic<HeapReleaseObserver> g_heap_observer{nullptr};
}  // namespace

void set_heap_release_observer(HeapReleaseObserver observer) noexcept { g_heap_observer.store(observer); }

namespace {
std::atomic<bool> g_heap_zero_fill{false};
}
void set_heap_zero_fill(bool on) noexcept { g_heap_zero_fill.store(on); }
bool heap_zero_fill() noexcept { return g_heap_zero_fill.load(std::memory_order_relaxed); }

void notify_heap_release(const void* p, std::size_t n) noexcept {
  if (auto* observer = g_heap_observer.load(std::memory_order_relaxed)) observer(p, n);
}

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void wipe_string(std::string& s) noexcept {
  // Growing to the capacity never reallocates and makes the spare bytes part of the string, so the
  // whole buffer (inline or on the heap) can be overwritten without touching memory we do not own.
  s.resize(s.capacity());
  secure_wipe(s.data(), s.size());
  s.clear();
}

void set_secret_release_observer(SecretReleaseObserver observer) noexcept { g_observer.store(observer); }

void notify_secret_release(const void* p, std::size_t n) noexcept {
  if (auto* observer = g_observer.load()) observer(p, n);
}

void SecretBytes::clear() noexcept {
  secure_wipe(buf_.data(), buf_.capacity());
  buf_.clear();
}

SecretText SecretText::take(std::string& source) {
  SecretText out{std::string_view(source)};
  wipe_string(source);
  return out;
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    clear();
    buf_.assign(other.buf_.begin(), other.buf_.end());
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The vector's move-assignment frees our old block through the wiping allocator.
    buf_ = std::move(other.buf_);
  }
  return *this;
}

void SecretText::clear() noexcept {
  secure_wipe(buf_.data(), buf_.capacity());
  buf_.clear();
}

bool SecretText::equals(std::string_view other) const noexcept {
  if (other.size() != buf_.size()) return false;
  return CRYPTO_memcmp(buf_.data(), other.data(), buf_.size()) == 0;
}

}  // namespace vuvo
