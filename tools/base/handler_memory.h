// Fixed memory for the asynchronous operations a device starts every round, so that a steady
// round allocates nothing: Asio keeps only one spare block per thread for its operations, and a
// device has several waiting at once (its port, its reply deadline, its next round).
//
// Each kind of operation gets its own HandlerMemory; a handler wrapped by with_memory() makes
// Asio take the operation's memory from it. An operation larger than the block, or one started
// while the block is still in use, falls back to the heap.
//
// The loop's timers and descriptors that use it are bound to the io_context's own executor
// (LoopTimer, LoopDescriptor), not to Asio's type-erased any_io_executor: an operation then
// carries 16 bytes of executor rather than 48, and a device's objects are smaller by as much.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>

namespace znehost {

using LoopExecutor = boost::asio::io_context::executor_type;
using LoopTimer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
using LoopDescriptor = boost::asio::posix::basic_stream_descriptor<LoopExecutor>;

class HandlerMemory {
 public:
  // The largest operation a device has waiting on the loop's executor: a port's wait for
  // reading is 88 bytes (Boost 1.74, x86-64), a timer's wait 72, a posted handler less.
  static constexpr std::size_t kSize = 88;
  static constexpr std::size_t kAlign = alignof(void*);

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* allocate(std::size_t size) {
    if (!in_use_ && size <= sizeof storage_) {
      in_use_ = true;
      return &storage_;
    }
    return ::operator new(size);
  }
  bool in_use() const { return in_use_; }
  void deallocate(void* pointer) {
    if (pointer == &storage_) {
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  std::aligned_storage_t<kSize, kAlign> storage_;
  bool in_use_ = false;
};

// The allocator Asio finds on a handler wrapped by with_memory().
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) const {
    static_assert(alignof(T) <= HandlerMemory::kAlign, "the block is not aligned for T");
    return static_cast<T*>(memory_->allocate(sizeof(T) * n));
  }
  void deallocate(T* p, std::size_t) const { memory_->deallocate(p); }

  template <typename U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }
  template <typename U>
  bool operator!=(const HandlerAllocator<U>& other) const noexcept {
    return memory_ != other.memory_;
  }

 private:
  template <typename>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

template <typename Handler>
class WithMemory {
 public:
  using allocator_type = HandlerAllocator<Handler>;

  WithMemory(HandlerMemory& memory, Handler handler)
      : memory_(memory), handler_(std::move(handler)) {}
  allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

  template <typename... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  HandlerMemory& memory_;
  Handler handler_;
};

// `handler`, with its operation's memory taken from `memory`.
template <typename Handler>
WithMemory<std::decay_t<Handler>> with_memory(HandlerMemory& memory, Handler&& handler) {
  return WithMemory<std::decay_t<Handler>>(memory, std::forward<Handler>(handler));
}

}  // namespace znehost
