/*
 * Writes a history as time steps, one summary of the record's numeric fields per step, and as
 * alarm changes, both in CSV, JSON lines or plain text. The constructor settles the series and the
 * CSV columns; header() and then step() for each row walk that same column list, so names and
 * values stay in line. step() reads the summary's raw numbers through the field map, values_of()
 * decides which of the results can be told, and number() prints them or the format's mark for
 * none. The alarm changes are listed by two free functions that keep no state.
 */
#include "output/step_listing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/json_util.h"
#include "fields/field_map.h"
#include "output/csv_rows.h"
#include "output/text_escape.h"

namespace znehost {

namespace {

// Indexed by the second number of a column; the array `which` in step() has to keep this order,
// and index 1 is the one printed with extra decimals.
constexpr const char* kWhich[] = {"min", "mean", "max", "last"};
// Negative, so that a column's first number is either one of these three or an index into series_.
constexpr int kTime = -1;
constexpr int kDevice = -2;
constexpr int kCount = -3;

// Puts `v` into the record `r` where field `f` holds it (the inverse of field_number()).
void put_number(const Field& f, uint32_t v, uint8_t* r) {
  // Low byte first: 0x1234 in a u16 field becomes 34 12.
  uint8_t* p = r + f.offset;
  switch (f.encoding) {
    case Encoding::low:
      p[0] = static_cast<uint8_t>(v);
      break;
    case Encoding::u16:
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      break;
    case Encoding::u32:
    case Encoding::pair:
      for (int b = 0; b < 4; ++b) {
        p[b] = static_cast<uint8_t>(v >> (8 * b));
      }
      break;
    // Nothing is written for these two: their bytes stay zero in the records step() builds.
    case Encoding::wire:
    case Encoding::time:
      break;
  }
}

// float32 counts as 32 here, but values_of() returns before it asks for the width of one.
int type_bits(ValueType t) {
  switch (t) {
    case ValueType::uint8:
    case ValueType::int8:
      return 8;
    case ValueType::uint16:
    case ValueType::int16:
      return 16;
    case ValueType::uint32:
    case ValueType::int32:
    case ValueType::float32:
      break;
  }
  return 32;
}

bool is_signed(ValueType t) {
  return t == ValueType::int8 || t == ValueType::int16 || t == ValueType::int32;
}

// Whole hours where the step divides into them, minutes otherwise: 7200 gives "2 h", 5400 gives
// "90 min".
std::string step_name(int64_t step_s) {
  return step_s % 3600 == 0 ? std::to_string(step_s / 3600) + " h"
                            : std::to_string(step_s / 60) + " min";
}

// The step's start as the host's local time shows it, with the offset then.
std::string start_text(int64_t start_s) {
  const std::time_t t = static_cast<std::time_t>(start_s);
  std::tm parts{};
  // tm_gmtoff is in seconds and the offset in minutes: 7200 becomes 120. A time that cannot be
  // converted is shown with offset 0.
  const int32_t offset =
      localtime_r(&t, &parts) != nullptr ? static_cast<int32_t>(parts.tm_gmtoff / 60) : 0;
  return history_time_text(start_s * 1000, offset);
}

}  // namespace

// A series keeps indexes into the map's entries, which each step reads again, so the map has to
// outlive the listing. `columns` is looked at for CSV only; a bad list throws here, before a line
// is written.
StepListing::StepListing(std::ostream& out, Format format, bool csv, const FieldMap* fields,
                         int64_t step_s, std::string_view columns)
    : out_(out), format_(format), csv_(csv), fields_(fields), step_s_(step_s) {
  const auto& numeric = rollups::numeric_fields();
  for (std::size_t i = 0; i < numeric.size(); ++i) {
    const Field& f = kFields[numeric[i]];
    const int entry = fields_ != nullptr ? fields_->index_of(f) : -1;
    // `i` is the place in the summary's arrays and has to travel with the series, since the sort
    // below changes the order; an entry below zero marks a field that the map does not name.
    series_.push_back(Series{
        entry >= 0 ? fields_->entries()[static_cast<std::size_t>(entry)].name : std::string(f.name),
        i, entry});
  }
  // Mapped values first, in the map's order, then the record's other fields.
  std::stable_sort(series_.begin(), series_.end(), [](const Series& a, const Series& b) {
    // Unmapped fields all compare as 1 << 20, behind the map's entries, and the stable sort leaves
    // them in the order of numeric_fields().
    return (a.entry >= 0 ? a.entry : 1 << 20) < (b.entry >= 0 ? b.entry : 1 << 20);
  });
  if (!csv_) {
    return;
  }
  std::vector<std::pair<std::string, std::pair<int, int>>> every = {
      {"time", {kTime, 0}}, {"device", {kDevice, 0}}, {"count", {kCount, 0}}};
  for (std::size_t s = 0; s < series_.size(); ++s) {
    for (int w = 0; w < 4; ++w) {
      every.push_back({series_[s].name + "_" + kWhich[w], {static_cast<int>(s), w}});
    }
  }
  if (columns.empty()) {
    for (const auto& c : every) {
      columns_.push_back(c.second);
    }
    return;
  }
  std::vector<std::string> seen;
  // Names are matched exactly, with no blanks trimmed: "time, count" fails on " count", and a
  // trailing comma fails on the empty name after it.
  for (;;) {
    const std::size_t comma = columns.find(',');
    const std::string name(columns.substr(0, comma));
    const auto found =
        std::find_if(every.begin(), every.end(), [&](const auto& c) { return c.first == name; });
    if (found == every.end()) {
      throw usage_error("--columns: no column '" + name +
                        "' (time, device, count, or a field's name with _min, _mean, _max or "
                        "_last, such as " +
                        series_.front().name + "_mean)");
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      throw usage_error("--columns: '" + name + "' is given twice");
    }
    seen.push_back(name);
    columns_.push_back(found->second);
    if (comma == std::string_view::npos) {
      break;
    }
    columns.remove_prefix(comma + 1);
  }
}

void StepListing::header() {
  if (!csv_) {
    return;
  }
  bool first = true;
  for (const auto& [s, w] : columns_) {
    if (!first) {
      out_ << ',';
    }
    first = false;
    if (s == kTime) {
      out_ << "time";
    } else if (s == kDevice) {
      out_ << "device";
    } else if (s == kCount) {
      out_ << "count";
    } else {
      out_ << series_[static_cast<std::size_t>(s)].name << '_' << kWhich[w];
    }
  }
  out_ << "\r\n";
}

// A value left unset is one the summary cannot tell. A summary holds raw unsigned numbers, while a
// mapped type may read them as signed, cut short or as a float, so the raw order and sum carry
// over only in the cases below. The last value is a single reading and holds for each type.
StepListing::Values StepListing::values_of(const Series& s, const StepRow& row,
                                           const Typed& typed) const {
  const rollups::Summary& sum = row.summary;
  const std::size_t i = s.numeric;
  Values v;
  if (s.entry < 0) {
    v.min = sum.min[i];
    v.max = sum.max[i];
    v.last = sum.last[i];
    v.mean = sum.mean(i);
    return v;
  }
  const std::size_t e = static_cast<std::size_t>(s.entry);
  const MappedField& m = fields_->entries()[e];
  v.last = typed.last[e];
  if (m.type == ValueType::float32 || sum.count == 0) {
    return v;  // the raw bits' order and sum say nothing of the floats'
  }
  const int bits = type_bits(m.type);
  const double span = std::ldexp(1.0, bits);
  const uint64_t mask = bits == 32 ? 0xFFFFFFFFu : (uint64_t{1} << bits) - 1;
  // Example: a uint8 on a two-byte field reads 255 as 255 but 256 as 0, so the greatest raw number
  // need not give the greatest value.
  if (sum.max[i] > mask) {
    return v;  // the type takes the low bits of values wider than it
  }
  const double count = static_cast<double>(sum.count);
  if (!is_signed(m.type)) {
    v.min = typed.min[e];
    v.max = typed.max[e];
    // Scale and offset are linear, so they can be applied to the mean: raw 100 and 200 with scale
    // 0.1 and offset -40 give 150 * 0.1 - 40 = -25.
    v.mean = sum.mean(i) * m.scale + m.offset;
    return v;
  }
  if (bits == static_cast<int>(8 * rollups::packed_width(m.field))) {
    // Read at the field's own width: the negative values are those with its top bit set, which
    // the step counts, with the least of them and the greatest of the others.
    const bool negatives = sum.high_count[i] > 0;
    const bool others = static_cast<int64_t>(sum.high_count[i]) < sum.count;
    v.min = negatives ? typed.high_min[e] : typed.min[e];
    v.max = others ? typed.low_max[e] : typed.max[e];
    // Each negative value was summed as itself plus span, so span is taken off once for each. An
    // int16 with -1 and 3 has the raw sum 65535 + 3 = 65538; less 65536 that is 2, and over a
    // count of 2 the mean is 1.
    v.mean = (static_cast<double>(sum.sum[i]) - static_cast<double>(sum.high_count[i]) * span) /
                 count * m.scale +
             m.offset;
    return v;
  }
  // Narrower than the field: told only when every value is on one side of zero.
  const uint64_t half = uint64_t{1} << (bits - 1);
  double shift = 0;
  // For an int8 on a two-byte field half is 128. Raw 250 and 254 are both negative: 252 - 256
  // gives the mean -4. With raw 5 and 250 the signs are mixed, and high_count cannot help, as it
  // goes by the field's top bit and not the type's.
  if (sum.min[i] >= half) {
    shift = span;
  } else if (sum.max[i] >= half) {
    return v;
  }
  v.min = typed.min[e];
  v.max = typed.max[e];
  v.mean = (sum.mean(i) - shift) * m.scale + m.offset;
  return v;
}

std::string StepListing::number(const Series& s, std::optional<double> v,
                                int extra_decimals) const {
  if (!v) {
    return csv_ ? "" : format_ == Format::jsonl ? "null" : "-";
  }
  char text[kValueTextSize];
  if (s.entry >= 0) {
    const MappedField& m = fields_->entries()[static_cast<std::size_t>(s.entry)];
    // A mean gets two decimals more than its field: with one decimal, 21.35 prints as 21.350. A
    // field with negative `decimals` is left to format_value(), mean or not.
    if (extra_decimals > 0 && m.decimals >= 0) {
      std::snprintf(text, sizeof text, "%.*f", m.decimals + extra_decimals, *v);
      return text;
    }
    format_value(m, *v, text);
    return text;
  }
  std::snprintf(text, sizeof text, "%.*f", extra_decimals, *v);
  return text;
}

// Without a map, or with an empty one, `typed` stays empty; values_of() then never reads it, as no
// series has an entry.
void StepListing::step(const StepRow& row) {
  // The minima, maxima, last values (and the least value with the top bit set, the greatest
  // without) of every mapped field at once, as records the map reads.
  Typed typed;
  if (fields_ != nullptr && !fields_->empty()) {
    const rollups::Summary& sum = row.summary;
    const std::array<const std::array<uint32_t, rollups::kNumeric>*, 5> from = {
        &sum.min, &sum.max, &sum.last, &sum.high_min, &sum.low_max};
    // Same order as `from`: the two are walked by one index.
    const std::array<std::vector<double>*, 5> to = {&typed.min, &typed.max, &typed.last,
                                                    &typed.high_min, &typed.low_max};
    const auto& numeric = rollups::numeric_fields();
    const std::size_t n = fields_->entries().size();
    for (std::size_t k = 0; k < from.size(); ++k) {
      // Zeroed afresh for each of the five. Such a record mixes fields from different readings and
      // serves only to have the map convert each number by itself.
      std::array<uint8_t, kRecordSize> record{};
      for (std::size_t i = 0; i < numeric.size(); ++i) {
        put_number(kFields[numeric[i]], (*from[k])[i], record.data());
      }
      const FieldMap::Values values = fields_->apply(record.data());
      to[k]->assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  const std::string time = start_text(row.start);
  if (csv_) {
    bool first = true;
    // Worked out once per series and row, however many of its columns are asked for and wherever
    // they stand.
    std::vector<std::optional<Values>> cache(series_.size());
    for (const auto& [s, w] : columns_) {
      if (!first) {
        out_ << ',';
      }
      first = false;
      if (s == kTime) {
        out_ << time;
      } else if (s == kDevice) {
        out_ << row.device;
      } else if (s == kCount) {
        out_ << row.summary.count;
      } else {
        const Series& series = series_[static_cast<std::size_t>(s)];
        auto& v = cache[static_cast<std::size_t>(s)];
        if (!v) {
          v = values_of(series, row, typed);
        }
        const std::optional<double> which[] = {v->min, v->mean, v->max, v->last};
        out_ << number(series, which[w], w == 1 ? 2 : 0);
      }
    }
    out_ << "\r\n";
    return;
  }
  if (format_ == Format::jsonl) {
    out_ << "{\"event\":\"step\",\"device\":" << row.device << ",\"step_s\":" << step_s_
         << ",\"time\":\"" << time << "\",\"count\":" << row.summary.count << ",\"values\":{";
    bool first = true;
    for (const Series& s : series_) {
      const Values v = values_of(s, row, typed);
      out_ << (first ? "" : ",") << quoted(s.name) << ":{\"min\":" << number(s, v.min, 0)
           << ",\"mean\":" << number(s, v.mean, 2) << ",\"max\":" << number(s, v.max, 0)
           << ",\"last\":" << number(s, v.last, 0) << "}";
      first = false;
    }
    out_ << "}}\n";
    return;
  }
  out_ << time << "  device " << row.device << "  " << step_name(step_s_) << "  count "
       << row.summary.count << "\n";
  // The text form leaves out unmapped fields once the map names some; CSV and JSON lines keep
  // them.
  const bool mapped_only = fields_ != nullptr && !fields_->empty();
  for (const Series& s : series_) {
    if (mapped_only && s.entry < 0) {
      continue;
    }
    const Values v = values_of(s, row, typed);
    std::string name = s.name;
    // Pads to 20 characters; the max() keeps resize() from cutting a longer name.
    name.resize(std::max<std::size_t>(20, name.size()), ' ');
    out_ << "  " << name << "  min " << number(s, v.min, 0) << "  mean " << number(s, v.mean, 2)
         << "  max " << number(s, v.max, 0) << "  last " << number(s, v.last, 0) << "\n";
  }
}

// The column order has to match the CSV branch of list_alarm_change(); the other formats have no
// header.
void alarm_change_header(std::ostream& out, bool csv) {
  if (csv) {
    out << "time,device,signal,label,state,row\r\n";
  }
}

void list_alarm_change(std::ostream& out, Format format, bool csv, const AlarmChangeRow& row) {
  // Uses the offset stored with the row, where start_text() takes the host's own.
  const std::string time = history_time_text(row.time_ms, row.utc_offset);
  const std::string_view label = kTQ8240R.alarm_label(row.signal);
  if (csv) {
    out << time << ',' << row.device << ',' << csv_field(row.signal) << ',' << csv_field(label)
        << ',' << (row.state ? "on" : "off") << ',' << row.row << "\r\n";
  } else if (format == Format::jsonl) {
    out << "{\"event\":\"alarm_change\",\"device\":" << row.device
        << ",\"signal\":" << quoted(row.signal) << ",\"label\":" << quoted(label)
        << ",\"state\":" << (row.state ? "true" : "false") << ",\"row\":" << row.row
        << ",\"time\":\"" << time << "\"}\n";
  } else {
    out << time << "  device " << row.device << "  " << escape_control(row.signal);
    if (!label.empty()) {
      out << " (" << label << ")";
    }
    out << "  " << (row.state ? "on" : "off") << "  row " << row.row << "\n";
  }
}

}  // namespace znehost
