#include "storage/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "base/errors.h"
#include "storage/history_schema.h"

namespace znehost {

using history_schema::Statement;

void HistoryDb::fail(const std::string& what) const {
  throw runtime_error("history " + path_ + ": " + what + ": " + history_schema::message(db_));
}

HistoryDb::HistoryDb(const std::string& path) : path_(path) {
  db_ = history_schema::open_for_reading(path).release();
}

HistoryDb::~HistoryDb() {
  sqlite3_close(db_);
}

std::vector<HistoryRow> HistoryDb::rows(std::optional<uint32_t> device,
                                        std::optional<uint64_t> last) const {
  // Newest first so that LIMIT keeps the last ones; reversed below into storage order.
  Statement st(db_,
               "SELECT id, device, data_id, time, record FROM records"
               " WHERE ?1 IS NULL OR device = ?1 ORDER BY id DESC LIMIT ?2");
  if (!st.ok()) {
    fail("cannot read the records");
  }
  if (device) {
    sqlite3_bind_int64(st.get(), 1, *device);
  } else {
    sqlite3_bind_null(st.get(), 1);
  }
  const uint64_t limit = last.value_or(0);
  const bool limited =
      last.has_value() && limit <= static_cast<uint64_t>(std::numeric_limits<sqlite3_int64>::max());
  sqlite3_bind_int64(st.get(), 2, limited ? static_cast<sqlite3_int64>(limit) : -1);

  std::vector<HistoryRow> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    HistoryRow r;
    r.row = sqlite3_column_int64(st.get(), 0);
    r.device = static_cast<uint32_t>(sqlite3_column_int64(st.get(), 1));
    r.data_id = sqlite3_column_int(st.get(), 2);
    const unsigned char* time = sqlite3_column_text(st.get(), 3);
    r.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 4));
    const int size = sqlite3_column_bytes(st.get(), 4);
    if (blob != nullptr && size > 0) {
      r.record.assign(blob, blob + size);
    }
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) {
    fail("cannot read the records");
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace znehost
