// The fields of the TQ8240R record, listed once: name, position, width, encoding and the
// registers each is made from. The driver decodes a reply by this table and the host reads a
// record by it, so the two cannot disagree. Positions and widths come from TQ8240R_Data_t itself,
// and the table is checked at compile time to cover the record's bytes in order, each once.
//
// The table is constexpr data: the driver expands it at compile time into one store per field
// (TQ8240R::process_payload), and a program that only reads it in constant expressions keeps no
// copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tq8240r_data.h"

namespace tq8240r {

// The data id the record is published under.
constexpr int kDataId = 5101;
constexpr std::size_t kRecordSize = sizeof(TQ8240R_Data_t);
// Holding registers a poll reads: 0 to kRegisterCount - 1.
constexpr std::size_t kRegisterCount = 161;

// How a field's bytes hold its value.
enum class Encoding : uint8_t {
  u32,   // 32-bit little-endian integer (the device id)
  low,   // one byte: the low 8 bits of a register
  u16,   // one register, little-endian
  pair,  // two registers as one 32-bit little-endian value, the first register in the high half
  wire,  // registers exactly as received, high byte first: shown as hex
  time,  // the host's packed local time (see zne::unpack_ttime)
};

// The `register` of a field no register fills (the device id, the time of the round).
constexpr std::size_t kNoRegister = static_cast<std::size_t>(-1);

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t width;
  Encoding encoding;
  std::size_t first_register;  // the first register the field is made from, or kNoRegister
};

// The number of registers a field is made from.
constexpr std::size_t register_span(const Field& f) {
  switch (f.encoding) {
    case Encoding::low:
    case Encoding::u16:
      return 1;
    case Encoding::pair:
      return 2;
    case Encoding::wire:
      return f.width / 2;
    case Encoding::u32:
    case Encoding::time:
      break;
  }
  return 0;
}

#define TQ8240R_FIELD(member, enc, reg)                                                           \
  Field {                                                                                         \
#member, offsetof(TQ8240R_Data_t, member), sizeof(TQ8240R_Data_t::member), Encoding::enc, reg \
  }

inline constexpr std::array<Field, 85> kFields = {{
    TQ8240R_FIELD(dev_id, u32, kNoRegister),
    TQ8240R_FIELD(reg0, low, 0),
    TQ8240R_FIELD(reg1, low, 1),
    TQ8240R_FIELD(reg2, low, 2),
    TQ8240R_FIELD(reg3_4, pair, 3),
    TQ8240R_FIELD(reg5_6, pair, 5),
    TQ8240R_FIELD(reg7_8, pair, 7),
    TQ8240R_FIELD(reg9, low, 9),
    TQ8240R_FIELD(raw13_16, wire, 13),
    TQ8240R_FIELD(raw17_20, wire, 17),
    TQ8240R_FIELD(reg21, low, 21),
    TQ8240R_FIELD(reg22, u16, 22),
    TQ8240R_FIELD(raw23_24, wire, 23),
    TQ8240R_FIELD(reg25, u16, 25),
    TQ8240R_FIELD(reg26, u16, 26),
    TQ8240R_FIELD(reg27, u16, 27),
    TQ8240R_FIELD(reg28, u16, 28),
    TQ8240R_FIELD(raw42_45, wire, 42),
    TQ8240R_FIELD(raw46_49, wire, 46),
    TQ8240R_FIELD(reg50, low, 50),
    TQ8240R_FIELD(reg51, u16, 51),
    TQ8240R_FIELD(raw52_53, wire, 52),
    TQ8240R_FIELD(reg54, u16, 54),
    TQ8240R_FIELD(reg55, u16, 55),
    TQ8240R_FIELD(reg56, u16, 56),
    TQ8240R_FIELD(reg57, u16, 57),
    TQ8240R_FIELD(smoke_alarm, low, 71),
    TQ8240R_FIELD(reg72, low, 72),
    TQ8240R_FIELD(reg73, low, 73),
    TQ8240R_FIELD(reg74, low, 74),
    TQ8240R_FIELD(water_alarm, low, 75),
    TQ8240R_FIELD(reg76_77, pair, 76),
    TQ8240R_FIELD(reg78_79, pair, 78),
    TQ8240R_FIELD(over_temp_alarm, low, 80),
    TQ8240R_FIELD(under_temp_alarm, low, 81),
    TQ8240R_FIELD(over_humidity_alarm, low, 82),
    TQ8240R_FIELD(reg83_84, pair, 83),
    TQ8240R_FIELD(reg85_86, pair, 85),
    TQ8240R_FIELD(reg87_88, pair, 87),
    TQ8240R_FIELD(reg89, low, 89),
    TQ8240R_FIELD(reg90, low, 90),
    TQ8240R_FIELD(reg91, low, 91),
    TQ8240R_FIELD(reg92, low, 92),
    TQ8240R_FIELD(reg93_94, pair, 93),
    TQ8240R_FIELD(reg95_96, pair, 95),
    TQ8240R_FIELD(reg99_100, pair, 99),
    TQ8240R_FIELD(reg103_104, pair, 103),
    TQ8240R_FIELD(reg105_106, pair, 105),
    TQ8240R_FIELD(reg107_108, pair, 107),
    TQ8240R_FIELD(reg109_110, pair, 109),
    TQ8240R_FIELD(reg111_112, pair, 111),
    TQ8240R_FIELD(reg113_114, pair, 113),
    TQ8240R_FIELD(reg115, low, 115),
    TQ8240R_FIELD(reg116, low, 116),
    TQ8240R_FIELD(reg117, low, 117),
    TQ8240R_FIELD(reg118, low, 118),
    TQ8240R_FIELD(reg119, low, 119),
    TQ8240R_FIELD(reg120, low, 120),
    TQ8240R_FIELD(reg121, low, 121),
    TQ8240R_FIELD(reg122, low, 122),
    TQ8240R_FIELD(reg123, low, 123),
    TQ8240R_FIELD(reg124, low, 124),
    TQ8240R_FIELD(reg125, low, 125),
    TQ8240R_FIELD(reg126, low, 126),
    TQ8240R_FIELD(reg127, low, 127),
    TQ8240R_FIELD(reg128, low, 128),
    TQ8240R_FIELD(reg129, low, 129),
    TQ8240R_FIELD(reg130_131, pair, 130),
    TQ8240R_FIELD(reg132_133, pair, 132),
    TQ8240R_FIELD(reg134_135, pair, 134),
    TQ8240R_FIELD(reg136_137, pair, 136),
    TQ8240R_FIELD(reg138_139, pair, 138),
    TQ8240R_FIELD(reg140_141, pair, 140),
    TQ8240R_FIELD(reg142_143, pair, 142),
    TQ8240R_FIELD(reg144_145, pair, 144),
    TQ8240R_FIELD(reg146_147, pair, 146),
    TQ8240R_FIELD(reg148_149, pair, 148),
    TQ8240R_FIELD(reg152, low, 152),
    TQ8240R_FIELD(reg153, low, 153),
    TQ8240R_FIELD(reg154, low, 154),
    TQ8240R_FIELD(reg155, low, 155),
    TQ8240R_FIELD(reg156_157, pair, 156),
    TQ8240R_FIELD(reg158_159, pair, 158),
    TQ8240R_FIELD(smoke2_alarm, low, 160),
    TQ8240R_FIELD(update_time, time, kNoRegister),
}};

#undef TQ8240R_FIELD

// True when the table lists the record's bytes in order with no gap or overlap, ending at its
// last byte; every width is the one its encoding implies; and every register field reads
// registers of the poll, no register feeding two fields.
constexpr bool fields_cover_record() {
  std::size_t next = 0;
  bool used[kRegisterCount] = {};
  for (const Field& f : kFields) {
    if (f.offset != next) {
      return false;
    }
    std::size_t width = 0;
    switch (f.encoding) {
      case Encoding::u32:
      case Encoding::pair:
        width = 4;
        break;
      case Encoding::low:
        width = 1;
        break;
      case Encoding::u16:
        width = 2;
        break;
      case Encoding::wire:
        width = f.width != 0 && f.width % 2 == 0 ? f.width : 0;
        break;
      case Encoding::time:
        width = 7;
        break;
    }
    if (f.width != width) {
      return false;
    }
    const std::size_t span = register_span(f);
    if ((span == 0) != (f.first_register == kNoRegister)) {
      return false;
    }
    for (std::size_t r = 0; r < span; ++r) {
      if (f.first_register + r >= kRegisterCount || used[f.first_register + r]) {
        return false;
      }
      used[f.first_register + r] = true;
    }
    next += f.width;
  }
  return next == kRecordSize;
}
static_assert(kRecordSize == 225, "the record is 225 bytes");
static_assert(fields_cover_record(),
              "the field table covers all 225 bytes of the record in order, each register once");

// The unit's boolean alarm signals, in the order they are checked: the signal, the plug-in's name
// for it, and the record field that holds its state.
struct Alarm {
  const char* signal;
  const char* name;
  std::size_t offset;
};

inline constexpr std::array<Alarm, 6> kAlarms = {{
    {"TQ8240R_4", "烟感告警", offsetof(TQ8240R_Data_t, smoke_alarm)},
    {"TQ8240R_8", "水浸告警", offsetof(TQ8240R_Data_t, water_alarm)},
    {"TQ8240R_9", "温度过高告警", offsetof(TQ8240R_Data_t, over_temp_alarm)},
    {"TQ8240R_10", "温度过低告警", offsetof(TQ8240R_Data_t, under_temp_alarm)},
    {"TQ8240R_11", "湿度过高告警", offsetof(TQ8240R_Data_t, over_humidity_alarm)},
    {"TQ8240R_26", "烟感2告警", offsetof(TQ8240R_Data_t, smoke2_alarm)},
}};

}  // namespace tq8240r
