// The global operator new and delete of this executable, counting on the calling thread.
// Allocation goes to malloc (posix_memalign for over-aligned types) and release to free, as
// libstdc++'s own operators do.
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQ_ALLOC_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TQ_ALLOC_COUNTING 0
#endif
#endif
#ifndef TQ_ALLOC_COUNTING
#define TQ_ALLOC_COUNTING 1
#endif

namespace {

// Plain thread-locals with constant initialisers: reading them allocates nothing and needs no
// initialisation call, so operator new can use them from its first call on.
thread_local bool armed = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t sizes[alloc_count::kSizesKept] = {};

#if TQ_ALLOC_COUNTING
void note(std::size_t size) {
  if (!armed) {
    return;
  }
  if (allocations < alloc_count::kSizesKept) {
    sizes[allocations] = size;
  }
  ++allocations;
}

// One attempt per new-handler call, as the standard's operator new does; null when there is no
// handler left to try.
void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) {
      note(size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      return nullptr;
    }
    handler();
  }
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {  // a new handler may throw bad_alloc
    return nullptr;
  }
}

constexpr std::size_t kDefault = alignof(std::max_align_t);
std::size_t align_of(std::align_val_t a) {
  return static_cast<std::size_t>(a);
}
#endif

}  // namespace

namespace alloc_count {

bool available() {
  return TQ_ALLOC_COUNTING != 0;
}

void arm() {
  allocations = 0;
  armed = true;
}

std::size_t disarm() {
  armed = false;
  return allocations;
}

std::size_t sizes_kept() {
  return allocations < kSizesKept ? allocations : kSizesKept;
}

std::size_t size_at(std::size_t index) {
  return index < sizes_kept() ? sizes[index] : 0;
}

}  // namespace alloc_count

#if TQ_ALLOC_COUNTING

void* operator new(std::size_t size) {
  return allocate_or_throw(size, kDefault);
}
void* operator new[](std::size_t size) {
  return allocate_or_throw(size, kDefault);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefault);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, kDefault);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, align_of(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate_or_throw(size, align_of(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, align_of(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, align_of(a));
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

#endif
