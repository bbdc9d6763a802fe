/*
 * Folds stored records into one summary per device and time step (least, greatest, sum and last
 * value of each numeric field) and notes each change of an alarm's state. Rows pass through
 * Builder::add(), which keeps each device's current steps in memory, writes a step out when a row
 * of another step comes, and leaves the rest to flush(). flush() also moves the built_to mark,
 * above which refold() and catch_up_step() read the raw rows again. Since a summary holds the last
 * row id it took, a row read twice counts once, provided ids rise. Only catch_up_step() opens its
 * own transaction; the other writes join the caller's.
 */
#include "storage/rollups.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "base/errors.h"
#include "base/record.h"

namespace znehost {
namespace rollups {

using history_schema::Statement;

namespace {

using Clock = std::chrono::steady_clock;

// First byte of every packed summary. The layout also follows from the numeric entries of kFields
// and their widths, so a change there needs a new number too: otherwise unpack() would read old
// blobs with the wrong offsets.
constexpr uint8_t kFormat = 1;
// Looked at only between chunks, so a catch-up transaction can run past it by the time one chunk
// of kCatchUpChunk rows takes.
constexpr std::chrono::milliseconds kCatchUpBudget{100};
constexpr int kCatchUpChunk = 1024;

constexpr std::size_t packed_size() {
  std::size_t n = 0;
  for (const Field& f : kFields) {
    n += is_numeric(f) ? packed_width(f) : 0;
  }
  return n;
}
constexpr std::size_t kPackedValues = packed_size();

// Maps the dense index used by the arrays of a Summary to the field's place in kFields. With more
// numeric fields than kNumeric the write would leave the array, which stops the build as this is
// evaluated at compile time.
constexpr std::array<std::size_t, kNumeric> make_numeric() {
  std::array<std::size_t, kNumeric> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (is_numeric(kFields[i])) {
      out[n++] = i;
    }
  }
  return out;
}
constexpr std::array<std::size_t, kNumeric> kNumericFields = make_numeric();

constexpr std::array<uint32_t, kNumeric> make_high_bits() {
  std::array<uint32_t, kNumeric> out{};
  for (std::size_t i = 0; i < kNumeric; ++i) {
    out[i] = high_bit(kFields[kNumericFields[i]]);
  }
  return out;
}
constexpr std::array<uint32_t, kNumeric> kHighBits = make_high_bits();

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Moves `p` past the number read. False when the data ends inside a number or it goes on past ten
// bytes; `p` and `v` are then left part way.
bool get_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0;; shift += 7) {
    if (p == end || shift > 63) {
      return false;
    }
    const uint8_t b = *p++;
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) {
      return true;
    }
  }
}

static_assert(kTQ8240RAlarms.size() <= 8, "the alarm states are a byte's bits");

// Lowest byte first, whatever the host's byte order: 0x1234 in a width of 2 goes out as 34 12.
// Bytes above `width` are dropped, so the width must fit the field.
void put_value(std::vector<uint8_t>& out, uint32_t v, std::size_t width) {
  for (std::size_t b = 0; b < width; ++b) {
    out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
}

uint32_t get_value(const uint8_t* p, std::size_t width) {
  uint32_t v = 0;
  for (std::size_t b = 0; b < width; ++b) {
    v |= uint32_t{p[b]} << (8 * b);
  }
  return v;
}

// For statements that return no rows: SQLITE_DONE is success. The reset ends the statement so that
// it can be bound and run again; the code returned is the step's own.
int run(const Statement& st) {
  const int rc = sqlite3_step(st.get());
  sqlite3_reset(st.get());
  return rc;
}

}  // namespace

const std::array<std::size_t, kNumeric>& numeric_fields() {
  return kNumericFields;
}

void Summary::add(const uint8_t* record, int64_t id) {
  std::array<uint32_t, kNumeric> values;
  read_values(record, values);
  add(values, id);
}

// Beside the plain unsigned minimum and maximum, tracks the smallest value with the top bit and
// the largest without it, so that the extremes can also be told with that bit read as a sign.
void Summary::add(const std::array<uint32_t, kNumeric>& values, int64_t id) {
  if (count == 0) {
    min = values;
    max = values;
  } else {
    for (std::size_t i = 0; i < kNumeric; ++i) {
      min[i] = std::min(min[i], values[i]);
      max[i] = std::max(max[i], values[i]);
    }
  }
  // `count` still excludes this record here, so high_count == count means that no value without
  // the top bit came before. With a top bit of 0x8000, the values 5, 0xFFFE, 7 give low_max 5,
  // then high_min 0xFFFE and high_count 1, then low_max 7.
  for (std::size_t i = 0; i < kNumeric; ++i) {
    const uint32_t v = values[i];
    sum[i] += v;
    if (v >= kHighBits[i]) {
      high_min[i] = high_count[i] == 0 ? v : std::min(high_min[i], v);
      ++high_count[i];
    } else if (static_cast<int64_t>(high_count[i]) == count) {
      low_max[i] = v;  // the first value without the top bit
    } else {
      low_max[i] = std::max(low_max[i], v);
    }
  }
  last = values;
  ++count;
  last_id = id;
}

void read_values(const uint8_t* record, std::array<uint32_t, kNumeric>& values) {
  for (std::size_t i = 0; i < kNumeric; ++i) {
    values[i] = field_number(kFields[kNumericFields[i]], record);
  }
}

// Layout: the format byte, all minimums, maximums and last values at fixed widths, the sums as
// varints, then an entry for each field with values on both sides of its top bit. The count, start
// and last id are not in it; write() stores them in columns of their own.
std::vector<uint8_t> pack(const Summary& s) {
  std::vector<uint8_t> out;
  out.reserve(1 + 3 * kPackedValues + kNumeric * 3);
  out.push_back(kFormat);
  for (const auto* values : {&s.min, &s.max, &s.last}) {
    for (std::size_t i = 0; i < kNumeric; ++i) {
      put_value(out, (*values)[i], packed_width(kFields[kNumericFields[i]]));
    }
  }
  for (std::size_t i = 0; i < kNumeric; ++i) {
    put_varint(out, s.sum[i]);
  }
  for (std::size_t i = 0; i < kNumeric; ++i) {
    // A field wholly on one side is left out, as unpack() can rebuild its three numbers from the
    // count, minimum and maximum.
    if (s.high_count[i] > 0 && s.high_count[i] < s.count) {
      const std::size_t width = packed_width(kFields[kNumericFields[i]]);
      // The index takes one byte, so kNumeric may not exceed 256.
      out.push_back(static_cast<uint8_t>(i));
      put_varint(out, s.high_count[i]);
      put_value(out, s.high_min[i], width);
      put_value(out, s.low_max[i], width);
    }
  }
  return out;
}

// `count` must be the one stored beside the blob, since the unlisted fields' high_count is derived
// from it. The caller sets `start` and `last_id`. When this returns false `s` may be half filled,
// which is why load() reads into a summary of its own.
bool unpack(const uint8_t* data, std::size_t len, int64_t count, Summary& s) {
  // This length covers the format byte and the three fixed-width blocks, so the reads below need
  // no check until the varints begin.
  if (data == nullptr || len < 1 + 3 * kPackedValues || data[0] != kFormat) {
    return false;
  }
  s.count = count;
  const uint8_t* p = data + 1;
  const uint8_t* const end = data + len;
  for (auto* values : {&s.min, &s.max, &s.last}) {
    for (std::size_t i = 0; i < kNumeric; ++i) {
      const std::size_t width = packed_width(kFields[kNumericFields[i]]);
      (*values)[i] = get_value(p, width);
      p += width;
    }
  }
  for (std::size_t i = 0; i < kNumeric; ++i) {
    if (!get_varint(p, end, s.sum[i])) {
      return false;
    }
  }
  // The fields with values on both sides of their top bit are listed; each other field's values
  // are all on one side, which its minimum tells.
  s.high_count.fill(0);
  s.high_min.fill(0);
  s.low_max.fill(0);
  std::array<bool, kNumeric> listed{};
  while (p != end) {
    const std::size_t i = *p++;
    uint64_t n = 0;
    // The order matters: the index is checked before `listed` is read with it. A field listed
    // twice is refused.
    if (i >= kNumeric || listed[i] || !get_varint(p, end, n) || n > 0xFFFFFFFFu) {
      return false;
    }
    const std::size_t width = packed_width(kFields[kNumericFields[i]]);
    if (static_cast<std::size_t>(end - p) < 2 * width) {
      return false;
    }
    listed[i] = true;
    s.high_count[i] = static_cast<uint32_t>(n);
    s.high_min[i] = get_value(p, width);
    s.low_max[i] = get_value(p + width, width);
    p += 2 * width;
  }
  for (std::size_t i = 0; i < kNumeric; ++i) {
    if (!listed[i]) {
      // If even the minimum has the top bit, all values do, so high_count is the whole count and
      // high_min the minimum; otherwise none has it and low_max is the maximum.
      const bool high = s.min[i] >= kHighBits[i];
      s.high_count[i] = high ? static_cast<uint32_t>(s.count) : 0;
      s.high_min[i] = high ? s.min[i] : 0;
      s.low_max[i] = high ? 0 : s.max[i];
    }
  }
  return true;
}

Builder::Builder(sqlite3* db, const std::string& path, std::chrono::milliseconds flush_every)
    : db_(db), path_(path), flush_every_(flush_every) {
  const auto prepare = [&](Statement& st, const char* sql) {
    st = Statement(db, sql);
    if (!st.ok()) {
      throw runtime_failure("history " + path + ": cannot prepare '" + sql +
                            "': " + history_schema::message(db));
    }
  };
  prepare(upsert_,
          "INSERT OR REPLACE INTO rollups (step, device, start, count, last_id, data)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  prepare(
      select_,
      "SELECT count, last_id, data FROM rollups WHERE step = ?1 AND device = ?2 AND start = ?3");
  prepare(set_built_, "INSERT OR REPLACE INTO rollup_state (name, value) VALUES ('built_to', ?1)");
  prepare(get_built_, "SELECT value FROM rollup_state WHERE name = 'built_to'");
  prepare(alarm_state_,
          "SELECT state FROM alarm_changes WHERE device = ?1 AND signal = ?2 AND row < ?3"
          " ORDER BY row DESC LIMIT 1");
  prepare(alarm_insert_,
          "INSERT OR IGNORE INTO alarm_changes (device, signal, row, time_ms, utc_offset, state)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  prepare(next_device_,
          "SELECT device FROM rollups WHERE step = ?1 AND device > ?2 ORDER BY device LIMIT 1");
  prepare(prune_, "DELETE FROM rollups WHERE step = ?1 AND device = ?2 AND start < ?3");
  prepare(prune_alarms_, "DELETE FROM alarm_changes WHERE time_ms < ?1");
}

// Replaces the whole stored row and merges nothing, so `s` must already include what was stored
// for that step; add() sees to it by calling load() before the first value goes in.
int Builder::write(std::size_t tier, uint32_t device, const Summary& s) {
  const std::vector<uint8_t> data = pack(s);
  sqlite3_stmt* st = upsert_.get();
  sqlite3_bind_int64(st, 1, kSteps[tier]);
  sqlite3_bind_int64(st, 2, device);
  sqlite3_bind_int64(st, 3, s.start);
  sqlite3_bind_int64(st, 4, s.count);
  sqlite3_bind_int64(st, 5, s.last_id);
  // SQLite takes a copy, because the binding outlives both the reset in run() and `data`.
  sqlite3_bind_blob(st, 6, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  return run(upsert_);
}

// Returns SQLITE_DONE whether or not a summary was there; `found` tells which. Without one, `s` is
// empty with only its start set, ready for add().
int Builder::load(std::size_t tier, uint32_t device, int64_t start, Summary& s, bool& found) {
  sqlite3_stmt* st = select_.get();
  sqlite3_bind_int64(st, 1, kSteps[tier]);
  sqlite3_bind_int64(st, 2, device);
  sqlite3_bind_int64(st, 3, start);
  const int rc = sqlite3_step(st);
  s = Summary{};
  s.start = start;
  found = false;
  if (rc == SQLITE_ROW) {
    Summary read;
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
    const int size = sqlite3_column_bytes(st, 2);
    // A summary this version cannot read is made again from what comes.
    if (unpack(blob, static_cast<std::size_t>(std::max(size, 0)), sqlite3_column_int64(st, 0),
               read)) {
      read.start = start;
      read.last_id = sqlite3_column_int64(st, 1);
      s = read;
      found = true;
    }
  }
  // Not before this: the blob's pointer is valid only until the statement is reset.
  sqlite3_reset(st);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_DONE : rc;
}

// Stores a row for each alarm whose state differs from the one before, or that has no earlier
// state. A device's first record thus stores all its alarms, even those that are off; after that,
// off followed by off stores nothing and off followed by on stores one row.
int Builder::alarms(Device& d, uint32_t device, int64_t id, int64_t time_ms, int32_t utc_offset,
                    const uint8_t* bytes) {
  if (!d.alarms_known) {
    // The states before this row, as the changes stored so far say.
    d.alarms = 0;
    d.alarms_seen = 0;
    for (std::size_t a = 0; a < kTQ8240RAlarms.size(); ++a) {
      sqlite3_stmt* st = alarm_state_.get();
      sqlite3_bind_int64(st, 1, device);
      sqlite3_bind_text(st, 2, kTQ8240RAlarms[a].signal.data(),
                        static_cast<int>(kTQ8240RAlarms[a].signal.size()), SQLITE_STATIC);
      // Only changes before this row count, so folding in an old row again starts from the state
      // of that time and not from later ones.
      sqlite3_bind_int64(st, 3, id);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        d.alarms_seen |= static_cast<uint8_t>(1u << a);
        if (sqlite3_column_int(st, 0) != 0) {
          d.alarms |= static_cast<uint8_t>(1u << a);
        }
      }
      sqlite3_reset(st);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return rc;
      }
    }
    // Set only after every lookup worked, so a failed one makes the next call start over.
    d.alarms_known = true;
  }
  for (std::size_t a = 0; a < kTQ8240RAlarms.size(); ++a) {
    const uint8_t bit = static_cast<uint8_t>(1u << a);
    const bool on = bytes[kTQ8240RAlarms[a].offset] != 0;
    if ((d.alarms_seen & bit) != 0 && ((d.alarms & bit) != 0) == on) {
      continue;
    }
    sqlite3_stmt* st = alarm_insert_.get();
    sqlite3_bind_int64(st, 1, device);
    sqlite3_bind_text(st, 2, kTQ8240RAlarms[a].signal.data(),
                      static_cast<int>(kTQ8240RAlarms[a].signal.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, id);
    sqlite3_bind_int64(st, 4, time_ms);
    sqlite3_bind_int(st, 5, utc_offset);
    sqlite3_bind_int(st, 6, on ? 1 : 0);
    const int rc = run(alarm_insert_);
    if (rc != SQLITE_DONE) {
      return rc;
    }
    d.alarms_seen |= bit;
    d.alarms = static_cast<uint8_t>(on ? d.alarms | bit : d.alarms & ~bit);
  }
  return SQLITE_DONE;
}

// Records of another kind or length are passed over as success. Rows of a device must come with
// rising ids, as each step drops ids up to its last. Returns SQLITE_DONE or SQLite's error code;
// after an error the steps in memory may no longer match the file, and forget() lets them go.
int Builder::add(uint32_t device, int32_t data_id, int64_t id, int64_t time_ms, int32_t utc_offset,
                 const uint8_t* bytes, std::size_t len) {
  if (data_id != kTQ8240R.data_id || !kTQ8240R.is_record(len)) {
    return SQLITE_DONE;
  }
  Device& d = devices_[device];
  std::array<uint32_t, kNumeric> values;
  read_values(bytes, values);
  for (std::size_t t = 0; t < kTiers; ++t) {
    const int64_t start = step_start(time_ms, kSteps[t]);
    Summary& s = d.steps[t];
    // Any other start switches steps, an earlier one too: when the clock was set back, the earlier
    // step is loaded again and goes on from what was stored.
    if (!d.open[t] || s.start != start) {
      if (d.open[t] && d.dirty[t]) {
        const int rc = write(t, device, s);  // its step is over
        if (rc != SQLITE_DONE) {
          return rc;
        }
      }
      bool found = false;
      const int rc = load(t, device, start, s, found);
      if (rc != SQLITE_DONE) {
        return rc;
      }
      d.open[t] = true;
      d.dirty[t] = false;
    }
    // Checked for each tier by itself: if the short step was written up to row 500 and the long
    // one up to 480, row 490 goes into the long one only.
    if (id <= s.last_id) {
      continue;  // in it already (folded in again after a restart)
    }
    s.add(values, id);
    d.dirty[t] = true;
  }
  // The time runs from the first row after a flush, so later rows do not put the next flush off.
  if (!dirty_) {
    dirty_ = true;
    flush_at_ = Clock::now() + flush_every_;
  }
  return alarms(d, device, id, time_ms, utc_offset, bytes);
}

// Writes the changed steps first and then the mark that all rows up to `last_id` are in them. Both
// belong in one transaction: a mark stored without its summaries would make refold() pass over
// rows they lack.
int Builder::flush(int64_t last_id) {
  for (auto& [device, d] : devices_) {
    for (std::size_t t = 0; t < kTiers; ++t) {
      if (d.open[t] && d.dirty[t]) {
        const int rc = write(t, device, d.steps[t]);
        if (rc != SQLITE_DONE) {
          return rc;
        }
      }
    }
  }
  sqlite3_bind_int64(set_built_.get(), 1, last_id);
  const int rc = run(set_built_);
  if (rc != SQLITE_DONE) {
    return rc;
  }
  // Only once every write worked, so that a failed flush leaves all steps marked for the next. If
  // the transaction is rolled back afterwards these marks are wrong, and the caller has to call
  // forget().
  for (auto& [device, d] : devices_) {
    d.dirty.fill(false);
  }
  dirty_ = false;
  return SQLITE_DONE;
}

void Builder::forget() {
  devices_.clear();
  dirty_ = false;
}

// Rebuilds the steps in memory from the rows above the built_to mark, in one pass with no time
// limit. Steps that end on the way are written; the last ones stay in memory, and the mark does
// not move until flush().
int Builder::refold() {
  forget();
  Statement rows(db_,
                 "SELECT id, device, data_id, time_ms, utc_offset, record FROM records"
                 " WHERE id > ?1 ORDER BY id");
  if (!rows.ok()) {
    return sqlite3_errcode(db_);
  }
  sqlite3_bind_int64(rows.get(), 1, built_to());
  int rc = SQLITE_DONE;
  int step = SQLITE_DONE;
  while (rc == SQLITE_DONE && (step = sqlite3_step(rows.get())) == SQLITE_ROW) {
    sqlite3_stmt* st = rows.get();
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 5));
    const int size = sqlite3_column_bytes(st, 5);
    rc = add(static_cast<uint32_t>(sqlite3_column_int64(st, 1)), sqlite3_column_int(st, 2),
             sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 3), sqlite3_column_int(st, 4),
             blob, static_cast<std::size_t>(std::max(size, 0)));
  }
  // A failed read of the rows ends the loop just as their end does, so its code is passed on here.
  if (rc == SQLITE_DONE && step != SQLITE_DONE) {
    rc = step;
  }
  return rc;
}

// Without a mark this is 0, and folding starts at the first row.
int64_t Builder::built_to() {
  const int rc = sqlite3_step(get_built_.get());
  const int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(get_built_.get(), 0) : 0;
  sqlite3_reset(get_built_.get());
  return v;
}

int Builder::prune(std::size_t tier, std::chrono::milliseconds keep, int64_t now_ms) {
  // A step is deleted once all of it is older than `keep`: it ends by `limit`.
  const int64_t limit_ms = now_ms - keep.count();
  // Rounds down below zero too: -1 ms gives -1 s, where plain division would give 0.
  const int64_t limit = limit_ms >= 0 ? limit_ms / 1000 : (limit_ms - 999) / 1000;
  // With a limit of 1000 s and steps of 300 s this is 701: a step starting at 700 ends at 1000 and
  // is deleted, one starting at 701 is kept.
  const int64_t before = limit - kSteps[tier] + 1;  // the starts below this
  // Below every device number, so that device 0 is found as well. The loop goes on from the last
  // number seen, so deleting that device's rows does not disturb it.
  int64_t device = -1;
  while (true) {
    sqlite3_stmt* next = next_device_.get();
    sqlite3_bind_int64(next, 1, kSteps[tier]);
    sqlite3_bind_int64(next, 2, device);
    const int rc = sqlite3_step(next);
    const bool more = rc == SQLITE_ROW;
    if (more) {
      device = sqlite3_column_int64(next, 0);
    }
    sqlite3_reset(next);
    if (!more) {
      if (rc != SQLITE_DONE) {
        return rc;
      }
      break;
    }
    sqlite3_stmt* st = prune_.get();
    sqlite3_bind_int64(st, 1, kSteps[tier]);
    sqlite3_bind_int64(st, 2, device);
    sqlite3_bind_int64(st, 3, before);
    const int deleted = run(prune_);
    if (deleted != SQLITE_DONE) {
      return deleted;
    }
  }
  // Alarm changes go once, with the last tier and its `keep`. If an alarm's last change is
  // deleted, the next lookup in alarms() finds no state and stores the current one anew.
  if (tier + 1 == kTiers) {
    sqlite3_bind_int64(prune_alarms_.get(), 1, now_ms - keep.count());
    return run(prune_alarms_);
  }
  return SQLITE_DONE;
}

// To be called before catch_up_step(), which goes on from `caught_to_`. True when there are rows
// above the mark.
bool Builder::start_catch_up() {
  forget();
  caught_to_ = built_to();
  Statement last(db_, "SELECT max(id) FROM records");
  const int64_t top =
      last.ok() && sqlite3_step(last.get()) == SQLITE_ROW ? sqlite3_column_int64(last.get(), 0) : 0;
  // A difference of ids, so gaps left by deleted rows count too: it is an upper bound of the rows
  // left.
  catch_up_left_ = std::max<int64_t>(top - caught_to_, 0);
  return top > caught_to_;
}

// Returns SQLITE_ROW when more rows may follow, SQLITE_DONE when none were left, else the error,
// with nothing kept of this step.
int Builder::catch_up_step() {
  if (!catch_rows_.ok()) {
    catch_rows_ = Statement(db_,
                            "SELECT id, device, data_id, time_ms, utc_offset, record FROM records"
                            " WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!catch_rows_.ok()) {
      return sqlite3_errcode(db_);
    }
  }
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return rc;
  }
  const Clock::time_point end = Clock::now() + kCatchUpBudget;
  int64_t at = caught_to_;
  rc = SQLITE_DONE;
  bool any = true;
  bool found = false;
  // `any` stays true when the time runs out after a chunk with rows; only an empty chunk ends the
  // catch-up, so the last rows are followed by one more query.
  while (rc == SQLITE_DONE && any && Clock::now() < end) {
    any = false;
    sqlite3_stmt* st = catch_rows_.get();
    sqlite3_bind_int64(st, 1, at);
    sqlite3_bind_int(st, 2, kCatchUpChunk);
    int step = SQLITE_DONE;
    while (rc == SQLITE_DONE && (step = sqlite3_step(st)) == SQLITE_ROW) {
      any = true;
      found = true;
      at = sqlite3_column_int64(st, 0);
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 5));
      const int size = sqlite3_column_bytes(st, 5);
      rc = add(static_cast<uint32_t>(sqlite3_column_int64(st, 1)), sqlite3_column_int(st, 2), at,
               sqlite3_column_int64(st, 3), sqlite3_column_int(st, 4), blob,
               static_cast<std::size_t>(std::max(size, 0)));
    }
    if (rc == SQLITE_DONE && step != SQLITE_DONE && step != SQLITE_ROW) {
      rc = step;
    }
    sqlite3_reset(st);
  }
  // `at` also counts rows that add() passed over, so the mark moves beyond them and they are not
  // read again.
  if (rc == SQLITE_DONE && found) {
    rc = flush(at);
  }
  if (rc == SQLITE_DONE) {
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? SQLITE_DONE
                                                                             : sqlite3_errcode(db_);
  }
  // The steps in memory hold rows just rolled back, so they go too. `caught_to_` has not moved,
  // and the next call takes the same rows again.
  if (rc != SQLITE_DONE) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    forget();
    return rc;
  }
  catch_up_left_ = std::max<int64_t>(catch_up_left_ - (at - caught_to_), 0);
  caught_to_ = at;
  // What is done is written: with very many devices the steps in memory are let go.
  if (devices_.size() > 4096) {
    // add() loads a step back from the file when the device's next row comes.
    forget();
  }
  return any ? SQLITE_ROW : SQLITE_DONE;
}

}  // namespace rollups
}  // namespace znehost
