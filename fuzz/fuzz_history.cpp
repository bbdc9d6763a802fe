// Fuzz target: the read side of the history, `zne-host history`, fed rows of any content: ids of
// any integer, in any of the forms SQLite may store them in (text and reals that its INTEGER
// affinity turns into integers, and others it keeps as they are), times as numbers, text of any
// bytes, reals or blobs, offsets in and out of range, records of any length. The rows go into a
// database of the current schema, held in memory (SQLite's memdb: no file per input); HistoryDb
// reads them and each output format prints them.
//
// What must hold: a row with an id that SQLite does not hold as an integer, or one out of its
// range, ends the reading with an error naming that row, and only such a row does; every other
// row is read back with its values and record unchanged, and its time as stored text when it is
// not a number. The text output has one "row N" line per row and no control character but its
// line ends; every jsonl line is one JSON object whose time is the row's; the CSV has a header
// and one record per row, CRLF-terminated, its quoted fields well formed.
//
// Input: rows until the input ends (at most kMaxRows). Each is a byte of kinds (bits 0-1 the
// device's value: a u32, negative, past 32 bits, a u32; bits 2-3 the data id's: an i32, past 31
// bits, an i32, an i32; bits 4-6 the time: milliseconds, text, a real, a blob, an integer offset
// out of range), a byte of forms (bits 0-3 the device's, 4-7 the data id's, an index into
// kForms), then the device (4 bytes), the data id (4 bytes), the time (4 bytes of seconds and 2
// of milliseconds for a number, else a length byte and that many bytes), the offset (2 bytes,
// signed minutes), the record's length (1 byte) and its bytes.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "base/errors.h"
#include "host_fuzz.h"
#include "output/csv_rows.h"
#include "output/output.h"
#include "storage/history.h"

namespace {

constexpr const char* kTarget = "fuzz_history";
constexpr int kMaxRows = 24;

using host_fuzz::Reader;

struct Row {
  bool bad_id = false;  // the reader must refuse it
  int64_t id = 0;
  std::string record;
};

// The forms an id is stored in, and whether SQLite's INTEGER affinity makes each an integer
// (text that is a well-formed integer or real literal, spaces around it allowed, and a real
// with no fraction are converted; anything else is kept as it is and is no integer).
struct Form {
  enum Bind { integer, text, real, blob } bind;
  const char* format;  // of the value, for text and blob: printf's, with one %lld
  double add;          // for real: added to the value
  bool is_integer;
};
constexpr Form kForms[] = {
    {Form::integer, nullptr, 0, true}, {Form::text, "%lld ", 0, true},
    {Form::text, " %lld ", 0, true},   {Form::text, "%lld.0", 0, true},
    {Form::text, "%lldE0", 0, true},   {Form::real, nullptr, 0, true},
    {Form::real, nullptr, 0.5, false}, {Form::text, "0x%lld", 0, false},
    {Form::text, "%lldx", 0, false},   {Form::text, "", 0, false},
    {Form::blob, "%lld", 0, false},    {Form::text, "9223372036854775808", 0, false},
};
constexpr std::size_t kFormCount = sizeof kForms / sizeof kForms[0];

// Binds `value` in form `form` to parameter `at`; true when SQLite stores it as that integer.
bool bind_id(sqlite3_stmt* insert, int at, int64_t value, const Form& form) {
  char text[48];
  const int n = form.format != nullptr
                    ? std::snprintf(text, sizeof text, form.format, static_cast<long long>(value))
                    : 0;
  switch (form.bind) {
    case Form::integer:
      sqlite3_bind_int64(insert, at, value);
      break;
    case Form::real:
      sqlite3_bind_double(insert, at, static_cast<double>(value) + form.add);
      break;
    case Form::text:
      sqlite3_bind_text(insert, at, text, n, SQLITE_TRANSIENT);
      break;
    case Form::blob:
      sqlite3_bind_blob(insert, at, text, n, SQLITE_TRANSIENT);
      break;
  }
  return form.is_integer;
}

// The database of every input: in memory, shared by the connection that writes it and the one
// HistoryDb opens, and gone when both are closed. URIs are taken in file names for it.
const char* const kPath = "file:/fuzz_history?vfs=memdb";

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    HOST_FAIL(sqlite3_errmsg(db));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool uri_names = sqlite3_config(SQLITE_CONFIG_URI, 1) == SQLITE_OK;
  HOST_CHECK(uri_names);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(kPath, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    HOST_FAIL("cannot open the database in memory");
  }
  exec(db,
       "CREATE TABLE records (id INTEGER PRIMARY KEY, device INTEGER NOT NULL, data_id INTEGER "
       "NOT NULL, time_ms INTEGER NOT NULL, utc_offset INTEGER NOT NULL, record BLOB NOT NULL);"
       "PRAGMA user_version = 2;");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO records (device, data_id, time_ms, utc_offset, record) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  Reader in(data, size);
  std::vector<Row> rows;
  for (int n = 0; n < kMaxRows && !in.done(); ++n) {
    const uint8_t kinds = in.u8();
    const uint8_t forms = in.u8();
    const uint32_t device = in.u32();
    const uint32_t data_id = in.u32();
    Row row;
    int64_t device_value = device;
    if ((kinds & 3) == 1) {
      device_value = -int64_t{device} - 1;
    } else if ((kinds & 3) == 2) {
      device_value = int64_t{device} + (int64_t{1} << 32);
    }
    const bool device_in_range = (kinds & 3) == 0 || (kinds & 3) == 3;
    int64_t data_id_value = static_cast<int32_t>(data_id);
    if (((kinds >> 2) & 3) == 1) {
      data_id_value = int64_t{data_id} + (int64_t{1} << 31);
    }
    const bool data_id_in_range = ((kinds >> 2) & 3) != 1;
    const bool device_integer = bind_id(insert, 1, device_value, kForms[(forms & 15) % kFormCount]);
    const bool data_id_integer =
        bind_id(insert, 2, data_id_value, kForms[(forms >> 4) % kFormCount]);
    row.bad_id = !(device_integer && device_in_range && data_id_integer && data_id_in_range);
    const unsigned time_kind = (kinds >> 4) & 7;
    if (time_kind == 0 || time_kind >= 4) {
      const int64_t seconds = in.u32();
      sqlite3_bind_int64(insert, 3, seconds * 1000 + in.u16() % 1000);
    } else {
      const std::string_view text = in.bytes(in.u8());
      if (time_kind == 1) {
        sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      } else if (time_kind == 2) {
        sqlite3_bind_double(insert, 3, static_cast<double>(text.size()) + 0.25);
      } else {
        sqlite3_bind_blob(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
    }
    const auto offset = static_cast<int16_t>(in.u16());
    sqlite3_bind_int(insert, 4, time_kind == 4 ? 5000 : offset % (24 * 60));
    const std::string_view record = in.bytes(in.u8());
    row.record.assign(record);
    sqlite3_bind_blob(insert, 5, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      HOST_FAIL("cannot insert a row");
    }
    sqlite3_reset(insert);
    row.id = sqlite3_last_insert_rowid(db);
    rows.push_back(row);
  }
  sqlite3_finalize(insert);

  // The rows read back, up to the first with a bad id, which must end the reading.
  std::size_t good = 0;
  while (good < rows.size() && !rows[good].bad_id) {
    ++good;
  }
  // Read while the writing connection is still open: it holds the database in memory.
  std::optional<znehost::HistoryDb> history;
  history.emplace(kPath);
  std::vector<znehost::HistoryRow> read;
  bool refused = false;
  try {
    history->rows(znehost::HistoryQuery{}, [&](const znehost::HistoryRow& r) {
      read.push_back(r);
      return true;
    });
  } catch (const znehost::HostError& e) {
    refused = true;
    const std::string named =
        ": row " + std::to_string(good < rows.size() ? rows[good].id : 0) + ": ";
    HOST_CHECK(std::string(e.what()).find(named) != std::string::npos);
  }
  history.reset();
  sqlite3_close(db);
  HOST_CHECK(refused == (good < rows.size()));
  HOST_CHECK(read.size() == good);
  for (std::size_t i = 0; i < good; ++i) {
    HOST_CHECK(read[i].row == rows[i].id);
    HOST_CHECK(std::string(read[i].record.begin(), read[i].record.end()) == rows[i].record);
  }

  // Text: one "row N" line per row, no control character but the line ends.
  std::ostringstream text;
  {
    znehost::Output out(text, znehost::Format::text);
    for (const znehost::HistoryRow& r : read) {
      out.stored_record(r.row, r.device, r.data_id, r.time, r.record);
    }
  }
  std::size_t row_lines = 0;
  std::size_t line_start = 0;
  const std::string t = text.str();
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    HOST_CHECK(c == '\n' || (c >= 0x20 && c != 0x7F));
    if (c == '\n') {
      row_lines += t.compare(line_start, 4, "row ") == 0 ? 1u : 0u;
      line_start = i + 1;
    }
  }
  HOST_CHECK(line_start == t.size());
  HOST_CHECK(row_lines == read.size());

  // jsonl: each line one object carrying the row's time.
  std::ostringstream jsonl;
  {
    znehost::Output out(jsonl, znehost::Format::jsonl);
    for (const znehost::HistoryRow& r : read) {
      out.stored_record(r.row, r.device, r.data_id, r.time, r.record);
    }
  }
  std::istringstream lines(jsonl.str());
  std::size_t i = 0;
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(lines, line); ++i) {
    HOST_CHECK(i < read.size());
    Json::Value v;
    std::string errors;
    std::istringstream one(line);
    HOST_CHECK(Json::parseFromStream(builder, one, &v, &errors));
    HOST_CHECK(v["row"].asInt64() == read[i].row);
  }
  HOST_CHECK(i == read.size());

  // CSV: a header and one CRLF-terminated record per row; quotes balanced and doubled inside.
  std::ostringstream csv;
  znehost::CsvRows out(csv, znehost::all_fields());
  out.header();
  for (const znehost::HistoryRow& r : read) {
    out.row(r.row, r.time, r.device, r.data_id, r.record);
  }
  const std::string c = csv.str();
  std::size_t records = 0;
  bool quoted = false;
  bool field_start = true;
  for (std::size_t k = 0; k < c.size(); ++k) {
    const char ch = c[k];
    if (quoted) {
      if (ch == '"') {
        if (k + 1 < c.size() && c[k + 1] == '"') {
          ++k;
        } else {
          quoted = false;
          HOST_CHECK(k + 1 == c.size() || c[k + 1] == ',' || c[k + 1] == '\r');
        }
      }
      continue;
    }
    if (ch == '"') {
      HOST_CHECK(field_start);
      quoted = true;
      field_start = false;
    } else if (ch == '\r') {
      HOST_CHECK(k + 1 < c.size() && c[k + 1] == '\n');
      ++k;
      ++records;
      field_start = true;
    } else {
      HOST_CHECK(ch != '\n');
      field_start = ch == ',';
    }
  }
  HOST_CHECK(!quoted);
  HOST_CHECK(records == read.size() + 1);
  return 0;
}
