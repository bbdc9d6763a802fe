// The TQ8240R record as the host reads it: one table of every field of TQ8240R_Data_t, its
// position, width and encoding, and the decoding of a 225-byte record into named values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "tq8240r_data.h"

namespace znehost {

constexpr std::size_t kRecordSize = sizeof(TQ8240R_Data_t);

// How a field's bytes hold its value.
enum class Encoding {
  u32,   // 32-bit little-endian integer (the device id)
  low,   // one byte: the low 8 bits of a register
  u16,   // one register, little-endian
  pair,  // two registers as one 32-bit little-endian value, the first register in the high half
  wire,  // registers exactly as received, high byte first: shown as hex
  time,  // the host's packed local time (see zne::unpack_ttime)
};

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t width;
  Encoding encoding;
};

// Positions come from the struct itself, so the table cannot drift from it.
#define ZNEHOST_FIELD(member, enc)                                                           \
  Field {                                                                                    \
#member, offsetof(TQ8240R_Data_t, member), sizeof(TQ8240R_Data_t::member), Encoding::enc \
  }

inline constexpr std::array<Field, 85> kFields = {{
    ZNEHOST_FIELD(dev_id, u32),
    ZNEHOST_FIELD(reg0, low),
    ZNEHOST_FIELD(reg1, low),
    ZNEHOST_FIELD(reg2, low),
    ZNEHOST_FIELD(reg3_4, pair),
    ZNEHOST_FIELD(reg5_6, pair),
    ZNEHOST_FIELD(reg7_8, pair),
    ZNEHOST_FIELD(reg9, low),
    ZNEHOST_FIELD(raw13_16, wire),
    ZNEHOST_FIELD(raw17_20, wire),
    ZNEHOST_FIELD(reg21, low),
    ZNEHOST_FIELD(reg22, u16),
    ZNEHOST_FIELD(raw23_24, wire),
    ZNEHOST_FIELD(reg25, u16),
    ZNEHOST_FIELD(reg26, u16),
    ZNEHOST_FIELD(reg27, u16),
    ZNEHOST_FIELD(reg28, u16),
    ZNEHOST_FIELD(raw42_45, wire),
    ZNEHOST_FIELD(raw46_49, wire),
    ZNEHOST_FIELD(reg50, low),
    ZNEHOST_FIELD(reg51, u16),
    ZNEHOST_FIELD(raw52_53, wire),
    ZNEHOST_FIELD(reg54, u16),
    ZNEHOST_FIELD(reg55, u16),
    ZNEHOST_FIELD(reg56, u16),
    ZNEHOST_FIELD(reg57, u16),
    ZNEHOST_FIELD(smoke_alarm, low),
    ZNEHOST_FIELD(reg72, low),
    ZNEHOST_FIELD(reg73, low),
    ZNEHOST_FIELD(reg74, low),
    ZNEHOST_FIELD(water_alarm, low),
    ZNEHOST_FIELD(reg76_77, pair),
    ZNEHOST_FIELD(reg78_79, pair),
    ZNEHOST_FIELD(over_temp_alarm, low),
    ZNEHOST_FIELD(under_temp_alarm, low),
    ZNEHOST_FIELD(over_humidity_alarm, low),
    ZNEHOST_FIELD(reg83_84, pair),
    ZNEHOST_FIELD(reg85_86, pair),
    ZNEHOST_FIELD(reg87_88, pair),
    ZNEHOST_FIELD(reg89, low),
    ZNEHOST_FIELD(reg90, low),
    ZNEHOST_FIELD(reg91, low),
    ZNEHOST_FIELD(reg92, low),
    ZNEHOST_FIELD(reg93_94, pair),
    ZNEHOST_FIELD(reg95_96, pair),
    ZNEHOST_FIELD(reg99_100, pair),
    ZNEHOST_FIELD(reg103_104, pair),
    ZNEHOST_FIELD(reg105_106, pair),
    ZNEHOST_FIELD(reg107_108, pair),
    ZNEHOST_FIELD(reg109_110, pair),
    ZNEHOST_FIELD(reg111_112, pair),
    ZNEHOST_FIELD(reg113_114, pair),
    ZNEHOST_FIELD(reg115, low),
    ZNEHOST_FIELD(reg116, low),
    ZNEHOST_FIELD(reg117, low),
    ZNEHOST_FIELD(reg118, low),
    ZNEHOST_FIELD(reg119, low),
    ZNEHOST_FIELD(reg120, low),
    ZNEHOST_FIELD(reg121, low),
    ZNEHOST_FIELD(reg122, low),
    ZNEHOST_FIELD(reg123, low),
    ZNEHOST_FIELD(reg124, low),
    ZNEHOST_FIELD(reg125, low),
    ZNEHOST_FIELD(reg126, low),
    ZNEHOST_FIELD(reg127, low),
    ZNEHOST_FIELD(reg128, low),
    ZNEHOST_FIELD(reg129, low),
    ZNEHOST_FIELD(reg130_131, pair),
    ZNEHOST_FIELD(reg132_133, pair),
    ZNEHOST_FIELD(reg134_135, pair),
    ZNEHOST_FIELD(reg136_137, pair),
    ZNEHOST_FIELD(reg138_139, pair),
    ZNEHOST_FIELD(reg140_141, pair),
    ZNEHOST_FIELD(reg142_143, pair),
    ZNEHOST_FIELD(reg144_145, pair),
    ZNEHOST_FIELD(reg146_147, pair),
    ZNEHOST_FIELD(reg148_149, pair),
    ZNEHOST_FIELD(reg152, low),
    ZNEHOST_FIELD(reg153, low),
    ZNEHOST_FIELD(reg154, low),
    ZNEHOST_FIELD(reg155, low),
    ZNEHOST_FIELD(reg156_157, pair),
    ZNEHOST_FIELD(reg158_159, pair),
    ZNEHOST_FIELD(smoke2_alarm, low),
    ZNEHOST_FIELD(update_time, time),
}};

#undef ZNEHOST_FIELD

// True when the table lists the record's bytes in order with no gap or overlap, ending at its
// last byte, and every width is the one its encoding implies.
constexpr bool fields_cover_record() {
  std::size_t next = 0;
  for (const Field& f : kFields) {
    if (f.offset != next) {
      return false;
    }
    switch (f.encoding) {
      case Encoding::u32:
      case Encoding::pair:
        if (f.width != 4) {
          return false;
        }
        break;
      case Encoding::low:
        if (f.width != 1) {
          return false;
        }
        break;
      case Encoding::u16:
        if (f.width != 2) {
          return false;
        }
        break;
      case Encoding::wire:
        if (f.width == 0 || f.width % 2 != 0) {
          return false;
        }
        break;
      case Encoding::time:
        if (f.width != 7) {
          return false;
        }
        break;
    }
    next += f.width;
  }
  return next == kRecordSize;
}
static_assert(kRecordSize == 225, "the record is 225 bytes");
static_assert(fields_cover_record(),
              "the field table covers all 225 bytes of the record, in order");

// The English label of one of the unit's boolean alarm signals ("smoke" for "TQ8240R_4"), for
// people who do not read the plug-in's own names; "" for a signal the unit does not have.
std::string_view alarm_label(std::string_view signal);

// The integer value of a field of any encoding but wire and time.
uint32_t field_number(const Field& field, const uint8_t* record);

// The field's value as text: integers in decimal, wire fields as lower-case hex, the time as
// YYYY-MM-DDTHH:MM:SS.
std::string field_text(const Field& field, const uint8_t* record);

// Every field under its name: integers as numbers, wire fields as hex strings, the time as
// "YYYY-MM-DDTHH:MM:SS".
Json::Value record_fields(const uint8_t* record);

// The field called `name`, or null.
const Field* find_field(const std::string& name);

// A packed 7-byte host time as "YYYY-MM-DDTHH:MM:SS".
std::string packed_time_text(const uint8_t* packed);
// The same into `text` (kPackedTimeTextSize bytes), without allocating: the length written.
constexpr std::size_t kPackedTimeTextSize = 48;
std::size_t format_packed_time(const uint8_t* packed, char* text);

// Lower-case hex of `len` bytes.
std::string to_hex(const uint8_t* data, std::size_t len);

// Bytes from hex text (upper or lower case, white space between bytes allowed). False with a
// one-line `error` on any other character or an odd number of digits.
bool from_hex(const std::string& text, std::vector<uint8_t>& out, std::string& error);

}  // namespace znehost
