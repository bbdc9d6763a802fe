#include "output/csv_rows.h"

namespace znehost {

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

CsvRows::CsvRows(std::ostream& out, std::vector<const Field*> fields)
    : out_(out), fields_(std::move(fields)) {}

void CsvRows::cell(std::string_view text, bool first) {
  if (!first) {
    out_ << ',';
  }
  out_ << csv_field(text);
}

void CsvRows::header() {
  cell("row", true);
  for (const char* name : {"time", "device", "data_id", "length"}) {
    cell(name);
  }
  for (const Field* f : fields_) {
    cell(f->name);
  }
  out_ << "\r\n";
}

void CsvRows::row(int64_t row, std::string_view time, uint32_t device, int32_t data_id,
                  const std::vector<uint8_t>& record) {
  cell(std::to_string(row), true);
  cell(time);
  cell(std::to_string(device));
  cell(std::to_string(data_id));
  cell(std::to_string(record.size()));
  const bool whole = record.size() == kRecordSize;
  for (const Field* f : fields_) {
    cell(whole ? field_text(*f, record.data()) : std::string());
  }
  out_ << "\r\n";
}

}  // namespace znehost
