// Counts the allocations made through the global operator new on this thread while counting is
// armed. This executable replaces every form of the global operator new and delete: plain and
// array, nothrow, aligned, and the sized and aligned deletes.
#pragma once

#include <cstddef>

namespace alloc_count {

// False in a build with AddressSanitizer or ThreadSanitizer: they bring their own operator new,
// so this executable keeps theirs and counts nothing.
bool available();

// Zeroes the counts and starts counting on this thread.
void arm();
// Stops counting on this thread and returns the number of allocations seen since arm().
std::size_t disarm();

// Sizes of the first allocations seen since arm(), in order: up to kSizesKept of them.
constexpr std::size_t kSizesKept = 32;
std::size_t sizes_kept();
std::size_t size_at(std::size_t index);

// Counts the allocations made during its lifetime; stop() ends counting and gives the count.
class Counting {
 public:
  Counting() { arm(); }
  ~Counting() {
    if (!stopped_) {
      disarm();
    }
  }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;

  std::size_t stop() {
    stopped_ = true;
    return disarm();
  }

 private:
  bool stopped_ = false;
};

}  // namespace alloc_count
