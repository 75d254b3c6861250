#pragma once
// Storage for secrets (account key, tokens, credentials, keys, management password). Every byte of the
// storage, spare capacity included, is overwritten with zeros before it goes back to the heap: on
// destruction, on growth, on clear and on move-assignment. There is no small-buffer optimisation, so
// nothing ever sits inside the object itself.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vuvo {

// Overwrites n bytes at p in a way the optimiser cannot drop.
void secure_wipe(void* p, std::size_t n) noexcept;

// Wipes the whole capacity of an ordinary string and leaves it empty. For texts that passed through
// code we do not own (a library's buffer) before they were moved into secret storage.
void wipe_string(std::string& s) noexcept;

// Test hook: called with each released block after it was wiped and before it is freed.
using SecretReleaseObserver = void (*)(const void* p, std::size_t n);
void set_secret_release_observer(SecretReleaseObserver observer) noexcept;
void notify_secret_release(const void* p, std::size_t n) noexcept;

// Test hook: called with every block the global operator delete releases (after a HeapWipeScope has
// zeroed it), so a test can search freed memory for a secret that escaped the wiping storage.
using HeapReleaseObserver = void (*)(const void* p, std::size_t n);
void set_heap_release_observer(HeapReleaseObserver observer) noexcept;
void notify_heap_release(const void* p, std::size_t n) noexcept;
// Test hook: while set, every block the global operator new hands out is zero-filled first, so bytes
// a C library left in memory it freed unwiped are not taken for a copy the C++ code made.
void set_heap_zero_fill(bool on) noexcept;
bool heap_zero_fill() noexcept;

namespace detail {
extern thread_local unsigned heap_wipe_depth;
}

// While one is alive on a thread, every block that thread releases through the global operator
// delete is zeroed first (see wiping_heap.cpp). For code that hands secret bytes to a library which
// copies them into plain buffers of its own.
class HeapWipeScope {
 public:
  HeapWipeScope() noexcept { ++detail::heap_wipe_depth; }
  ~HeapWipeScope() { --detail::heap_wipe_depth; }
  HeapWipeScope(const HeapWipeScope&) = delete;
  HeapWipeScope& operator=(const HeapWipeScope&) = delete;
};

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    notify_secret_release(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretByteVector = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A secret byte buffer (keys, raw bodies that carry credentials).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : buf_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::size_t n) : buf_(n, 0) {}

  std::uint8_t* data() noexcept { return buf_.data(); }
  const std::uint8_t* data() const noexcept { return buf_.data(); }
  std::size_t size() const noexcept { return buf_.size(); }
  bool empty() const noexcept { return buf_.empty(); }
  std::span<const std::uint8_t> bytes() const noexcept { return {buf_.data(), buf_.size()}; }
  std::span<std::uint8_t> bytes() noexcept { return {buf_.data(), buf_.size()}; }
  void resize(std::size_t n) { buf_.resize(n, 0); }
  void append(std::span<const std::uint8_t> more) { buf_.insert(buf_.end(), more.begin(), more.end()); }
  void clear() noexcept;
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
  }
  std::size_t capacity() const noexcept { return buf_.capacity(); }

 private:
  SecretByteVector buf_;
};

// A secret text. Compare with equals(); never converted to std::string implicitly.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : buf_(text.begin(), text.end()) {}
  // Takes the text out of an ordinary string and wipes that string's storage.
  static SecretText take(std::string& source);

  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText&);
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() = default;

  std::string_view view() const noexcept { return {buf_.data(), buf_.size()}; }
  const char* data() const noexcept { return buf_.data(); }
  std::size_t size() const noexcept { return buf_.size(); }
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  // Room for `n` bytes before the first growth (every outgrown block is wiped as it is released).
  void reserve(std::size_t n) { buf_.reserve(n); }
  bool empty() const noexcept { return buf_.empty(); }
  void append(std::string_view more) { buf_.insert(buf_.end(), more.begin(), more.end()); }
  void push_back(char c) { buf_.push_back(c); }
  void clear() noexcept;
  // Constant-time in the length of the shorter side's content.
  bool equals(std::string_view other) const noexcept;
  bool operator==(const SecretText& other) const noexcept { return equals(other.view()); }

 private:
  std::vector<char, WipingAllocator<char>> buf_;
};

}  // namespace vuvo
