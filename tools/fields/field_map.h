// The field map: what the user says a record's fields hold. The unit's registers mean what its
// manual says; a small JSON file names them, gives each its type, scale, offset, unit and kind,
// and from it every record can be shown as named values in the units people read:
//
//   {"reg22": {"name": "temperature_1", "type": "int16", "scale": 0.1, "unit": "celsius"}}
//
// makes the raw 0xFFCE of reg22 the value -5.0, shown as "temperature_1=-5.0 °C" and exposed as
// the metric tq8240r_temperature_1_celsius. Fields the map does not name stay as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "base/record.h"

namespace znehost {

// How a field's integer is read before it is scaled. A type narrower than the field takes the
// low bits of its value; float32 takes the 32 bits of a four-byte field as an IEEE 754 single.
enum class ValueType : uint8_t { uint8, int8, uint16, int16, uint32, int32, float32 };

enum class ValueKind : uint8_t { gauge, counter };

// A unit of measure: its name in the map and in metric names (Prometheus's base units), and the
// symbol shown after a value in text ("" for none).
struct Unit {
  std::string_view name;
  std::string_view symbol;
};

// Every unit a map may name: celsius, percent, ratio, seconds, volts, amperes, watts, joules,
// hertz, pascals, meters, bytes.
const std::vector<Unit>& known_units();
// The keys of a map's entry and the names of its types; zne-host-fields(5) names every one (a
// test checks it against these).
const std::vector<std::string>& field_map_keys();
std::vector<std::string> field_map_types();

// One field of the record, as the map describes it.
struct MappedField {
  Field field{};     // the record field (its name, offset, width and encoding)
  std::string name;  // the value's name: a Prometheus identifier
  ValueType type = ValueType::uint16;
  double scale = 1.0;  // value = raw * scale + offset
  double offset = 0.0;
  const Unit* unit = nullptr;  // null for a plain number
  ValueKind kind = ValueKind::gauge;
  std::string help;    // "" when the map gives none
  int decimals = 0;    // digits after the point in text; -1 for float32 (7 significant digits)
  std::string metric;  // the metric name: tq8240r_NAME[_UNIT][_total]
};

class FieldMap {
 public:
  // At most one entry per record field.
  static constexpr std::size_t kMaxEntries = kFields.size();
  // A record's values, indexed like entries().
  using Values = std::array<double, kMaxEntries>;

  FieldMap() { by_offset_.fill(-1); }
  // The map of `entries` (in any order; kept in record order). Checks nothing: parse one.
  explicit FieldMap(std::vector<MappedField> entries);

  // The mapped fields in the order of the record.
  const std::vector<MappedField>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // The index in entries() of the record field `f` (by its position), or -1 when unmapped.
  int index_of(const Field& f) const {
    return f.offset < by_offset_.size() ? by_offset_[f.offset] : -1;
  }
  // The entry of the record field called `record_field`, or null.
  const MappedField* find(std::string_view record_field) const;

  // Every entry's value from a 225-byte record. Allocates nothing.
  Values apply(const uint8_t* record) const;

 private:
  std::vector<MappedField> entries_;
  std::array<int16_t, kRecordSize> by_offset_{};
};

// Gives the start of an error message about `value`, a part of the document being read: for a
// file "fields PATH:LINE:COLUMN: ", for a map within another document whatever locates it there.
using Locator = std::function<std::string(const Json::Value& value)>;

// The map in `map` (an object from record field names to descriptions). Throws HostError
// (usage) on the first fault, as where(value at fault) + a one-line reason: a key that is no
// field of the record or a field that holds no number, an unknown key, a name that is no
// identifier or that clashes (with another entry's name or metric, or with a field of the
// record), a type wider than the field, a scale or offset that is no finite number (a scale of
// 0 included), an unknown unit or kind.
FieldMap parse_field_map(const Json::Value& map, const Locator& where);

// The field map file at `path`, strictly read (jsonfile/); errors name the file, line and
// column: "fields PATH:LINE:COLUMN: reason".
FieldMap read_field_map(const std::string& path);

// The metric name of a value: the model's metric prefix, "_" and the name, then "_" + the unit's
// name unless the name already ends with it, then "_total" for a counter unless it already ends
// with that.
std::string metric_name(std::string_view name, const Unit* unit, ValueKind kind);

// Digits after the point that show every step of `scale` and `offset` (0.1: 1, 0.25: 2, 5: 0),
// at most 6.
int decimals_for(double scale, double offset);

// The value as text, with the entry's decimals ("23.5", "-5.0", "100000"; "NaN", "+Inf" and
// "-Inf" for a float that is none; one with more digits before the point than the buffer holds
// in its shortest exact form, "2.35e+72"). Writes at most kValueTextSize bytes including a final
// NUL; returns the length. Allocates nothing.
constexpr std::size_t kValueTextSize = 64;
std::size_t format_value(const MappedField& entry, double value, char* text);

// The value as people read it: "temperature_1=23.5 °C" ("running_time=100000 s", "online=1").
// Writes at most kNamedTextSize bytes including a final NUL; returns the length (a name too long
// for the buffer is cut). Allocates nothing.
constexpr std::size_t kNamedTextSize = 192;
std::size_t format_named(const MappedField& entry, double value, char* text);
std::string named_text(const MappedField& entry, double value);

}  // namespace znehost
