// Record history in SQLite: one row per stored record, each committed in its own transaction.
//
// The database runs in WAL mode with synchronous=FULL, so a record whose insert has returned is
// on disk and survives the host being killed at any moment; the schema is versioned with
// PRAGMA user_version and a database of a newer version is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace znehost {

struct HistoryRow {
  int64_t row = 0;
  uint32_t device = 0;
  int data_id = 0;
  std::string time;  // local time of storage, YYYY-MM-DDTHH:MM:SS
  std::vector<uint8_t> record;
};

class HistoryDb {
 public:
  static constexpr int kSchemaVersion = 1;

  // Opens the database at `path`. With `create` it is opened for writing: a missing or empty
  // file gets the current schema. Without, it must already hold a history. Throws HostError
  // (runtime) naming the file and the reason: cannot open, not a database, not a history database,
  // or a newer schema version.
  HistoryDb(const std::string& path, bool create);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // Stores one record in its own transaction and returns its row id once committed. Throws
  // HostError (runtime) when the write fails; nothing is then stored.
  int64_t append(uint32_t device, int data_id, const std::string& time, const uint8_t* data,
                 std::size_t len);

  // Stored rows in storage order, of one device or all; with `last`, only the last that many.
  std::vector<HistoryRow> rows(std::optional<uint32_t> device, std::optional<uint64_t> last) const;

  const std::string& path() const { return path_; }

 private:
  void exec(const char* sql, const char* what);
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace znehost
