#include "storage/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "base/errors.h"

namespace znehost {

namespace {

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* kCreateSchema =
    "CREATE TABLE records ("
    "  id INTEGER PRIMARY KEY,"
    "  device INTEGER NOT NULL,"
    "  data_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "CREATE INDEX records_by_device ON records (device, id);"
    "PRAGMA user_version = 1;";

}  // namespace

void HistoryDb::fail(const std::string& what) const {
  throw runtime_error("history " + path_ + ": " + what + ": " +
                      (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
}

void HistoryDb::exec(const char* sql, const char* what) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(what);
  }
}

HistoryDb::HistoryDb(const std::string& path, bool create) : path_(path) {
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw runtime_error("history " + path + ": cannot open: " + reason);
  }
  try {
    // Another host, or a reader, may hold the database for a moment.
    sqlite3_busy_timeout(db_, 5000);

    // The version first: reading it is also what finds a file that is not a database.
    int version = 0;
    {
      Statement st(db_, "PRAGMA user_version");
      if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) {
        fail("cannot read the schema version");
      }
      version = sqlite3_column_int(st.get(), 0);
    }
    if (version > kSchemaVersion) {
      throw runtime_error("history " + path + ": schema version " + std::to_string(version) +
                          " is newer than this host's " + std::to_string(kSchemaVersion) +
                          "; use a newer zne-host");
    }

    if (create) {
      // The writer's settings. WAL mode stays with the file; synchronous is per connection.
      exec("PRAGMA journal_mode = WAL", "cannot switch to WAL mode");
      exec("PRAGMA synchronous = FULL", "cannot set synchronous mode");
    }

    if (version == 0) {
      // A fresh file, or one some other program made: take only an empty one.
      Statement st(db_, "SELECT count(*) FROM sqlite_master");
      if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) {
        fail("cannot read the schema");
      }
      if (sqlite3_column_int(st.get(), 0) != 0) {
        throw runtime_error("history " + path + ": not a zne-host history database");
      }
      if (!create) {
        throw runtime_error("history " + path + ": holds no history (empty database)");
      }
      exec("BEGIN IMMEDIATE", "cannot create the schema");
      if (sqlite3_exec(db_, kCreateSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string reason = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw runtime_error("history " + path + ": cannot create the schema: " + reason);
      }
      exec("COMMIT", "cannot create the schema");
    }
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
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
  exec("BEGIN IMMEDIATE", "cannot start a transaction");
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
