/*
 * Reads a JSON field map, checks it, and uses it to turn raw records into scaled, named values and
 * text. parse_field_map() checks each entry through parse_entry(), then looks for clashes across
 * all entries, and only then builds the FieldMap, whose constructor checks nothing itself. After
 * that the map is only read: apply() computes the values in entry order, and format_value() and
 * format_named() write one of them into a buffer the caller owns. The number of decimals and the
 * metric name are worked out once while parsing, so the formatting does not derive them again.
 */
#include "fields/field_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/json_util.h"
#include "json_file.h"

namespace znehost {

namespace {

// A field map names at most the record's 85 fields: a few kilobytes. The limits are far above
// any real map, and keep a wrong file (a log, a database) from being read whole.
constexpr jsonfile::Limits kLimits{1024 * 1024, 16};

// Counted in bytes. format_named() has room for a name of this length with the longest number and
// unit symbol, so raising it means looking at kNamedTextSize too.
constexpr std::size_t kMaxNameLength = 100;
constexpr std::size_t kMaxHelpLength = 1000;

struct TypeInfo {
  std::string_view name;
  ValueType type;
  std::size_t width;  // bytes it takes
};

// The order here is the order in which error messages and field_map_types() list the types.
constexpr TypeInfo kTypes[] = {
    {"uint8", ValueType::uint8, 1},     {"int8", ValueType::int8, 1},
    {"uint16", ValueType::uint16, 2},   {"int16", ValueType::int16, 2},
    {"uint32", ValueType::uint32, 4},   {"int32", ValueType::int32, 4},
    {"float32", ValueType::float32, 4},
};

// The pointer leads into the static table, so it stays valid; null means the name is unknown.
const TypeInfo* find_type(std::string_view name) {
  for (const TypeInfo& t : kTypes) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

// Without a "type" a field is read as an unsigned integer of its own width; any width other than 1
// or 2 gives uint32.
ValueType default_type(std::size_t width) {
  return width == 1 ? ValueType::uint8 : width == 2 ? ValueType::uint16 : ValueType::uint32;
}

template <typename List>
std::string joined(const List& list) {
  std::string out;
  for (const auto& item : list) {
    out += (out.empty() ? "" : ", ") + std::string(item);
  }
  return out;
}

// A Prometheus metric name part: [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved).
bool is_identifier(const std::string& name) {
  // compare() takes at most two characters, so a lone "_" differs from "__" and is accepted, while
  // "__x" is refused.
  if (name.empty() || name.size() > kMaxNameLength || name.compare(0, 2, "__") == 0) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

// The size test has to come first: with a longer `end` the subtraction would wrap and substr()
// would throw.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF): help goes into the metrics text, which is UTF-8.
bool valid_utf8(const std::string& text) {
  // The lead byte gives the number of continuation bytes and the first bits of the code point, and
  // each continuation byte adds six more. For "°", bytes C2 B0, n is 1 and cp starts as 2, then
  // becomes (2 << 6) | 0x30 = 0xB0. Lead bytes C0 and C1 could only begin overlong forms, so they
  // are refused outright, as is anything above F4.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + n >= text.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead byte alone cannot rule these out. E0 80 80 decodes to 0, an overlong form; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point. Two-byte
    // forms need no test, since C2 already starts at 0x80.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Only these encodings can be mapped. parse_field_map() tests this before parse_entry(), which
// therefore takes a numeric field for granted.
bool numeric(Encoding e) {
  return e == Encoding::u32 || e == Encoding::low || e == Encoding::u16 || e == Encoding::pair;
}

// Reads one entry of the map: the description `d` of the record field `field`.
MappedField parse_entry(const Field& field, const Json::Value& d, const Locator& where) {
  const std::string at = std::string(field.name) + ": ";
  if (!d.isObject()) {
    throw usage_error(where(d) + at + "must be an object, e.g. {\"name\": \"temperature_1\"}");
  }
  // Both iterators come from the same static vector, as field_map_keys() returns a reference; a
  // return by value would pair iterators of two different vectors. The set also puts the keys of
  // the error message in alphabetical order.
  static const std::set<std::string> kKeys(field_map_keys().begin(), field_map_keys().end());
  for (const std::string& key : d.getMemberNames()) {
    if (kKeys.count(key) == 0) {
      throw usage_error(where(d[key]) + at + "unknown key " + quoted(key) + " (" + joined(kKeys) +
                        ")");
    }
  }
  MappedField e;
  e.field = field;
  // Called only for a key that is present, so where(v) gets a value that really has a position in
  // the document.
  const auto string_of = [&](const char* key) -> std::string {
    const Json::Value& v = d[key];
    if (!v.isString()) {
      throw usage_error(where(v) + at + key + " must be a string");
    }
    return v.asString();
  };

  if (!d.isMember("name")) {
    throw usage_error(where(d) + at + "needs a \"name\"");
  }
  e.name = string_of("name");
  if (!is_identifier(e.name)) {
    throw usage_error(where(d["name"]) + at + "name " + quoted(e.name) +
                      " is not an identifier (letters, digits and _, not first a digit, not "
                      "starting with __, at most " +
                      std::to_string(kMaxNameLength) + " characters)");
  }

  e.type = default_type(field.width);
  if (d.isMember("type")) {
    const std::string type = string_of("type");
    const TypeInfo* t = find_type(type);
    if (t == nullptr) {
      std::vector<std::string_view> names;
      for (const TypeInfo& k : kTypes) {
        names.push_back(k.name);
      }
      throw usage_error(where(d["type"]) + at + "unknown type " + quoted(type) + " (" +
                        joined(names) + ")");
    }
    // A narrower type is fine and reads the low bits, but a wider one would need bits the field
    // does not have. It also means float32 is accepted only on a field of at least four bytes.
    if (t->width > field.width) {
      throw usage_error(where(d["type"]) + at + "type " + type + " is wider than the field (" +
                        std::to_string(field.width) + (field.width == 1 ? " byte)" : " bytes)"));
    }
    e.type = t->type;
  }

  const auto number_of = [&](const char* key) {
    const Json::Value& v = d[key];
    if (!v.isNumeric() || !std::isfinite(v.asDouble())) {
      throw usage_error(where(v) + at + key + " must be a number");
    }
    return v.asDouble();
  };
  if (d.isMember("scale")) {
    e.scale = number_of("scale");
    // A scale of 0 would turn every finite reading into the offset, whatever the record holds.
    if (e.scale == 0.0) {
      throw usage_error(where(d["scale"]) + at + "scale must not be 0");
    }
  }
  if (d.isMember("offset")) {
    e.offset = number_of("offset");
  }

  if (d.isMember("unit")) {
    const std::string unit = string_of("unit");
    for (const Unit& u : known_units()) {
      if (u.name == unit) {
        // Points into the static vector of known_units(), so copies of the entry can share the
        // pointer without owning it.
        e.unit = &u;
      }
    }
    if (e.unit == nullptr) {
      std::vector<std::string_view> names;
      for (const Unit& u : known_units()) {
        names.push_back(u.name);
      }
      throw usage_error(where(d["unit"]) + at + "unknown unit " + quoted(unit) + " (" +
                        joined(names) + ")");
    }
  }

  if (d.isMember("kind")) {
    const std::string kind = string_of("kind");
    if (kind == "gauge") {
      e.kind = ValueKind::gauge;
    } else if (kind == "counter") {
      e.kind = ValueKind::counter;
    } else {
      throw usage_error(where(d["kind"]) + at + "unknown kind " + quoted(kind) +
                        " (gauge or counter)");
    }
  }

  if (d.isMember("help")) {
    e.help = string_of("help");
    // The cast matters where char is signed: the bytes of a UTF-8 sequence would be negative,
    // hence below 0x20, and any help with a "°" in it would be refused.
    const bool control = std::any_of(e.help.begin(), e.help.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (control || e.help.size() > kMaxHelpLength || !valid_utf8(e.help)) {
      throw usage_error(where(d["help"]) + at + "help must be one line of UTF-8 of at most " +
                        std::to_string(kMaxHelpLength) + " bytes");
    }
  }

  // These two are derived, so they come after type, scale, offset, unit and kind have their final
  // values. A scale of 0.1 with no offset gives 1 decimal; -1 makes format_value() use significant
  // digits instead.
  e.decimals = e.type == ValueType::float32 ? -1 : decimals_for(e.scale, e.offset);
  e.metric = metric_name(e.name, e.unit, e.kind);
  return e;
}

}  // namespace

const std::vector<std::string>& field_map_keys() {
  static const std::vector<std::string> kKeys = {"name", "type", "scale", "offset",
                                                 "unit", "kind", "help"};
  return kKeys;
}

std::vector<std::string> field_map_types() {
  std::vector<std::string> names;
  for (const TypeInfo& t : kTypes) {
    names.emplace_back(t.name);
  }
  return names;
}

// MappedField::unit points at these elements, so the vector must stay static and unchanged. The
// names end up in metric names and the symbols in text; an empty symbol, as for ratio, shows
// nothing after the number.
const std::vector<Unit>& known_units() {
  static const std::vector<Unit> kUnits = {
      {"celsius", "°C"}, {"percent", "%"},  {"ratio", ""},   {"seconds", "s"},
      {"volts", "V"},    {"amperes", "A"},  {"watts", "W"},  {"joules", "J"},
      {"hertz", "Hz"},   {"pascals", "Pa"}, {"meters", "m"}, {"bytes", "B"},
  };
  return kUnits;
}

FieldMap::FieldMap(std::vector<MappedField> entries) : entries_(std::move(entries)) {
  // Sorted before the index is filled, because by_offset_ stores positions in the sorted list.
  // Entries given at offsets 40 and 10 end up as by_offset_[10] = 0 and by_offset_[40] = 1.
  std::sort(entries_.begin(), entries_.end(), [](const MappedField& a, const MappedField& b) {
    return a.field.offset < b.field.offset;
  });
  // -1 marks an unmapped offset; a zero left there would point at the first entry.
  by_offset_.fill(-1);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].field.offset < by_offset_.size()) {
      by_offset_[entries_[i].field.offset] = static_cast<int16_t>(i);
    }
  }
}

// A linear search by name. The pointer leads into entries_, so it is good only as long as this map
// is neither destroyed nor assigned to.
const MappedField* FieldMap::find(std::string_view record_field) const {
  for (const MappedField& e : entries_) {
    if (record_field == e.field.name) {
      return &e;
    }
  }
  return nullptr;
}

// Slot i belongs to entries()[i], so there may be at most kMaxEntries entries. Slots past the last
// entry stay 0 and mean nothing.
FieldMap::Values FieldMap::apply(const uint8_t* record) const {
  Values values{};
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const MappedField& e = entries_[i];
    const uint32_t raw = field_number(e.field, record);
    double v = 0;
    switch (e.type) {
      case ValueType::uint8:
        v = static_cast<uint8_t>(raw);
        break;
      case ValueType::int8:
        v = static_cast<int8_t>(static_cast<uint8_t>(raw));
        break;
      case ValueType::uint16:
        v = static_cast<uint16_t>(raw);
        break;
      // Cutting to 16 bits before the signed cast is what brings out the sign. A raw 0xFFCE is
      // 65486 as uint16 and -50 as int16; with scale 0.1 and offset 0 the value is -5.0.
      case ValueType::int16:
        v = static_cast<int16_t>(static_cast<uint16_t>(raw));
        break;
      case ValueType::uint32:
        v = raw;
        break;
      case ValueType::int32:
        v = static_cast<int32_t>(raw);
        break;
      // The bits are reinterpreted, not converted: 0x41BC0000 becomes 23.5. The result may be NaN
      // or infinite, which format_value() handles.
      case ValueType::float32: {
        float f = 0;
        static_assert(sizeof f == sizeof raw, "float32 is 32 bits");
        std::memcpy(&f, &raw, sizeof f);
        v = f;
        break;
      }
    }
    values[i] = v * e.scale + e.offset;
  }
  return values;
}

// Works in two passes, since a clash can only be judged once every entry's name and metric are
// known. An empty object is accepted and gives an empty map.
FieldMap parse_field_map(const Json::Value& map, const Locator& where) {
  if (!map.isObject()) {
    throw usage_error(where(map) +
                      "expected an object from record fields to their descriptions, e.g. "
                      "{\"reg22\": {\"name\": \"temperature_1\", \"scale\": 0.1}}");
  }
  std::vector<MappedField> entries;
  for (const std::string& key : map.getMemberNames()) {
    const Json::Value& d = map[key];
    const Field* field = find_field(key);
    if (field == nullptr) {
      throw usage_error(where(d) + quoted(key) + " is no field of the record");
    }
    if (!numeric(field->encoding)) {
      throw usage_error(where(d) + key + " holds " +
                        (field->encoding == Encoding::time ? "the record's time stamp"
                                                           : "register bytes as received") +
                        ", not a number");
    }
    entries.push_back(parse_entry(*field, d, where));
  }

  // Names and metric names are one meaning each: two entries may not share one, nor may an
  // entry take the name of another record field (shown beside it when that one is unmapped), nor
  // the metric of another field or of the alarms.
  std::map<std::string, std::string> names;    // name -> the record field that has it
  std::map<std::string, std::string> metrics;  // metric -> the record field that has it
  // Every record field claims its own name and metric first, mapped or not, so an entry that takes
  // one of them is caught by the same test as two entries that collide.
  for (const Field& f : kFields) {
    names.emplace(f.name, f.name);
    metrics.emplace(std::string(kModel.metric_prefix) + "_" + std::string(f.name), f.name);
  }
  metrics.emplace(std::string(kModel.metric_prefix) + "_alarm", "the alarms");
  for (const MappedField& e : entries) {
    const Json::Value& at = map[e.field.name]["name"];
    const std::string own = e.field.name;
    const auto claim = [&](std::map<std::string, std::string>& by, const std::string& key,
                           const char* what) {
      // emplace() leaves an existing owner in place and returns it. A key already held by the same
      // field passes, so reg22 may be named "reg22".
      const auto [it, added] = by.emplace(key, own);
      if (!added && it->second != own) {
        throw usage_error(where(at) + own + ": " + what + " " + key + " is also that of " +
                          it->second);
      }
    };
    claim(names, e.name, "name");
    // Different names can still meet in one metric: "temp" with unit celsius and "temp_celsius"
    // without a unit both end in temp_celsius.
    claim(metrics, e.metric, "metric");
  }
  return FieldMap(std::move(entries));
}

FieldMap read_field_map(const std::string& path) {
  jsonfile::Document doc;
  std::string error;
  if (!jsonfile::read(path, kLimits, doc, error)) {
    throw usage_error("fields " + error);
  }
  // The lambda holds `doc` by reference, which works because parsing ends before `doc` goes out of
  // scope and the FieldMap keeps no reference to it.
  return parse_field_map(
      doc.root, [&doc](const Json::Value& v) { return "fields " + doc.where(v.getOffsetStart()); });
}

std::string metric_name(std::string_view name, const Unit* unit, ValueKind kind) {
  std::string metric(kModel.metric_prefix);
  metric += '_';
  metric += name;
  // The suffix test runs on the whole metric, prefix included, so a value simply named "celsius"
  // does not get its unit twice. The unit goes before _total: "energy" in joules as a counter ends
  // up as energy_joules_total.
  if (unit != nullptr && !ends_with(metric, "_" + std::string(unit->name))) {
    metric += '_';
    metric += unit->name;
  }
  if (kind == ValueKind::counter && !ends_with(metric, "_total")) {
    metric += "_total";
  }
  return metric;
}

int decimals_for(double scale, double offset) {
  const auto digits = [](double x) {
    double p = 1;
    for (int d = 0; d < 6; ++d, p *= 10) {
      const double shifted = std::fabs(x) * p;
      // Looks for the smallest power of ten that makes x whole: 0.25 fails as 0.25 and 2.5 and
      // passes as 25, giving 2. The tolerance absorbs binary rounding and grows with the number.
      // One that never comes out whole, such as 1/3, gets 6.
      if (std::fabs(shifted - std::round(shifted)) <= 1e-9 * std::max(1.0, shifted)) {
        return d;
      }
    }
    return 6;
  };
  // The finer of the two decides: scale 0.1 with offset -273.15 needs 2 digits.
  return std::max(digits(scale), digits(offset));
}

std::size_t format_value(const MappedField& entry, double value, char* text) {
  const char* special = std::isnan(value)   ? "NaN"
                        : std::isinf(value) ? (value > 0 ? "+Inf" : "-Inf")
                                            : nullptr;
  if (special != nullptr) {
    const std::size_t n = std::strlen(special);
    // n + 1 copies the final NUL as well.
    std::memcpy(text, special, n + 1);
    return n;
  }
  // std::to_chars gives what printf's "%.7g" and "%.*f" give, without their cost (a scrape
  // formats every mapped value of every device).
  char* const last = text + kValueTextSize - 1;
  std::to_chars_result r{};
  // float32 values get 7 significant digits, so 23.456789 shows as 23.45679. The comparison also
  // matches -0.0 and replaces it with plain 0.
  if (entry.decimals < 0) {
    r = std::to_chars(text, last, value == 0.0 ? 0.0 : value, std::chars_format::general, 7);
  } else {
    // A value that rounds to zero shows as 0, never -0.
    static constexpr double kHalfStep[] = {0.5, 0.05, 0.005, 5e-4, 5e-5, 5e-6, 5e-7};
    // Keeps the index within kHalfStep, whose last element is the one for 6 decimals.
    const int decimals = std::min(entry.decimals, 6);
    r = std::to_chars(text, last, std::fabs(value) < kHalfStep[decimals] ? 0.0 : value,
                      std::chars_format::fixed, decimals);
  }
  if (r.ec != std::errc()) {
    // Too many digits before the point for the buffer (a huge scale): the shortest form that
    // reads back as the same number ("2.35e+72", at most 24 bytes), never a number cut short.
    r = std::to_chars(text, last, value);
  }
  *r.ptr = '\0';
  // The length leaves out the NUL; `last` was set one byte short of the buffer's end to keep room
  // for it.
  return static_cast<std::size_t>(r.ptr - text);
}

std::size_t format_named(const MappedField& entry, double value, char* text) {
  char number[kValueTextSize];
  const std::size_t length = format_value(entry, value, number);
  const std::string_view symbol = entry.unit != nullptr ? entry.unit->symbol : std::string_view();
  // The precision arguments bound the number and the symbol by their lengths, as a string_view
  // need not end in a NUL. The space is written only with a symbol, so a ratio or a plain number
  // has no trailing blank.
  const int n = std::snprintf(text, kNamedTextSize, "%s=%.*s%s%.*s", entry.name.c_str(),
                              static_cast<int>(length), number, symbol.empty() ? "" : " ",
                              static_cast<int>(symbol.size()), symbol.data());
  // snprintf() returns the length the full text would have had, so it is capped to what was really
  // written.
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), kNamedTextSize - 1);
}

std::string named_text(const MappedField& entry, double value) {
  char text[kNamedTextSize];
  return std::string(text, format_named(entry, value, text));
}

}  // namespace znehost
