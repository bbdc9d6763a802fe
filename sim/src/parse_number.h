// Strict unsigned number parsing for register settings and command-line values: digits only, no
// sign, no spaces. A number too large for unsigned long reads as its maximum, so that the
// caller's range check reports it as out of range rather than as not a number.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace tqsim::detail {

// A decimal number, or a hexadecimal one after "0x" or "0X" when hex is allowed.
inline bool parse_number(const std::string& text, unsigned long& out, bool hex = true) {
  unsigned long base = 10;
  std::size_t pos = 0;
  if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  if (pos == text.size()) {
    return false;
  }
  unsigned long value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    unsigned long digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned long>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned long>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned long>(c - 'A' + 10);
    } else {
      return false;
    }
    constexpr unsigned long kMax = std::numeric_limits<unsigned long>::max();
    value = value > (kMax - digit) / base ? kMax : value * base + digit;
  }
  out = value;
  return true;
}

}  // namespace tqsim::detail
