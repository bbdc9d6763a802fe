// Record history in SQLite, the read side: the rows `zne-host history` lists. The writing is
// HistoryWriter's (storage/history_writer.h); the schema and the opening are in
// storage/history_schema.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/rollups.h"

struct sqlite3;

namespace znehost {

struct HistoryRow {
  int64_t row = 0;
  uint32_t device = 0;
  int32_t data_id = 0;
  // When the host received it, as stored: ISO 8601 local time with milliseconds and the UTC
  // offset, 2026-12-18T19:52:42.123+01:00. A time that is not a number in the file is given as
  // its text, unchanged (the printers escape it).
  std::string time;
  std::vector<uint8_t> record;
};

// Which rows: of one device or all, received from `since_ms` (inclusive) to `until_ms`
// (exclusive), milliseconds since the epoch; with `last`, only the last that many of those.
struct HistoryQuery {
  std::optional<uint32_t> device;
  std::optional<int64_t> since_ms;
  std::optional<int64_t> until_ms;
  std::optional<uint64_t> last;
};

// One step of one device's summaries (storage/rollups.h).
struct StepRow {
  uint32_t device = 0;
  int64_t start = 0;  // seconds since the epoch, UTC, a multiple of the step
  rollups::Summary summary;
};

// A change of an alarm signal's state, with the raw row and the time it came with.
struct AlarmChangeRow {
  uint32_t device = 0;
  std::string signal;
  int64_t row = 0;
  int64_t time_ms = 0;
  int32_t utc_offset = 0;
  bool state = false;
};

// "2026-12-18T19:52:42.123+01:00" of a time in milliseconds since the epoch and an offset in
// minutes east of UTC.
std::string history_time_text(int64_t time_ms, int32_t utc_offset);

class HistoryDb {
 public:
  // Opens the database at `path` read-only; it must already hold a history (schema 1, read as it
  // is, or the current one). Throws HostError (runtime) naming the file and the reason: cannot
  // open, not a database, not a history database (or one without its table), or a newer schema
  // version.
  explicit HistoryDb(const std::string& path);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // Calls `each` with the chosen rows in storage order, one at a time, until it returns false.
  // `stop` (may be empty) is asked now and then, also inside a long query; when it returns true
  // the reading ends and rows() returns false. Throws HostError (runtime) when the rows cannot
  // be read, or a row holds an id outside its range ("row 12: device -5 is out of range").
  bool rows(const HistoryQuery& query, const std::function<bool(const HistoryRow&)>& each,
            const std::function<bool()>& stop = {}) const;

  // All the chosen rows at once (tests, small histories).
  std::vector<HistoryRow> rows(std::optional<uint32_t> device, std::optional<uint64_t> last) const;

  // The steps of `step_s` seconds (300 or 3600) that start within the query's times, of one
  // device or all, by start then device (`last`: the last that many). False when stopped.
  // Throws HostError (runtime) when the file has no summaries (schema 1 or 2: a run converts
  // it) or they cannot be read.
  bool steps(int64_t step_s, const HistoryQuery& query,
             const std::function<bool(const StepRow&)>& each,
             const std::function<bool()>& stop = {}) const;
  // The alarm changes within the query's times, in the order they came.
  bool alarm_changes(const HistoryQuery& query,
                     const std::function<bool(const AlarmChangeRow&)>& each,
                     const std::function<bool()>& stop = {}) const;
  // The time of the oldest raw row (nullopt for none).
  std::optional<int64_t> oldest_raw_ms() const;
  // Whether any step of `step_s` starts within the query's times.
  bool has_steps(int64_t step_s, const HistoryQuery& query) const;

  const std::string& path() const { return path_; }
  int schema_version() const { return version_; }

 private:
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  sqlite3* db_ = nullptr;
  int version_ = 0;
  bool converting_ = false;  // of version 1, its conversion begun: rows in two tables
};

}  // namespace znehost
