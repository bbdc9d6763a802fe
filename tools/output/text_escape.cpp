/*
 * Makes control characters and backslashes visible: one scan finds out whether the text holds any,
 * and only then does a second pass build the new string by the same tests.
 */
#include "output/text_escape.h"

#include <cstdint>

namespace znehost {

namespace {

bool c1_at(std::string_view text, std::size_t i) {
  // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
  return i + 1 < text.size() && static_cast<uint8_t>(text[i]) == 0xC2 &&
         static_cast<uint8_t>(text[i + 1]) >= 0x80 && static_cast<uint8_t>(text[i + 1]) <= 0x9F;
}

// The backslash counts too, so that an escape in the output cannot be mistaken for the same
// characters in the input.
bool control(uint8_t c) {
  return c < 0x20 || c == 0x7F || c == '\\';
}

}  // namespace

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control(static_cast<uint8_t>(text[i])) || c1_at(text, i)) {
      return true;
    }
  }
  return false;
}

std::string escape_control(std::string_view text) {
  if (!needs_escape(text)) {
    return std::string(text);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  const auto hex = [&](uint8_t c) {
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    // Comes first, as 0xC2 alone is no control character; ++i consumes the second byte, so C2 85
    // becomes \xc2\x85.
    if (c1_at(text, i)) {
      hex(c);
      hex(static_cast<uint8_t>(text[++i]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (control(c)) {
      hex(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace znehost
