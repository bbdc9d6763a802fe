// `zne-host history --format csv`: one header row, then one row per stored record, RFC 4180
// (CRLF line ends, a field with a comma, quote, CR or LF quoted, its quotes doubled). By default
// the columns are the row's own (row, time, device, data_id, length), then one per value of the
// field map by its name, then one per record field, named as the field, with the value as the
// text output shows it; `--columns` picks and orders them by those names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace znehost {

class FieldMap;

struct CsvColumn {
  enum class Kind : uint8_t { row, time, device, data_id, length, value, field };
  Kind kind;
  std::string_view name;
  std::size_t entry = 0;         // for a value: its index in the map's entries
  const Field* field = nullptr;  // for a field
};

// The columns of a listing. With `names` empty, every one, in the order above; else those named
// in `names` (comma-separated), in its order. `fields` may be null (no values). Throws HostError
// (usage) for a name that is no column, or one given twice.
std::vector<CsvColumn> csv_columns(const FieldMap* fields, std::string_view names);

class CsvRows {
 public:
  // `fields`: the record's columns, in order (kFields for all of them), with no values.
  CsvRows(std::ostream& out, std::vector<const Field*> fields);
  // `columns` from csv_columns() with the same `fields`, which must outlive this.
  CsvRows(std::ostream& out, std::vector<CsvColumn> columns, const FieldMap* fields);

  void header();
  // A record that is not kRecordSize bytes long has its value and field columns empty.
  void row(int64_t row, std::string_view time, uint32_t device, int32_t data_id,
           const std::vector<uint8_t>& record);

 private:
  void cell(std::string_view text, bool first);

  std::ostream& out_;
  std::vector<CsvColumn> columns_;
  const FieldMap* fields_ = nullptr;
};

// RFC 4180 quoting of one field.
std::string csv_field(std::string_view text);

// Every field of the record table, in its order.
std::vector<const Field*> all_fields();

}  // namespace znehost
