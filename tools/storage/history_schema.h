// The history database's schema and how a connection to it is opened: for writing (created when
// new, checked, WAL mode, in a way that any number of hosts may start on one new file at once) or
// for reading. Shared by HistoryWriter and HistoryDb; the rest of the host never sees sqlite3.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace znehost {
namespace history_schema {

constexpr int kVersion = 3;  // PRAGMA user_version of the current schema

// A connection, closed when it goes out of scope.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(Connection&& other) noexcept : db_(other.release()) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  sqlite3* release() {
    sqlite3* db = db_;
    db_ = nullptr;
    return db;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalized when it goes out of scope. ok() is false when preparing failed;
// sqlite3_errmsg() of the connection then says why.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// True for the result codes that mean another connection holds a lock: worth waiting for.
bool is_busy(int rc);

// The connection's last error message, or "out of memory" without a connection.
std::string message(sqlite3* db);

// A duration as a person reads it: "10 s", "1.5 s", "300 ms".
std::string duration_text(std::chrono::milliseconds d);

struct WriteOpen {
  std::string path;
  bool synchronous_full = true;             // PRAGMA synchronous FULL, else NORMAL
  std::chrono::milliseconds within{10000};  // how long a locked database is waited for
  std::function<bool()> stop_requested;     // checked between attempts; may be empty
  // While a file of schema 1 is converted: called before and after each of its transactions
  // with the rows converted so far and the file's rows; may be empty.
  std::function<void(int64_t done, int64_t total)> converting;
};

// Opens the database for writing and returns the connection in WAL mode with the requested
// synchronous setting. A missing or empty file gets the current schema; a file of schema 1 is
// converted to it in transactions of 100 ms or so (a stop request between two ends it, and the
// next open goes on where it stopped). Throws HostError
// (runtime) "history PATH: ..." when the file cannot be opened, is opened read-only, is not a
// history database of this schema (another program's, a newer version, the right version without
// the records table), or stays locked longer than `within`.
//
// The order is what makes concurrent starts safe: one write transaction (BEGIN IMMEDIATE, no
// statement open when it starts) reads the version, checks emptiness, creates the schema and
// checks the table; only after its COMMIT is the file switched to WAL, since SQLite cannot change
// the journal mode inside a transaction. The switch needs every other connection out of the file
// for a moment and may be refused at once to avoid a deadlock, so it is retried, like every step
// that meets a lock, until `within` passes. A file that is not ours is never switched: it is left
// as it was found.
Connection open_for_writing(const WriteOpen& how);

// Opens an existing history database read-only. Throws HostError (runtime) "history PATH: ..."
// when it is missing, not a database, empty, another program's, of a newer version, or without
// the records table.
// A file of schema version 1 is read as it is (its rows' times converted as they are read);
// `schema_version`, when given, receives the file's version.
Connection open_for_reading(const std::string& path, int* schema_version = nullptr);

}  // namespace history_schema
}  // namespace znehost
