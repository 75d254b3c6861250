// The allocation functions of every program that links the support library.
//
// Libraries we do not own copy what they read into buffers of their own: the JSON library's lexer
// keeps the raw characters of the last token (a whole session token, say) in a plain vector, and its
// error texts quote them. Those blocks are released through the global operator delete, past the
// wiping allocator. While a HeapWipeScope is open on a thread, every block that thread releases is
// zeroed before it goes back to the heap, so a secret read inside the scope leaves no copy behind.
//
// operator new is replaced too, so that new and delete stay one malloc/free pair, also under the
// address sanitizer's interceptors. Outside a scope the only cost is one thread-local read per
// release.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "support/secret.h"

namespace vuvo::detail {
thread_local unsigned heap_wipe_depth = 0;
}  // namespace vuvo::detail

namespace {

void* allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  if (vuvo::detail::heap_wipe_depth != 0) vuvo::secure_wipe(p, malloc_usable_size(p));
  vuvo::notify_heap_release(p, malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
