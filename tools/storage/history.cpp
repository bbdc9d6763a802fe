/*
 * Turns a history database into rows, summary steps and alarm changes, handed one at a time to a
 * caller's callback. The constructor opens the file and notes its schema version and whether a
 * conversion is under way; rows() and oldest_raw_ms() pick their SELECT from these, so old and new
 * layouts give the same columns. rows(), steps() and alarm_changes() share one pattern: build the
 * SQL from the filters given, bind the values, step, check each row and call the callback. They
 * return false only when the stop check ended the reading, true at the end or when the callback
 * had enough, and throw through fail() on errors.
 */
#include "storage/history.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <limits>

#include "base/errors.h"
#include "storage/history_schema.h"

namespace znehost {

using history_schema::Statement;

namespace {

// The columns every query reads, whatever the file's version: id, device, data_id, the time in
// milliseconds (NULL when the stored time is not one), the offset, the record, the time as
// stored. A file of version 1 has its local time text converted as the conversion to version 2
// would.
constexpr const char* kRows2 =
    "SELECT id, device, data_id, time_ms AS t, utc_offset AS o, record, time_ms AS raw"
    " FROM records";
// The stored text is local time. With 'utc' strftime converts it to UTC; without, it reads the
// same digits as if they were UTC, so the difference is the offset. For 12:00 in a zone one hour
// ahead, the two readings are 12:00 and 11:00, and 3600 s / 60 gives 60 minutes.
constexpr const char* kRows1 =
    "SELECT id, device, data_id, CAST(strftime('%s', time, 'utc') AS INTEGER) * 1000 AS t,"
    " (CAST(strftime('%s', time) AS INTEGER) - CAST(strftime('%s', time, 'utc') AS INTEGER)) / 60"
    " AS o, record, time AS raw FROM records";

// A file of version 1 whose conversion was stopped half way holds its first rows in the new table.
constexpr const char* kRows1Converting =
    "SELECT id, device, data_id, time_ms AS t, utc_offset AS o, record, time_ms AS raw"
    " FROM records_2 UNION ALL "
    "SELECT id, device, data_id, CAST(strftime('%s', time, 'utc') AS INTEGER) * 1000 AS t,"
    " (CAST(strftime('%s', time) AS INTEGER) - CAST(strftime('%s', time, 'utc') AS INTEGER)) / 60"
    " AS o, record, time AS raw FROM records";

// Applied outside the row queries because it filters on their alias t. An unbound parameter is
// NULL and switches its condition off. A row whose t is NULL passes only when no time bound is
// given, since comparing NULL is never true.
constexpr const char* kFilter =
    " WHERE (?1 IS NULL OR device = ?1) AND (?2 IS NULL OR t >= ?2) AND (?3 IS NULL OR t < ?3)";

// Binds a raw-row or alarm query's device (?1), range (?2, ?3) and count (?4); a filter not given
// stays NULL, and a count too large for SQLite is -1, no limit.
void bind_query(sqlite3_stmt* st, const HistoryQuery& query) {
  if (query.device) {
    sqlite3_bind_int64(st, 1, *query.device);
  }
  if (query.since_ms) {
    sqlite3_bind_int64(st, 2, *query.since_ms);
  }
  if (query.until_ms) {
    sqlite3_bind_int64(st, 3, *query.until_ms);
  }
  if (query.last) {
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<sqlite3_int64>::max());
    sqlite3_bind_int64(st, 4, *query.last <= max ? static_cast<sqlite3_int64>(*query.last) : -1);
  }
}

// SQLite's progress callback: a nonzero result interrupts the running statement, whose
// sqlite3_step then returns SQLITE_INTERRUPT. `arg` must point to a callable std::function that
// outlives the handler's registration.
int stop_check(void* arg) {
  const auto* stop = static_cast<const std::function<bool()>*>(arg);
  return (*stop)() ? 1 : 0;
}

}  // namespace

std::string history_time_text(int64_t time_ms, int32_t utc_offset) {
  // The offset is added first and the sum formatted with gmtime_r, so the result depends on the
  // stored offset and not on the time zone of the machine that reads the file.
  const int64_t local_ms = time_ms + int64_t{utc_offset} * 60000;
  // A remainder that is never negative, so that times before 1970 round down: -1 ms gives 999 here
  // and second -1 below, which is 23:59:59.999 of the day before.
  const int64_t ms = ((local_ms % 1000) + 1000) % 1000;
  const std::time_t seconds = static_cast<std::time_t>((local_ms - ms) / 1000);
  std::tm parts{};
  // Fails when the year does not fit a tm; the plain number of milliseconds is returned then.
  if (gmtime_r(&seconds, &parts) == nullptr) {
    return std::to_string(time_ms);
  }
  char text[64];
  // The sign is printed separately, so the division works on a positive value: -90 becomes
  // "-01:30".
  const int offset = utc_offset < 0 ? -utc_offset : utc_offset;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                parts.tm_sec, static_cast<int>(ms), utc_offset < 0 ? '-' : '+', (offset / 60) % 100,
                offset % 60);
  return text;
}

void HistoryDb::fail(const std::string& what) const {
  throw runtime_failure("history " + path_ + ": " + what);
}

HistoryDb::HistoryDb(const std::string& path) : path_(path) {
  // release() passes ownership of the connection to db_, which the destructor closes.
  db_ = history_schema::open_for_reading(path, &version_).release();
  if (version_ == 1) {
    // records_2 exists only while a conversion from version 1 is unfinished; the version number
    // stays 1 until its last transaction, so the table itself has to be looked for.
    Statement st(db_, "SELECT 1 FROM sqlite_master WHERE name = 'records_2' AND type = 'table'");
    converting_ = st.ok() && sqlite3_step(st.get()) == SQLITE_ROW;
  }
}

HistoryDb::~HistoryDb() {
  // sqlite3_close refuses to close while statements are open; each Statement in this class is
  // local to a method and finalized before that method returns.
  sqlite3_close(db_);
}

bool HistoryDb::rows(const HistoryQuery& query, const std::function<bool(const HistoryRow&)>& each,
                     const std::function<bool()>& stop) const {
  // Versions 2 and 3 have the same records table, so one query serves both.
  const std::string rows = version_ != 1 ? kRows2 : converting_ ? kRows1Converting : kRows1;
  // Newest first so that LIMIT keeps the last ones, then back into storage order.
  const std::string sql = query.last ? "SELECT * FROM (SELECT * FROM (" + rows + ")" + kFilter +
                                           " ORDER BY id DESC LIMIT ?4) ORDER BY id"
                                     : "SELECT * FROM (" + rows + ")" + kFilter + " ORDER BY id";
  Statement st(db_, sql.c_str());
  if (!st.ok()) {
    fail("cannot read the records: " + history_schema::message(db_));
  }
  bind_query(st.get(), query);
  // A long query (a sort for --last, a scan for --since) is interrupted as soon as a stop is
  // asked for: SQLite calls the check every few thousand steps.
  struct Handler {
    sqlite3* db;
    // The handler holds a pointer to the caller's `stop`, so it must be gone when rows() ends,
    // also when the callback or fail() throws. Otherwise a later query on this connection would
    // call through a dangling pointer.
    ~Handler() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } handler{db_};
  if (stop) {
    sqlite3_progress_handler(db_, 10000, stop_check, const_cast<std::function<bool()>*>(&stop));
  }

  sqlite3_stmt* s = st.get();
  HistoryRow r;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    r.row = sqlite3_column_int64(s, 0);
    const std::string name = "row " + std::to_string(r.row) + ": ";
    // Reads an integer column or throws, naming the row. The type is checked first because SQLite
    // stores text in an INTEGER column if it cannot convert it, and would hand it back as a number
    // such as 0.
    const auto integer = [&](int column, const char* what, int64_t min, int64_t max) {
      if (sqlite3_column_type(s, column) != SQLITE_INTEGER) {
        fail(name + what + " is not an integer");
      }
      const int64_t v = sqlite3_column_int64(s, column);
      if (v < min || v > max) {
        fail(name + what + " " + std::to_string(v) + " is out of range (" + std::to_string(min) +
             " to " + std::to_string(max) + ")");
      }
      return v;
    };
    r.device = static_cast<uint32_t>(integer(1, "device", 0, std::numeric_limits<uint32_t>::max()));
    r.data_id = static_cast<int32_t>(integer(2, "data_id", std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max()));
    // Only a numeric time with an offset of at most a day either way is formatted; anything else
    // falls back to the value as stored.
    if (sqlite3_column_type(s, 3) == SQLITE_INTEGER &&
        sqlite3_column_type(s, 4) == SQLITE_INTEGER && sqlite3_column_int64(s, 4) >= -24 * 60 &&
        sqlite3_column_int64(s, 4) <= 24 * 60) {
      r.time = history_time_text(sqlite3_column_int64(s, 3),
                                 static_cast<int32_t>(sqlite3_column_int64(s, 4)));
    } else {
      // The text is fetched before its length, since sqlite3_column_bytes then gives the size of
      // that text form. Using the length keeps embedded NULs.
      const unsigned char* raw = sqlite3_column_text(s, 6);
      r.time.assign(raw != nullptr ? reinterpret_cast<const char*>(raw) : "",
                    raw != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(s, 6)) : 0);
    }
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 5));
    const int size = sqlite3_column_bytes(s, 5);
    // SQLite gives a null pointer for an empty blob, which leaves the record empty. The bytes are
    // copied because the pointer is valid only until the next step.
    r.record.assign(blob, blob + (blob != nullptr && size > 0 ? size : 0));
    // The callback ending the reading counts as complete, hence true; false is kept for a stop.
    if (!each(r)) {
      return true;
    }
    if (stop && stop()) {
      return false;
    }
  }
  // The progress handler ended the query, which is a stop and not a read error.
  if (rc == SQLITE_INTERRUPT) {
    return false;
  }
  if (rc != SQLITE_DONE) {
    fail("cannot read the records: " + history_schema::message(db_));
  }
  return true;
}

std::vector<HistoryRow> HistoryDb::rows(std::optional<uint32_t> device,
                                        std::optional<uint64_t> last) const {
  HistoryQuery q;
  q.device = device;
  q.last = last;
  std::vector<HistoryRow> out;
  rows(q, [&](const HistoryRow& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

}  // namespace znehost

namespace znehost {

namespace {

// The WHERE clause of a summary query: only the filters given, so that the (step, device, start)
// key is used; values are bound, never written into the text.
std::string step_filter(const HistoryQuery& q) {
  // Each filter keeps its parameter number even when others are left out, so bind_step_filter can
  // bind by fixed index. The two must change together.
  std::string sql = " WHERE step = ?1";
  if (q.device) {
    sql += " AND device = ?2";
  }
  if (q.since_ms) {
    sql += " AND start >= ?3";
  }
  if (q.until_ms) {
    sql += " AND start < ?4";
  }
  return sql;
}

// Seconds, rounded up: a step is in the range when its start is.
int64_t seconds_up(int64_t ms) {
  // 1001 gives 2 and -1500 gives -1; for negative values the division's truncation toward zero
  // already rounds up.
  return ms >= 0 ? (ms + 999) / 1000 : -((-ms) / 1000);
}

void bind_step_filter(sqlite3_stmt* st, int64_t step_s, const HistoryQuery& q) {
  sqlite3_bind_int64(st, 1, step_s);
  if (q.device) {
    sqlite3_bind_int64(st, 2, *q.device);
  }
  if (q.since_ms) {
    // Rounding up is right for both bounds, as starts are whole seconds. With a bound of 300001
    // ms, bound as 301, the step starting at 300 is left out by `since_ms` and kept by `until_ms`.
    sqlite3_bind_int64(st, 3, seconds_up(*q.since_ms));
  }
  if (q.until_ms) {
    sqlite3_bind_int64(st, 4, seconds_up(*q.until_ms));
  }
}

}  // namespace

bool HistoryDb::has_steps(int64_t step_s, const HistoryQuery& query) const {
  // Answers false where steps() would throw, so it can be asked of a file of any version this
  // class opens.
  if (version_ < 3) {
    return false;
  }
  const std::string sql = "SELECT 1 FROM rollups" + step_filter(query) + " LIMIT 1";
  Statement st(db_, sql.c_str());
  if (!st.ok()) {
    fail("cannot read the summaries: " + history_schema::message(db_));
  }
  bind_step_filter(st.get(), step_s, query);
  return sqlite3_step(st.get()) == SQLITE_ROW;
}

std::optional<int64_t> HistoryDb::oldest_raw_ms() const {
  // Oldest means the lowest id, not the smallest time, so a host clock that was set back does not
  // change which row is chosen.
  const std::string sql = std::string("SELECT t FROM (") +
                          (version_ != 1 ? kRows2
                           : converting_ ? kRows1Converting
                                         : kRows1) +
                          ") ORDER BY id LIMIT 1";
  Statement st(db_, sql.c_str());
  if (st.ok() && sqlite3_step(st.get()) == SQLITE_ROW &&
      sqlite3_column_type(st.get(), 0) == SQLITE_INTEGER) {
    return sqlite3_column_int64(st.get(), 0);
  }
  return std::nullopt;
}

bool HistoryDb::steps(int64_t step_s, const HistoryQuery& query,
                      const std::function<bool(const StepRow&)>& each,
                      const std::function<bool()>& stop) const {
  if (version_ < 3) {
    fail("holds no summaries (schema version " + std::to_string(version_) +
         "; the first run that writes it builds them)");
  }
  const std::string rows =
      "SELECT device, start, count, last_id, data FROM rollups" + step_filter(query);
  // `last` counts device rows, not points in time. With devices 1 and 2 at starts 300 and 600, a
  // last of 3 picks 600/2, 600/1 and 300/2, then delivers them as 300/2, 600/1, 600/2.
  const std::string sql = query.last ? "SELECT * FROM (" + rows +
                                           " ORDER BY start DESC, device DESC LIMIT ?5)" +
                                           " ORDER BY start, device"
                                     : rows + " ORDER BY start, device";
  Statement st(db_, sql.c_str());
  if (!st.ok()) {
    fail("cannot read the summaries: " + history_schema::message(db_));
  }
  bind_step_filter(st.get(), step_s, query);
  if (query.last) {
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<sqlite3_int64>::max());
    // The count is ?5 here because step_filter uses ?1 to ?4; -1 means no limit.
    sqlite3_bind_int64(st.get(), 5,
                       *query.last <= max ? static_cast<sqlite3_int64>(*query.last) : -1);
  }
  sqlite3_stmt* s = st.get();
  StepRow r;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const int64_t device = sqlite3_column_int64(s, 0);
    r.device = static_cast<uint32_t>(device);
    r.start = sqlite3_column_int64(s, 1);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 4));
    const int size = sqlite3_column_bytes(s, 4);
    // The range is checked on the 64-bit value, as the cast above would silently wrap a bad device
    // number into a valid one.
    if (device < 0 || device > std::numeric_limits<uint32_t>::max() ||
        !rollups::unpack(blob, static_cast<std::size_t>(size > 0 ? size : 0),
                         sqlite3_column_int64(s, 2), r.summary)) {
      fail("summary of device " + std::to_string(device) + " at " + std::to_string(r.start) +
           " cannot be read");
    }
    // unpack() is given only the blob and the count; the start and the last raw row come from
    // their own columns.
    r.summary.start = r.start;
    r.summary.last_id = sqlite3_column_int64(s, 3);
    if (!each(r)) {
      return true;
    }
    // No progress handler is set here, so a stop is noticed only between rows.
    if (stop && stop()) {
      return false;
    }
  }
  if (rc != SQLITE_DONE) {
    fail("cannot read the summaries: " + history_schema::message(db_));
  }
  return true;
}

bool HistoryDb::alarm_changes(const HistoryQuery& query,
                              const std::function<bool(const AlarmChangeRow&)>& each,
                              const std::function<bool()>& stop) const {
  if (version_ < 3) {
    fail("holds no alarm changes (schema version " + std::to_string(version_) +
         "; the first run that writes it builds them)");
  }
  // "WHERE 1" lets each filter be appended with AND. The parameter numbers are those bind_query
  // uses.
  std::string sql =
      "SELECT device, signal, row, time_ms, utc_offset, state FROM alarm_changes WHERE 1";
  if (query.device) {
    sql += " AND device = ?1";
  }
  if (query.since_ms) {
    sql += " AND time_ms >= ?2";
  }
  if (query.until_ms) {
    sql += " AND time_ms < ?3";
  }
  // One raw row can change several signals, so the signal name breaks ties and makes the cut at
  // LIMIT definite.
  sql = query.last ? "SELECT * FROM (" + sql + " ORDER BY row DESC, signal DESC LIMIT ?4)" +
                         " ORDER BY row, signal"
                   : sql + " ORDER BY row, signal";
  Statement st(db_, sql.c_str());
  if (!st.ok()) {
    fail("cannot read the alarm changes: " + history_schema::message(db_));
  }
  bind_query(st.get(), query);
  sqlite3_stmt* s = st.get();
  AlarmChangeRow r;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const int64_t device = sqlite3_column_int64(s, 0);
    if (device < 0 || device > std::numeric_limits<uint32_t>::max()) {
      fail("alarm change of device " + std::to_string(device) + " is out of range");
    }
    r.device = static_cast<uint32_t>(device);
    const unsigned char* signal = sqlite3_column_text(s, 1);
    r.signal = signal != nullptr ? reinterpret_cast<const char*>(signal) : "";
    r.row = sqlite3_column_int64(s, 2);
    r.time_ms = sqlite3_column_int64(s, 3);
    const int64_t offset = sqlite3_column_int64(s, 4);
    // An offset of more than a day is replaced by 0, so the change is still delivered, with its
    // time as UTC.
    r.utc_offset = offset >= -24 * 60 && offset <= 24 * 60 ? static_cast<int32_t>(offset) : 0;
    r.state = sqlite3_column_int64(s, 5) != 0;
    if (!each(r)) {
      return true;
    }
    if (stop && stop()) {
      return false;
    }
  }
  if (rc != SQLITE_DONE) {
    fail("cannot read the alarm changes: " + history_schema::message(db_));
  }
  return true;
}

}  // namespace znehost
