// Pieces shared by the fuzz targets of the host's input surfaces: failing loudly on a broken
// invariant, and reading a fuzz input front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace host_fuzz {

// Reports a broken invariant on one line of standard error and aborts, so that libFuzzer keeps
// the input and the replay run fails.
[[noreturn]] inline void fail(const char* target, const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s: invariant broken at %s:%d: %s\n", target, file, line, what);
  std::abort();
}

// Checks an invariant; a broken one is reported with its text under the target's name, kTarget,
// which every target defines.
#define HOST_CHECK(cond)                                     \
  do {                                                       \
    if (!(cond)) {                                           \
      ::host_fuzz::fail(kTarget, #cond, __FILE__, __LINE__); \
    }                                                        \
  } while (0)

// Reports a broken invariant that is not a condition: a path that must not be reached.
#define HOST_FAIL(what) ::host_fuzz::fail(kTarget, what, __FILE__, __LINE__)

// Reads the fuzz input front to back without copying it. Past the end every read yields zero
// bytes and empty runs, so a script cut short still runs to a defined end.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::size_t remaining() const { return size_ - at_; }

  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    const unsigned lo = u8();
    const unsigned hi = u8();
    return static_cast<uint16_t>(lo | (hi << 8));
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    const uint32_t hi = u16();
    return lo | (hi << 16);
  }
  // The next `n` bytes, fewer when the input ends first.
  std::string_view bytes(std::size_t n) {
    const std::size_t take = n < remaining() ? n : remaining();
    const std::string_view out(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return out;
  }
  // A run whose length is given by the next byte.
  std::string_view short_text() { return bytes(u8()); }
  // Everything left.
  std::string_view rest() { return bytes(remaining()); }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Whether `text` holds a control character (below 0x20, or 0x7F).
inline bool has_control(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return true;
    }
  }
  return false;
}

// Whether the `n` bytes at `a` and at `b` are equal: compared in 8-byte words, without the
// interceptor that memcmp() goes through (its check that both ranges are addressable, and the
// fuzzer's look at the first bytes that differ) and without the sanitizers' checks and coverage
// counters on every word. For the harness's own comparisons of whole buffers it owns, the lines
// written included; what the code under test does stays checked.
#if defined(__clang__)
#define HOST_UNCHECKED_COMPARE __attribute__((no_sanitize("address", "undefined", "coverage")))
#else
#define HOST_UNCHECKED_COMPARE __attribute__((no_sanitize("address", "undefined")))
#endif
HOST_UNCHECKED_COMPARE inline bool same_bytes(const void* a, const void* b, std::size_t n) {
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

}  // namespace host_fuzz
