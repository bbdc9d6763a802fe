#include "storage/history_schema.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>

#include "base/errors.h"
#include "regular_file.h"

namespace znehost {
namespace history_schema {

namespace {

using Clock = std::chrono::steady_clock;

// How long one attempt lets SQLite wait for a lock itself; between attempts the caller's
// deadline and stop request are checked.
constexpr int kBusyStepMs = 50;
constexpr std::chrono::milliseconds kLongestPause{100};

// The time a record was received is stored as milliseconds since the epoch (UTC) with the
// host's UTC offset then, in minutes: two integers take 8 bytes where the text took 20, and a
// reader shows the time as the host saw it. Pages of 8 KiB hold 33 rows of 240 bytes where 4 KiB
// held 16, wasting less at each page's end; incremental auto-vacuum lets pruning hand freed pages
// back to the file system. Both must be set before the first table is made. There is no index by
// device: it cost 12 bytes a row, and pruning, which deletes the oldest rows of every device at
// once, wrote one index page for nearly every row it deleted; `history --device` reads the table
// from its end instead, which finds the last rows of one device among a thousand at once.
constexpr const char* kCreateSchema =
    "CREATE TABLE records ("
    "  id INTEGER PRIMARY KEY,"
    "  device INTEGER NOT NULL,"
    "  data_id INTEGER NOT NULL,"
    "  time_ms INTEGER NOT NULL,"
    "  utc_offset INTEGER NOT NULL,"
    "  record BLOB NOT NULL);";

// Version 3 adds the summaries (storage/rollups.h) beside the raw rows: one row per step (300 or
// 3600 s), device and step start (s since the epoch), with its record count, the last raw row in
// it and the packed values (about 700 bytes); the alarm changes, one row per device, signal and
// raw row where its state changed; and how far the summaries are built. The summaries of the rows
// already there are built after the opening transaction (built_to starts at 0).
constexpr const char* kCreateRollups =
    "CREATE TABLE rollups ("
    "  step INTEGER NOT NULL,"
    "  device INTEGER NOT NULL,"
    "  start INTEGER NOT NULL,"
    "  count INTEGER NOT NULL,"
    "  last_id INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY (step, device, start)) WITHOUT ROWID;"
    "CREATE TABLE alarm_changes ("
    "  device INTEGER NOT NULL,"
    "  signal TEXT NOT NULL,"
    "  row INTEGER NOT NULL,"
    "  time_ms INTEGER NOT NULL,"
    "  utc_offset INTEGER NOT NULL,"
    "  state INTEGER NOT NULL,"
    "  PRIMARY KEY (device, signal, row)) WITHOUT ROWID;"
    "CREATE TABLE rollup_state (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "PRAGMA user_version = 3;";

constexpr const char* kNewFile = "PRAGMA page_size = 8192; PRAGMA auto_vacuum = INCREMENTAL;";

// Version 1 to 2: the rows move into a table of the new schema with their times converted from
// local text (as the host wrote it, to the second) to UTC milliseconds and the offset the local
// time zone had at that time (a time that is not a date becomes 0). The opening transaction only
// makes the new table; the rows then move in transactions of kConvertBudget each, oldest first,
// each copying a range of rows and deleting it from the old table, so that a stop between two
// leaves a file that is whole (every row in exactly one of the two tables, in id order across
// them) and the next start goes on where it stopped. The last one drops the old table, renames the
// new one and sets the version.
constexpr const char* kCreateRecords2 =
    "CREATE TABLE IF NOT EXISTS records_2 ("
    "  id INTEGER PRIMARY KEY,"
    "  device INTEGER NOT NULL,"
    "  data_id INTEGER NOT NULL,"
    "  time_ms INTEGER NOT NULL,"
    "  utc_offset INTEGER NOT NULL,"
    "  record BLOB NOT NULL);"
    // The old index by device only slows the deletes down: readers of a file half converted
    // read both tables.
    "DROP INDEX IF EXISTS records_by_device;";
constexpr const char* kConvertBound =
    "SELECT max(id) FROM (SELECT id FROM records ORDER BY id LIMIT ?1)";
constexpr const char* kConvertCopy =
    "INSERT INTO records_2 (id, device, data_id, time_ms, utc_offset, record)"
    "  SELECT id, device, data_id,"
    "    coalesce(CAST(strftime('%s', time, 'utc') AS INTEGER) * 1000, 0),"
    "    coalesce((CAST(strftime('%s', time) AS INTEGER)"
    "              - CAST(strftime('%s', time, 'utc') AS INTEGER)) / 60, 0),"
    "    record FROM records WHERE id <= ?1 ORDER BY id";
constexpr const char* kConvertDelete = "DELETE FROM records WHERE id <= ?1";
constexpr const char* kConvertFinish =
    "DROP TABLE records;"
    "ALTER TABLE records_2 RENAME TO records;";
// Rows moved by one statement, and the time one transaction moves them for at most.
constexpr int kConvertChunk = 2048;
constexpr std::chrono::milliseconds kConvertBudget{100};

struct Column {
  const char* name;
  const char* type;
};
constexpr Column kColumns1[] = {{"id", "INTEGER"},
                                {"device", "INTEGER"},
                                {"data_id", "INTEGER"},
                                {"time", "TEXT"},
                                {"record", "BLOB"}};
constexpr Column kColumns2[] = {{"id", "INTEGER"},         {"device", "INTEGER"},
                                {"data_id", "INTEGER"},    {"time_ms", "INTEGER"},
                                {"utc_offset", "INTEGER"}, {"record", "BLOB"}};

HostError failure(const std::string& path, const std::string& what) {
  return runtime_failure("history " + path + ": " + what);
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

// Throws unless `records` is a table (not a view, nothing else) with exactly the columns of
// schema `version`, in order, with their declared types: the host writes and reads nothing else.
void check_table(sqlite3* db, const std::string& path, int version) {
  const auto refuse = [&](const std::string& why) {
    throw failure(path, "not a zne-host history database: " + why);
  };
  {
    Statement st(db, "SELECT type FROM sqlite_master WHERE name = 'records'");
    if (!st.ok()) {
      throw failure(path, "cannot read the schema: " + message(db));
    }
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) {
      refuse("no such table: records");
    }
    if (rc != SQLITE_ROW) {
      throw failure(path, "cannot read the schema: " + message(db));
    }
    const unsigned char* type = sqlite3_column_text(st.get(), 0);
    const std::string kind = type != nullptr ? reinterpret_cast<const char*>(type) : "";
    if (kind != "table") {
      refuse("records is a " + kind + ", not a table");
    }
  }
  const Column* expected = version == 1 ? kColumns1 : kColumns2;
  const std::size_t count = version == 1 ? std::size(kColumns1) : std::size(kColumns2);
  Statement st(db, "SELECT name, upper(type) FROM pragma_table_info('records') ORDER BY cid");
  if (!st.ok()) {
    throw failure(path, "cannot read the schema: " + message(db));
  }
  std::size_t i = 0;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const auto text = [&](int c) {
      const unsigned char* t = sqlite3_column_text(st.get(), c);
      return std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    };
    const std::string name = text(0);
    const std::string type = text(1);
    if (i >= count) {
      refuse("unexpected column " + name + " in records");
    }
    if (name != expected[i].name || type != expected[i].type) {
      refuse("column " + std::to_string(i + 1) + " of records is '" + name + " " + type +
             "', expected '" + expected[i].name + " " + expected[i].type + "'");
    }
    ++i;
  }
  if (rc != SQLITE_DONE) {
    throw failure(path, "cannot read the schema: " + message(db));
  }
  if (i < count) {
    refuse(std::string("no column ") + expected[i].name + " in records");
  }
}

// Throws for a schema that is not this host's; returns normally when the file holds schema 1
// or the current one with its table, or is an empty database (`empty` set).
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
  if (version != kVersion && version != 1 && version != 2) {
    throw failure(
        path, "not a zne-host history database (schema version " + std::to_string(version) + ")");
  }
  check_table(db, path, version);
}

// The opening transaction: version, emptiness, schema, all under one write lock, so that of
// several hosts starting on a new file exactly one creates the schema and the others see it.
Attempt create_or_check(sqlite3* db, const std::string& path, bool& convert) {
  // A new file's page size and vacuum mode, asked for before the transaction (inside it the
  // file's header has been read and they no longer apply): they take effect when the first table
  // is made, and change nothing in a file that has one.
  int rc = sqlite3_exec(db, kNewFile, nullptr, nullptr, nullptr);
  if (is_busy(rc)) {
    return busy(db, rc);
  }
  if (rc != SQLITE_OK) {
    throw failure(path, "cannot set up the file: " + message(db));
  }
  rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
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
  convert = version == 1;
  const auto exec = [&](const char* sql, const char* what) {
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK && !is_busy(result)) {
      throw failure(path, std::string(what) + message(db));
    }
    return result;
  };
  if (empty) {
    rc = exec(kCreateSchema, "cannot create the schema: ");
    rc = rc == SQLITE_OK ? exec(kCreateRollups, "cannot create the schema: ") : rc;
  } else if (version == 1) {
    rc = exec(kCreateRecords2, "cannot convert schema version 1 to 2: ");
  } else if (version == 2) {
    rc = exec(kCreateRollups, "cannot convert schema version 2 to 3: ");
  }
  if (is_busy(rc)) {
    return busy(db, rc);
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

int64_t query_int64(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  return st.ok() && sqlite3_step(st.get()) == SQLITE_ROW ? sqlite3_column_int64(st.get(), 0) : 0;
}

// One transaction of the conversion from version 1: ranges of rows moved until kConvertBudget is
// spent, and the end of the conversion when none is left. `moved` counts the rows moved;
// `finished` is set once the file is of version 2.
Attempt convert_step(sqlite3* db, const std::string& path, int64_t& moved, bool& finished) {
  const auto fail = [&]() -> HostError {
    return failure(path, "cannot convert schema version 1 to 2: " + message(db));
  };
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (is_busy(rc)) {
    return busy(db, rc);
  }
  if (rc != SQLITE_OK) {
    throw fail();
  }
  RollbackGuard guard(db);
  Statement bound(db, kConvertBound);
  Statement copy(db, kConvertCopy);
  Statement remove(db, kConvertDelete);
  if (!bound.ok() || !copy.ok() || !remove.ok()) {
    throw fail();
  }
  const Clock::time_point end = Clock::now() + kConvertBudget;
  int64_t moved_here = 0;
  bool left = true;
  while (left && Clock::now() < end) {
    sqlite3_bind_int(bound.get(), 1, kConvertChunk);
    rc = sqlite3_step(bound.get());
    if (rc != SQLITE_ROW) {
      return is_busy(rc) ? busy(db, rc) : throw fail();
    }
    left = sqlite3_column_type(bound.get(), 0) != SQLITE_NULL;
    const int64_t last = sqlite3_column_int64(bound.get(), 0);
    sqlite3_reset(bound.get());
    if (!left) {
      break;
    }
    for (sqlite3_stmt* st : {copy.get(), remove.get()}) {
      sqlite3_bind_int64(st, 1, last);
      rc = sqlite3_step(st);
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) {
        return is_busy(rc) ? busy(db, rc) : throw fail();
      }
    }
    moved_here += sqlite3_changes(db);
  }
  if (!left) {
    rc = sqlite3_exec(db, kConvertFinish, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(db, kCreateRollups, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      return is_busy(rc) ? busy(db, rc) : throw fail();
    }
  }
  rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (is_busy(rc)) {
    return busy(db, rc);
  }
  if (rc != SQLITE_OK) {
    throw fail();
  }
  guard.dismiss();
  moved += moved_here;
  finished = !left;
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

// Moves the rows of a version 1 file into the current table, a transaction at a time (see
// kCreateRecords2), telling `how.converting` after each; a stop request between two ends it with
// the file whole, to be gone on with at the next start.
void convert_from_1(const WriteOpen& how, sqlite3* db) {
  int64_t done = query_int64(db, "SELECT count(*) FROM records_2");
  const int64_t total = done + query_int64(db, "SELECT count(*) FROM records");
  bool finished = false;
  while (!finished) {
    if (how.converting) {
      how.converting(done, total);
    }
    if (how.stop_requested && how.stop_requested()) {
      throw failure(how.path, "stopped while converting schema version 1 to 2, with " +
                                  std::to_string(done) + " of " + std::to_string(total) +
                                  " rows converted; the next start goes on from there");
    }
    // A lock held by another program is waited for, as at the opening, for `within` each time.
    retry_while_locked(how, Clock::now() + how.within, "cannot convert schema version 1 to 2",
                       [&] { return convert_step(db, how.path, done, finished); });
  }
  if (how.converting) {
    how.converting(total, total);
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// What is there and is not a regular file is refused before SQLite opens it. SQLite opens a
// directory and only fails when it reads it, with a message that does not say so; a FIFO's open
// for reading waits for a writer, for ever and deaf to signals; a device would be read as if it
// were a database. Anything but a directory is refused as every other file given to the host is:
// by its kind, as an input error.
void refuse_what_is_not_a_file(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) {
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    throw failure(path, "cannot open: is a directory");
  }
  throw usage_error("history " + path + ": " + jsonfile::not_regular_kind(info.st_mode) +
                    ", not a regular file");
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
  refuse_what_is_not_a_file(path);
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
  refuse_what_is_not_a_file(path);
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
  bool convert = false;
  retry_while_locked(how, deadline, "cannot check the schema",
                     [&] { return create_or_check(raw, path, convert); });
  retry_while_locked(how, deadline, "cannot switch to WAL mode",
                     [&] { return switch_to_wal(raw, path); });
  if (convert) {
    convert_from_1(how, raw);
  }
  const char* sync =
      how.synchronous_full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (sqlite3_exec(raw, sync, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure(path, "cannot set synchronous mode: " + message(raw));
  }
  // The writer appends at the table's end and prunes from its start: a 512 KiB page cache holds
  // both, where SQLite's default of 2 MB would only be more resident memory.
  if (sqlite3_exec(raw, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure(path, "cannot set the page cache's size: " + message(raw));
  }
  return db;
}

Connection open_for_reading(const std::string& path, int* schema_version) {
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
  if (schema_version != nullptr) {
    *schema_version = version;
  }
  return db;
}

}  // namespace history_schema
}  // namespace znehost
