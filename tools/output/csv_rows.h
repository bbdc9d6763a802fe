// `zne-host history --format csv`: one header row, then one row per stored record, RFC 4180
// (CRLF line ends, a field with a comma, quote, CR or LF quoted, its quotes doubled). The
// columns are the row's own (row, time, device, data_id, length) and then one per record field,
// named as the field, with the value as the text output shows it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace znehost {

class CsvRows {
 public:
  // `fields`: the record's columns, in order (kFields for all of them).
  CsvRows(std::ostream& out, std::vector<const Field*> fields);

  void header();
  // A record that is not kRecordSize bytes long has its field columns empty.
  void row(int64_t row, std::string_view time, uint32_t device, int32_t data_id,
           const std::vector<uint8_t>& record);

 private:
  void cell(std::string_view text, bool first = false);

  std::ostream& out_;
  std::vector<const Field*> fields_;
};

// RFC 4180 quoting of one field.
std::string csv_field(std::string_view text);

// Every field of the record table, in its order.
std::vector<const Field*> all_fields();

}  // namespace znehost
