/*
 * Writes records as CSV lines. csv_columns() settles the list of columns once, and a CsvRows
 * holding that list writes one cell per column for the header and for each row, so both have the
 * same order and count. A value column carries an index into the field map and a field column a
 * pointer to its Field, so row() looks nothing up by name.
 */
#include "output/csv_rows.h"

#include <algorithm>

#include "base/errors.h"
#include "fields/field_map.h"

namespace znehost {

namespace {

// Parallel to kRowNames: one index gives a column's kind and its name, so the two arrays must
// change together.
constexpr CsvColumn::Kind kRowKinds[] = {CsvColumn::Kind::row, CsvColumn::Kind::time,
                                         CsvColumn::Kind::device, CsvColumn::Kind::data_id,
                                         CsvColumn::Kind::length};
constexpr std::string_view kRowNames[] = {"row", "time", "device", "data_id", "length"};

// The order built here is the default listing and also the search order of csv_columns().
// CsvColumn::name is a view, so the text behind it must outlive the column.
std::vector<CsvColumn> every_column(const FieldMap* fields) {
  std::vector<CsvColumn> out;
  for (std::size_t i = 0; i < std::size(kRowKinds); ++i) {
    out.push_back(CsvColumn{kRowKinds[i], kRowNames[i]});
  }
  if (fields != nullptr) {
    for (std::size_t i = 0; i < fields->entries().size(); ++i) {
      // The index i is kept in the column because row() uses it for both the entry and its value.
      out.push_back(CsvColumn{CsvColumn::Kind::value, fields->entries()[i].name, i});
    }
  }
  for (const Field& f : kFields) {
    out.push_back(CsvColumn{CsvColumn::Kind::field, f.name, 0, &f});
  }
  return out;
}

}  // namespace

std::vector<CsvColumn> csv_columns(const FieldMap* fields, std::string_view names) {
  std::vector<CsvColumn> every = every_column(fields);
  if (names.empty()) {
    return every;
  }
  std::vector<CsvColumn> out;
  for (;;) {
    const std::size_t comma = names.find(',');
    // Without a comma left, substr() takes the whole rest. An empty piece, as in "row,,time" or
    // after the last comma of "row,", is looked up like any other name.
    const std::string_view name = names.substr(0, comma);
    // The first match wins: a map value named "time" would give way to the row's own time column.
    const auto found = std::find_if(every.begin(), every.end(),
                                    [&](const CsvColumn& c) { return c.name == name; });
    if (found == every.end()) {
      throw usage_error(
          "--columns: no column '" + std::string(name) + "' (row, time, device, data_id, length, " +
          (fields != nullptr && !fields->empty() ? "a value of the field map, " : "") +
          "or a record field such as reg22)");
    }
    if (std::any_of(out.begin(), out.end(), [&](const CsvColumn& c) { return c.name == name; })) {
      throw usage_error("--columns: '" + std::string(name) + "' is given twice");
    }
    out.push_back(*found);
    if (comma == std::string_view::npos) {
      return out;
    }
    names.remove_prefix(comma + 1);
  }
}

// Text with no special character is returned as it is. Otherwise a"b becomes "a""b": one quote
// added inside, two around it.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') {
      out += '"';
    }
    out += c;
  }
  out += '"';
  return out;
}

std::vector<const Field*> all_fields() {
  std::vector<const Field*> out;
  for (const Field& f : kFields) {
    out.push_back(&f);
  }
  return out;
}

// fields_ stays null here, which is fine because no column of kind value is made.
CsvRows::CsvRows(std::ostream& out, std::vector<const Field*> fields) : out_(out) {
  for (std::size_t i = 0; i < std::size(kRowKinds); ++i) {
    columns_.push_back(CsvColumn{kRowKinds[i], kRowNames[i]});
  }
  for (const Field* f : fields) {
    columns_.push_back(CsvColumn{CsvColumn::Kind::field, f->name, 0, f});
  }
}

// A null `fields` is allowed only if no column is of kind value, since row() reads the map's
// entries for those.
CsvRows::CsvRows(std::ostream& out, std::vector<CsvColumn> columns, const FieldMap* fields)
    : out_(out), columns_(std::move(columns)), fields_(fields) {}

void CsvRows::cell(std::string_view text, bool first) {
  if (!first) {
    out_ << ',';
  }
  out_ << csv_field(text);
}

void CsvRows::header() {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    cell(columns_[i].name, i == 0);
  }
  out_ << "\r\n";
}

void CsvRows::row(int64_t row, std::string_view time, uint32_t device, int32_t data_id,
                  const std::vector<uint8_t>& record) {
  // apply() and field_text() get a bare pointer without a length, so this check must come before
  // either reads the record.
  const bool whole = record.size() == kRecordSize;
  FieldMap::Values values{};
  // The map is applied once per row, ahead of the loop, however many value columns there are.
  if (whole && fields_ != nullptr) {
    values = fields_->apply(record.data());
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const CsvColumn& c = columns_[i];
    std::string text;
    switch (c.kind) {
      case CsvColumn::Kind::row:
        text = std::to_string(row);
        break;
      case CsvColumn::Kind::time:
        text = std::string(time);
        break;
      case CsvColumn::Kind::device:
        text = std::to_string(device);
        break;
      case CsvColumn::Kind::data_id:
        text = std::to_string(data_id);
        break;
      case CsvColumn::Kind::length:
        text = std::to_string(record.size());
        break;
      case CsvColumn::Kind::value:
        if (whole) {
          char number[kValueTextSize];
          // The returned length bounds the text, so number needs no terminator.
          text.assign(number, format_value(fields_->entries()[c.entry], values[c.entry], number));
        }
        break;
      case CsvColumn::Kind::field:
        if (whole) {
          text = field_text(*c.field, record.data());
        }
        break;
    }
    cell(text, i == 0);
  }
  out_ << "\r\n";
}

}  // namespace znehost
