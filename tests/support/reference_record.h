// The record a reply must produce, computed from the layout table rather than from the driver's
// sequence of copies: an independent oracle for the decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

enum class Enc { low, u16, pair, wire };

struct FieldRule {
  std::size_t offset;
  Enc enc;
  std::size_t reg;    // first register
  std::size_t width;  // bytes in the record
};

// Record offsets 4 to 217, in record order.
inline std::vector<FieldRule> record_rules() {
  std::vector<FieldRule> r;
  auto low = [&](std::size_t off, std::size_t reg) { r.push_back({off, Enc::low, reg, 1}); };
  auto u16 = [&](std::size_t off, std::size_t reg) { r.push_back({off, Enc::u16, reg, 2}); };
  auto pair = [&](std::size_t off, std::size_t reg) { r.push_back({off, Enc::pair, reg, 4}); };
  auto wire = [&](std::size_t off, std::size_t reg, std::size_t w) {
    r.push_back({off, Enc::wire, reg, w});
  };
  low(4, 0), low(5, 1), low(6, 2), pair(7, 3), pair(11, 5), pair(15, 7), low(19, 9);
  for (std::size_t block = 0; block < 2; ++block) {  // 20..50 from reg 13, 51..81 from reg 42
    const std::size_t o = 20 + 31 * block, g = 13 + 29 * block;
    wire(o, g, 8), wire(o + 8, g + 4, 8), low(o + 16, g + 8), u16(o + 17, g + 9);
    wire(o + 19, g + 10, 4);
    for (std::size_t k = 0; k < 4; ++k)
      u16(o + 23 + 2 * k, g + 12 + k);
  }
  for (std::size_t k = 0; k < 4; ++k)
    low(82 + k, 71 + k);
  low(86, 75), pair(87, 76), pair(91, 78), low(95, 80), low(96, 81), low(97, 82);
  for (std::size_t k = 0; k < 3; ++k)
    pair(98 + 4 * k, 83 + 2 * k);
  for (std::size_t k = 0; k < 4; ++k)
    low(110 + k, 89 + k);
  pair(114, 93), pair(118, 95), pair(122, 99);
  for (std::size_t k = 0; k < 6; ++k)
    pair(126 + 4 * k, 103 + 2 * k);
  for (std::size_t k = 0; k < 15; ++k)
    low(150 + k, 115 + k);
  for (std::size_t k = 0; k < 10; ++k)
    pair(165 + 4 * k, 130 + 2 * k);
  for (std::size_t k = 0; k < 4; ++k)
    low(205 + k, 152 + k);
  pair(209, 156), pair(213, 158), low(217, 160);
  return r;
}

// Expected record bytes 4..217 for the given reply (the 331 bytes as received), written into
// `record`; other bytes are left alone.
inline void reference_decode(const uint8_t* reply, uint8_t* record) {
  auto reg = [&](std::size_t n) -> uint16_t {
    return static_cast<uint16_t>((reply[9 + 2 * n] << 8) | reply[10 + 2 * n]);
  };
  for (const FieldRule& f : record_rules()) {
    uint8_t* out = record + f.offset;
    switch (f.enc) {
      case Enc::low:
        out[0] = static_cast<uint8_t>(reg(f.reg) & 0xFF);
        break;
      case Enc::u16:
        out[0] = static_cast<uint8_t>(reg(f.reg) & 0xFF);
        out[1] = static_cast<uint8_t>(reg(f.reg) >> 8);
        break;
      case Enc::pair: {
        const uint32_t v = (static_cast<uint32_t>(reg(f.reg)) << 16) | reg(f.reg + 1);
        for (std::size_t b = 0; b < 4; ++b)
          out[b] = static_cast<uint8_t>(v >> (8 * b));
        break;
      }
      case Enc::wire:
        for (std::size_t b = 0; b < f.width; ++b)
          out[b] = reply[9 + 2 * f.reg + b];
        break;
    }
  }
}

}  // namespace testing_support
