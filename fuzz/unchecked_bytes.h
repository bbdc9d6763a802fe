// Byte work of the fuzz harnesses on whole buffers they own, kept out of the instrumentation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_bytes {

// The harness's own byte work on whole buffers: comparing the device's state with the model
// after every action, copying a chunk into the model, making up replies, filling pads. It runs
// millions of times per run, on memory the harness owns or on members of the device, always
// addressable: it goes without the sanitizers' checks and coverage counters on every byte, and
// without the interceptors that memcmp(), memcpy() and memset() go through (their checks that
// the ranges are addressable, and the fuzzer's look at the first bytes that differ). What the code
// under test does stays checked, its own copies included.
#if defined(__clang__)
#define FUZZ_UNCHECKED __attribute__((no_sanitize("address", "undefined", "coverage"), no_builtin))
#else
#define FUZZ_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
#endif

// Whether the `n` bytes at `a` and at `b` are equal, compared in 8-byte words.
FUZZ_UNCHECKED inline bool same_bytes(const void* a, const void* b, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(a);
  const auto* q = static_cast<const unsigned char*>(b);
  uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    __builtin_memcpy(&x, p + i, 8);
    __builtin_memcpy(&y, q + i, 8);
    diff |= x ^ y;
  }
  for (; i < n; ++i) {
    diff |= static_cast<uint64_t>(p[i] ^ q[i]);
  }
  return diff == 0;
}

// Copies the `n` bytes at `from` to `to` (not overlapping), in 8-byte words.
FUZZ_UNCHECKED inline void copy_bytes(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    __builtin_memcpy(&x, s + i, 8);
    __builtin_memcpy(d + i, &x, 8);
  }
  for (; i < n; ++i) {
    d[i] = s[i];
  }
}

// Sets the `n` bytes at `to` to `value`, in 8-byte words.
FUZZ_UNCHECKED inline void fill_bytes(void* to, uint8_t value, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const uint64_t x = 0x0101010101010101ull * value;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __builtin_memcpy(d + i, &x, 8);
  }
  for (; i < n; ++i) {
    d[i] = value;
  }
}

}  // namespace fuzz_bytes
