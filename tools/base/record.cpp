/*
 * Turns the raw bytes of a device record into numbers, text and JSON by walking the model's field
 * table, and converts between bytes and hex text. Each field's encoding picks its path: integers
 * go through field_number(), wire bytes through to_hex(), the time stamp through
 * format_packed_time(). The functions keep no state between calls. Those that take a record get a
 * bare pointer and check no length, so the caller must first know that it holds a whole record.
 */
#include "base/record.h"

#include <algorithm>
#include <cstdio>

#include "modbus_frame.h"
#include "zne/controller.h"

namespace znehost {

const Field* DeviceModel::find_field(std::string_view field_name) const {
  for (const Field& f : fields) {
    if (field_name == f.name) {
      // Points into the table the model views, not at a copy, so it lives as long as that table.
      return &f;
    }
  }
  return nullptr;
}

std::string_view DeviceModel::alarm_label(std::string_view signal) const {
  for (const AlarmSignal& a : alarms) {
    if (a.signal == signal) {
      return a.label;
    }
  }
  return "";  // not {}: its data is null, which memcpy() may not be given even for no bytes
}

std::string_view alarm_label(std::string_view signal) {
  return kModel.alarm_label(signal);
}

uint32_t field_number(const Field& field, const uint8_t* record) {
  const uint8_t* p = record + field.offset;
  switch (field.encoding) {
    case Encoding::u32:
    // A pair is read as one 32-bit number, just as u32 is; it is not split here.
    case Encoding::pair:
      return modbus::get_le32(p);
    case Encoding::u16:
      return modbus::get_le16(p);
    case Encoding::low:
      return p[0];
    case Encoding::wire:
    case Encoding::time:
      break;
  }
  // Wire and time fields have no integer value and give 0, which looks the same as a real zero:
  // check the encoding first.
  return 0;
}

std::size_t format_packed_time(const uint8_t* packed, char* text) {
  const zne::PackedTime t = zne::unpack_ttime(packed);
  // Every part fits its width for a time that is a date (year below 10000, the rest below 100):
  // written digit by digit. Anything else, as from a corrupt cache, goes through snprintf.
  const int parts[] = {t.month, t.day, t.hour, t.minute, t.second};
  bool fits = t.year >= 0 && t.year < 10000;
  for (int p : parts) {
    fits = fits && p >= 0 && p < 100;
  }
  if (!fits) {
    const int n = std::snprintf(text, kPackedTimeTextSize, "%04d-%02d-%02dT%02d:%02d:%02d", t.year,
                                t.month, t.day, t.hour, t.minute, t.second);
    // snprintf returns the length the full text would have had, so a cut text is reported as the
    // 47 characters that are really in the buffer.
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), kPackedTimeTextSize - 1);
  }
  char* p = text;
  const auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // The year goes out as two pairs, 2024 as 20 and 24; with five separators and five more pairs
  // the text is 19 characters.
  two(t.year / 100);
  two(t.year % 100);
  const char separators[] = {'-', '-', 'T', ':', ':'};
  for (std::size_t i = 0; i < 5; ++i) {
    *p++ = separators[i];
    two(parts[i]);
  }
  *p = '\0';
  return static_cast<std::size_t>(p - text);
}

std::string packed_time_text(const uint8_t* packed) {
  char text[kPackedTimeTextSize];
  return std::string(text, format_packed_time(packed, text));
}

std::string field_text(const Field& field, const uint8_t* record) {
  switch (field.encoding) {
    case Encoding::wire:
      return to_hex(record + field.offset, field.width);
    case Encoding::time:
      return packed_time_text(record + field.offset);
    default:
      return std::to_string(field_number(field, record));
  }
}

Json::Value record_fields(const uint8_t* record) {
  Json::Value fields(Json::objectValue);
  for (const Field& f : kFields) {
    switch (f.encoding) {
      case Encoding::wire:
      case Encoding::time:
        fields[f.name] = field_text(f, record);
        break;
      default:
        // Unsigned, so that a value above 2147483647 does not turn negative in the JSON.
        fields[f.name] = Json::UInt(field_number(f, record));
        break;
    }
  }
  return fields;
}

const Field* find_field(const std::string& name) {
  return kModel.find_field(name);
}

std::string to_hex(const uint8_t* data, std::size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (std::size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // Not 0, which is a valid digit.
  return -1;
}

}  // namespace

bool from_hex(const std::string& text, std::vector<uint8_t>& out, std::string& error) {
  // Collected apart from `out`, which therefore stays untouched on failure.
  std::vector<uint8_t> bytes;
  // The first digit of a byte still waiting for its second, or -1 between bytes. For "1f", high
  // becomes 1, then 15 completes it: 1 << 4 | 15 is 0x1f.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // White space may not split a byte: "1 2" fails at position 2, counted from 1.
      if (high >= 0) {
        error = "hex digit missing before the white space at position " + std::to_string(i + 1);
        return false;
      }
      continue;
    }
    const int digit = hex_digit(c);
    if (digit < 0) {
      error = "not a hex digit at position " + std::to_string(i + 1);
      return false;
    }
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>((high << 4) | digit));
      high = -1;
    }
  }
  if (high >= 0) {
    error = "odd number of hex digits";
    return false;
  }
  // Empty or all-blank text gets here too and gives no bytes, with success.
  out = std::move(bytes);
  return true;
}

}  // namespace znehost
