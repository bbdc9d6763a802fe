// The record a reply must produce, as an oracle for the decoding: the unit tests, the fuzz targets
// and the host's tests compare the driver's records with it.
//
// It is computed from the record's field table, held here as data: offset, width, encoding and
// first register of each of the 85 fields, written from the description of the record's layout
// and not from the driver, which never includes this file. The table is checked at compile time
// against the record type: each row's offset and width against offsetof() and sizeof of the
// member it names (the record pins these with its own static_asserts), and the rows must cover the
// 225 bytes once, in order, each with a width its encoding allows. A misreading of the layout
// therefore cannot sit both here and in the record, and the decoding below follows the encodings
// rather than the driver's sequence of copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tq8240r_data.h"

namespace testing_support {

enum class Enc {
  u32,   // 4 bytes, little-endian, not from a register (the device id)
  low,   // 1 byte: the low 8 bits of register N
  u16,   // 2 bytes: register N, little-endian
  pair,  // 4 bytes: registers N (high half) and N + 1 (low half) as one value, little-endian
  wire,  // 4 or 8 bytes: the reply bytes of registers N onwards, as received
  time,  // 7 bytes: the packed local time of the round, not from a register
};

// The record's fields in record order: name, offset, width, encoding, first register (-1 for a
// field not taken from a register).
#define TQ_RECORD_FIELDS(F)              \
  F(dev_id, 0, 4, u32, -1)               \
  F(reg0, 4, 1, low, 0)                  \
  F(reg1, 5, 1, low, 1)                  \
  F(reg2, 6, 1, low, 2)                  \
  F(reg3_4, 7, 4, pair, 3)               \
  F(reg5_6, 11, 4, pair, 5)              \
  F(reg7_8, 15, 4, pair, 7)              \
  F(reg9, 19, 1, low, 9)                 \
  F(raw13_16, 20, 8, wire, 13)           \
  F(raw17_20, 28, 8, wire, 17)           \
  F(reg21, 36, 1, low, 21)               \
  F(reg22, 37, 2, u16, 22)               \
  F(raw23_24, 39, 4, wire, 23)           \
  F(reg25, 43, 2, u16, 25)               \
  F(reg26, 45, 2, u16, 26)               \
  F(reg27, 47, 2, u16, 27)               \
  F(reg28, 49, 2, u16, 28)               \
  F(raw42_45, 51, 8, wire, 42)           \
  F(raw46_49, 59, 8, wire, 46)           \
  F(reg50, 67, 1, low, 50)               \
  F(reg51, 68, 2, u16, 51)               \
  F(raw52_53, 70, 4, wire, 52)           \
  F(reg54, 74, 2, u16, 54)               \
  F(reg55, 76, 2, u16, 55)               \
  F(reg56, 78, 2, u16, 56)               \
  F(reg57, 80, 2, u16, 57)               \
  F(smoke_alarm, 82, 1, low, 71)         \
  F(reg72, 83, 1, low, 72)               \
  F(reg73, 84, 1, low, 73)               \
  F(reg74, 85, 1, low, 74)               \
  F(water_alarm, 86, 1, low, 75)         \
  F(reg76_77, 87, 4, pair, 76)           \
  F(reg78_79, 91, 4, pair, 78)           \
  F(over_temp_alarm, 95, 1, low, 80)     \
  F(under_temp_alarm, 96, 1, low, 81)    \
  F(over_humidity_alarm, 97, 1, low, 82) \
  F(reg83_84, 98, 4, pair, 83)           \
  F(reg85_86, 102, 4, pair, 85)          \
  F(reg87_88, 106, 4, pair, 87)          \
  F(reg89, 110, 1, low, 89)              \
  F(reg90, 111, 1, low, 90)              \
  F(reg91, 112, 1, low, 91)              \
  F(reg92, 113, 1, low, 92)              \
  F(reg93_94, 114, 4, pair, 93)          \
  F(reg95_96, 118, 4, pair, 95)          \
  F(reg99_100, 122, 4, pair, 99)         \
  F(reg103_104, 126, 4, pair, 103)       \
  F(reg105_106, 130, 4, pair, 105)       \
  F(reg107_108, 134, 4, pair, 107)       \
  F(reg109_110, 138, 4, pair, 109)       \
  F(reg111_112, 142, 4, pair, 111)       \
  F(reg113_114, 146, 4, pair, 113)       \
  F(reg115, 150, 1, low, 115)            \
  F(reg116, 151, 1, low, 116)            \
  F(reg117, 152, 1, low, 117)            \
  F(reg118, 153, 1, low, 118)            \
  F(reg119, 154, 1, low, 119)            \
  F(reg120, 155, 1, low, 120)            \
  F(reg121, 156, 1, low, 121)            \
  F(reg122, 157, 1, low, 122)            \
  F(reg123, 158, 1, low, 123)            \
  F(reg124, 159, 1, low, 124)            \
  F(reg125, 160, 1, low, 125)            \
  F(reg126, 161, 1, low, 126)            \
  F(reg127, 162, 1, low, 127)            \
  F(reg128, 163, 1, low, 128)            \
  F(reg129, 164, 1, low, 129)            \
  F(reg130_131, 165, 4, pair, 130)       \
  F(reg132_133, 169, 4, pair, 132)       \
  F(reg134_135, 173, 4, pair, 134)       \
  F(reg136_137, 177, 4, pair, 136)       \
  F(reg138_139, 181, 4, pair, 138)       \
  F(reg140_141, 185, 4, pair, 140)       \
  F(reg142_143, 189, 4, pair, 142)       \
  F(reg144_145, 193, 4, pair, 144)       \
  F(reg146_147, 197, 4, pair, 146)       \
  F(reg148_149, 201, 4, pair, 148)       \
  F(reg152, 205, 1, low, 152)            \
  F(reg153, 206, 1, low, 153)            \
  F(reg154, 207, 1, low, 154)            \
  F(reg155, 208, 1, low, 155)            \
  F(reg156_157, 209, 4, pair, 156)       \
  F(reg158_159, 213, 4, pair, 158)       \
  F(smoke2_alarm, 217, 1, low, 160)      \
  F(update_time, 218, 7, time, -1)

struct RecordField {
  const char* name;
  std::size_t offset;
  std::size_t width;
  Enc enc;
  int reg;
};

constexpr RecordField kRecordFields[] = {
#define TQ_RECORD_FIELD_ROW(name, offset, width, enc, reg) {#name, offset, width, Enc::enc, reg},
    TQ_RECORD_FIELDS(TQ_RECORD_FIELD_ROW)
#undef TQ_RECORD_FIELD_ROW
};

// Every row against the member of the record it names.
#define TQ_RECORD_FIELD_PIN(name, offset, width, enc, reg)                                   \
  static_assert(                                                                             \
      offsetof(TQ8240R_Data_t, name) == (offset) && sizeof(TQ8240R_Data_t::name) == (width), \
      "the record's field " #name " is not where the field table puts it");
TQ_RECORD_FIELDS(TQ_RECORD_FIELD_PIN)
#undef TQ_RECORD_FIELD_PIN

namespace detail {

constexpr int kRegisters = 161;

// A row's width and register suit its encoding, and its registers exist.
constexpr bool row_is_sound(const RecordField& f) {
  switch (f.enc) {
    case Enc::u32:
      return f.width == 4 && f.reg == -1;
    case Enc::time:
      return f.width == 7 && f.reg == -1;
    case Enc::low:
      return f.width == 1 && f.reg >= 0 && f.reg < kRegisters;
    case Enc::u16:
      return f.width == 2 && f.reg >= 0 && f.reg < kRegisters;
    case Enc::pair:
      return f.width == 4 && f.reg >= 0 && f.reg + 1 < kRegisters;
    case Enc::wire:
      return (f.width == 4 || f.width == 8) && f.reg >= 0 &&
             f.reg + static_cast<int>(f.width / 2) <= kRegisters;
  }
  return false;
}

// The rows follow one another with no gap or overlap, from offset 0 to the record's end.
constexpr bool rows_cover_the_record() {
  std::size_t next = 0;
  for (const RecordField& f : kRecordFields) {
    if (f.offset != next || !row_is_sound(f)) {
      return false;
    }
    next += f.width;
  }
  return next == sizeof(TQ8240R_Data_t);
}

}  // namespace detail

static_assert(sizeof kRecordFields / sizeof kRecordFields[0] == 85, "the record has 85 fields");
static_assert(detail::rows_cover_the_record(),
              "the field table covers the record's bytes once, in order, each row as its "
              "encoding allows");

// Expected record bytes for the given reply (the 331 bytes as received), written into `record`
// for every field taken from a register: offsets 4 to 217. The device id and the stamp are left
// alone.
inline void reference_decode(const uint8_t* reply, uint8_t* record) {
  auto reg = [&](int n) -> uint16_t {
    return static_cast<uint16_t>((reply[9 + 2 * n] << 8) | reply[10 + 2 * n]);
  };
  for (const RecordField& f : kRecordFields) {
    uint8_t* out = record + f.offset;
    switch (f.enc) {
      case Enc::u32:
      case Enc::time:
        break;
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
          out[b] = reply[9 + 2 * static_cast<std::size_t>(f.reg) + b];
        break;
    }
  }
}

}  // namespace testing_support
