#include "storage/history_schema.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/errors.h"

namespace znehost {
namespace history_schema {

namespace {

using Clock = std::chrono::steady_clock;

// How long one attempt lets SQLite wait for a lock itself; between attempts the caller's
// deadline and stop request are checked.
constexpr int kBusyStepMs = 50;
constexpr std::chrono::milliseconds kLongestPause{100};

constexpr const char* kCreateSchema =
    "CREATE TABLE records ("
    "  id INTEGER PRIMARY KEY,"
    "  device INTEGER NOT NULL,"
    "  data_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL,"
    "  record BLOB NOT NULL);"
    "CREATE INDEX records_by_device ON records (device, id);"
    "PRAGMA user_version = 1;";

// Prepared only to see that the table has the columns the host reads and writes.
constexpr const char* kCheckTable = "SELECT id, device, data_id, time, record FROM records LIMIT 0";

HostError failure(const std::string& path, const std::string& what) {
  return runtime_error("history " + path + ": " + what);
}

// The outcome of one step: SQLITE_OK, or a busy code with SQLite's message. Every other
// failure is thrown where it happens.
struct Attempt {
  int rc = SQLITE_OK;
  std::string message;
};

Attempt busy(sqlite3* db, int rc) {
  return {rc, message(db)};
}

// Rolls back the open transaction unless dismissed.
class RollbackGuard {
 public:
  explicit RollbackGuard(sqlite3* db) : db_(db) {}
  ~RollbackGuard() {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;
  void dismiss() { db_ = nullptr; }

 private:
  sqlite3* db_;
};

// The single integer a query returns, into `value`.
int query_int(sqlite3* db, const char* sql, int& value) {
  Statement st(db, sql);
  if (!st.ok()) {
    return sqlite3_errcode(db);
  }
  const int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW) {
    return rc;
  }
  value = sqlite3_column_int(st.get(), 0);
  return SQLITE_OK;
}

// Throws for a schema that is not this host's; returns normally when the file holds the current
// schema with its table, or is an empty database (`empty` set).
void check_schema(sqlite3* db, const std::string& path, int version, bool& empty) {
  empty = false;
  if (version > kVersion) {
    throw failure(path, "schema version " + std::to_string(version) +
                            " is newer than this host's " + std::to_string(kVersion) +
                            "; use a newer zne-host");
  }
  if (version == 0) {
    int objects = 0;
    if (query_int(db, "SELECT count(*) FROM sqlite_master", objects) != SQLITE_OK) {
      throw failure(path, "cannot read the schema: " + message(db));
    }
    if (objects != 0) {
      throw failure(path, "not a zne-host history database");
    }
    empty = true;
    return;
  }
  if (version != kVersion) {
    throw failure(
        path, "not a zne-host history database (schema version " + std::to_string(version) + ")");
  }
  const Statement table(db, kCheckTable);
  if (!table.ok()) {
    throw failure(path, "not a zne-host history database: " + message(db));
  }
}

// The opening transaction: version, emptiness, schema, all under one write lock, so that of
// several hosts starting on a new file exactly one creates the schema and the others see it.
Attempt create_or_check(sqlite3* db, const std::string& path) {
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (is_busy(rc)) {
    return busy(db, rc);
  }
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot start a transaction: " + message(db));
  }
  RollbackGuard guard(db);
  int version = 0;
  rc = query_int(db, "PRAGMA user_version", version);
  if (is_busy(rc)) {
    return busy(db, rc);
  }
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot read the schema version: " + message(db));
  }
  bool empty = false;
  check_schema(db, path, version, empty);
  if (empty) {
    rc = sqlite3_exec(db, kCreateSchema, nullptr, nullptr, nullptr);
    if (is_busy(rc)) {
      return busy(db, rc);
    }
    if (rc != SQLITE_OK) {
      throw failure(path, "cannot create the schema: " + message(db));
    }
  }
  rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (is_busy(rc)) {
    return busy(db, rc);
  }
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot create the schema: " + message(db));
  }
  guard.dismiss();
  return {};
}

// The switch to WAL mode, outside any transaction. Once the file is in WAL mode this is a no-op.
Attempt switch_to_wal(sqlite3* db, const std::string& path) {
  std::string mode;
  int rc = SQLITE_OK;
  {
    Statement st(db, "PRAGMA journal_mode = WAL");
    rc = st.ok() ? sqlite3_step(st.get()) : sqlite3_errcode(db);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st.get(), 0);
      mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      rc = SQLITE_OK;
    }
    if (is_busy(rc)) {
      return busy(db, rc);
    }
  }
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot switch to WAL mode: " + message(db));
  }
  if (mode != "wal") {
    throw failure(path, "cannot switch to WAL mode: the journal mode stays '" + mode + "'");
  }
  return {};
}

// Runs `step` until it is not stopped by a lock, pausing between attempts with a growing pause.
template <typename Step>
void retry_while_locked(const WriteOpen& how, Clock::time_point deadline, const char* what,
                        Step&& step) {
  std::chrono::milliseconds pause{2};
  while (true) {
    const Attempt a = step();
    if (a.rc == SQLITE_OK) {
      return;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      throw failure(how.path, std::string(what) + ": database is locked for " +
                                  duration_text(how.within) + ": " + a.message);
    }
    if (how.stop_requested && how.stop_requested()) {
      throw failure(how.path, std::string(what) + ": stopped while the database was locked");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(
        pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    pause = std::min(pause * 2, kLongestPause);
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// SQLite opens a directory and only fails when it reads it, with a message that does not say so.
void refuse_directory(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw failure(path, "cannot open: is a directory");
  }
}

// A file name as an SQLite URI path: only what a URI gives a meaning to is escaped.
std::string uri_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// Opens `path` read-only; `immutable` tells SQLite that nothing changes the file while it is
// open, so that it reads no lock and no WAL index.
Connection open_read_only(const std::string& path, bool immutable) {
  refuse_directory(path);
  sqlite3* raw = nullptr;
  const std::string name = immutable ? "file:" + uri_path(path) + "?immutable=1" : path;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (immutable ? SQLITE_OPEN_URI : 0);
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot open: " + message(raw));
  }
  // A writer's checkpoint, or a rollback-journal writer, may hold the file for a moment.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

}  // namespace

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.release();
  }
  return *this;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

bool is_busy(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string message(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

std::string duration_text(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) {
    return std::to_string(ms) + " ms";
  }
  if (ms % 1000 == 0) {
    return std::to_string(ms / 1000) + " s";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

Connection open_for_writing(const WriteOpen& how) {
  const std::string& path = how.path;
  refuse_directory(path);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot open: " + message(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  // SQLite falls back to read-only without an error when it may not write the file; a history
  // that cannot be written must not start.
  if (sqlite3_db_readonly(raw, "main") != 0) {
    throw failure(path,
                  "opened read-only (the file or its file system is not writable); "
                  "read-write access is required");
  }
  sqlite3_busy_timeout(raw, kBusyStepMs);

  const auto deadline = Clock::now() + how.within;
  retry_while_locked(how, deadline, "cannot check the schema",
                     [&] { return create_or_check(raw, path); });
  retry_while_locked(how, deadline, "cannot switch to WAL mode",
                     [&] { return switch_to_wal(raw, path); });
  const char* sync =
      how.synchronous_full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (sqlite3_exec(raw, sync, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure(path, "cannot set synchronous mode: " + message(raw));
  }
  return db;
}

Connection open_for_reading(const std::string& path) {
  Connection db = open_read_only(path, false);
  int version = 0;
  int rc = query_int(db.get(), "PRAGMA user_version", version);
  if ((rc & 0xFF) == SQLITE_CANTOPEN && !exists(path + "-wal")) {
    // A WAL database needs its -shm file, which cannot be made where nothing may be written (a
    // read-only mount, a copy on read-only media). With no WAL file there is nothing but the
    // database to read, and nobody writing it: it is read as it is.
    db = open_read_only(path, true);
    rc = query_int(db.get(), "PRAGMA user_version", version);
  }
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot read the schema version: " + message(db.get()));
  }
  bool empty = false;
  check_schema(db.get(), path, version, empty);
  if (empty) {
    throw failure(path, "holds no history (empty database)");
  }
  return db;
}

}  // namespace history_schema
}  // namespace znehost
