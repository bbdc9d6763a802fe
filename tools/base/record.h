// The TQ8240R record as the host reads it: the driver's table of every field of TQ8240R_Data_t
// (its position, width, encoding and registers), and the decoding of a record into named values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "base/model.h"

namespace znehost {

// The host's view of the TQ8240R record, from the model description (base/model.h): the
// names below are the model's, kept for the code that reads the one model there is.
inline constexpr const DeviceModel& kModel = kTQ8240R;
constexpr std::size_t kRecordSize = kModel.record_size;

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
