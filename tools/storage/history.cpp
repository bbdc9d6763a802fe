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

HistoryDb::HistoryDb(const std::string& path, bool create) : path_(path) {
  history_schema::Connection db;
  if (create) {
    history_schema::WriteOpen how;
    how.path = path;
    db = history_schema::open_for_writing(how);
    // append() waits on the calling thread, as it always has.
    sqlite3_busy_timeout(db.get(), 5000);
  } else {
    db = history_schema::open_for_reading(path);
  }
  db_ = db.release();
}

HistoryDb::~HistoryDb() {
  sqlite3_close(db_);
}

int64_t HistoryDb::append(uint32_t device, int data_id, const std::string& time,
                          const uint8_t* data, std::size_t len) {
  if (len > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw runtime_error("history " + path_ + ": record of " + std::to_string(len) +
                        " bytes is too large");
  }
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("cannot start a transaction");
  }
  Statement st(db_, "INSERT INTO records (device, data_id, time, record) VALUES (?1, ?2, ?3, ?4)");
  const bool done =
      st.ok() && sqlite3_bind_int64(st.get(), 1, device) == SQLITE_OK &&
      sqlite3_bind_int(st.get(), 2, data_id) == SQLITE_OK &&
      sqlite3_bind_text(st.get(), 3, time.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_blob(st.get(), 4, data, static_cast<int>(len), SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(st.get()) == SQLITE_DONE;
  if (!done) {
    const std::string reason = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw runtime_error("history " + path_ + ": cannot store a record: " + reason);
  }
  const int64_t row = sqlite3_last_insert_rowid(db_);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string reason = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw runtime_error("history " + path_ + ": cannot commit a record: " + reason);
  }
  return row;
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
