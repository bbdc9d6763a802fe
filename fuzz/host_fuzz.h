// Pieces shared by the fuzz targets of the host's input surfaces: failing loudly on a broken
// invariant, and reading a fuzz input front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "unchecked_bytes.h"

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

// The harness's comparison of whole buffers it owns, without the sanitizers or interceptors.
using fuzz_bytes::same_bytes;

}  // namespace host_fuzz
