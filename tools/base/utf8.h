// Well-formed UTF-8, as a Prometheus label value and a JSON string must be: telling it, and
// making any text so (each byte that begins no well-formed sequence becomes U+FFFD), whole or cut
// to a byte limit on a character boundary.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace znehost::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `s` (`left` bytes there): 1 for ASCII, 0 for a byte
// that begins none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, or
// a sequence cut short).
inline std::size_t sequence(const unsigned char* s, std::size_t left) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (left < len || s[1] < lo || s[1] > hi) {
    return 0;
  }
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) {
      return 0;
    }
  }
  return len;
}

// True when all of `text` is well-formed UTF-8.
inline bool valid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence(s + i, text.size() - i);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

// `text` made well-formed, written to `out` (`room` bytes) and cut on a character boundary to
// fit: returns the bytes written. Nothing is written past `room`.
inline std::size_t copy_valid(char* out, std::size_t room, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence(s + i, text.size() - i);
    const char* from = text.data() + i;
    std::size_t out_len = len;
    if (len == 0) {
      len = 1;
      from = kReplacement.data();
      out_len = kReplacement.size();
    }
    if (room - used < out_len) {
      break;
    }
    std::memcpy(out + used, from, out_len);
    used += out_len;
    i += len;
  }
  return used;
}

// `text` made well-formed, appended to `out`.
inline void append_valid(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence(s + i, text.size() - i);
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

}  // namespace znehost::utf8
