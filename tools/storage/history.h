// Record history in SQLite, the read side: the rows `zne-host history` lists. The writing is
// HistoryWriter's (storage/history_writer.h); the schema and the opening are in
// storage/history_schema.h.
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

  // Opens the database at `path` read-only; it must already hold a history. Throws HostError
  // (runtime) naming the file and the reason: cannot open, not a database, not a history
  // database (or one without its table), or a newer schema version.
  explicit HistoryDb(const std::string& path);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // Stored rows in storage order, of one device or all; with `last`, only the last that many.
  std::vector<HistoryRow> rows(std::optional<uint32_t> device, std::optional<uint64_t> last) const;

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace znehost
