// The history's summaries beside its raw rows: for every device, every numeric field of the record
// (in the record's own units, mapped or not) summed up over steps of 5 minutes and of 1 hour as
// minimum, mean (a sum and a count), maximum and last value; and the alarm states as changes.
//
// They are computed by the history writer's thread as records are stored, in the records' own
// transactions, not by scanning the raw table. The step of a device being filled is kept in
// memory and written when the step ends, and every little while for every step being filled,
// with `built_to`: the last raw row that every written summary includes (10 s in the host). At
// start (and after a transaction that failed) the rows after `built_to` are folded in again from
// the raw table; each summary knows the last raw row it holds, so a row is never counted twice, and
// a step rebuilt from raw rows is the same, byte for byte, as one built live.
//
// Steps start on multiples of the step in UTC (5-minute steps at :00, :05, ...; hours on the
// hour), so every time zone sees the same steps.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/model.h"
#include "storage/history_schema.h"

struct sqlite3;

namespace znehost {
namespace rollups {

// The steps, in seconds; a tier is an index into this.
inline constexpr std::array<int64_t, 2> kSteps = {300, 3600};
constexpr std::size_t kTiers = kSteps.size();

// Whether a field of the record is a number: every encoding but raw register bytes and the time.
constexpr bool is_numeric(const Field& f) {
  return f.encoding == Encoding::u32 || f.encoding == Encoding::pair ||
         f.encoding == Encoding::u16 || f.encoding == Encoding::low;
}
constexpr std::size_t numeric_count() {
  std::size_t n = 0;
  for (const Field& f : kFields) {
    n += is_numeric(f) ? 1u : 0u;
  }
  return n;
}
constexpr std::size_t kNumeric = numeric_count();
// The numeric fields, in the record's order: indices into kFields.
const std::array<std::size_t, kNumeric>& numeric_fields();
// Bytes a value of the field takes in a summary: 1, 2 or 4, as in the record.
constexpr std::size_t packed_width(const Field& f) {
  return f.encoding == Encoding::low ? 1 : f.encoding == Encoding::u16 ? 2 : 4;
}
// The top bit of a field's own width.
constexpr uint32_t high_bit(const Field& f) {
  return uint32_t{1} << (8 * packed_width(f) - 1);
}

// The start of the step of `step_s` seconds that holds `time_ms`, in seconds since the epoch.
constexpr int64_t step_start(int64_t time_ms, int64_t step_s) {
  const int64_t s = time_ms >= 0 ? time_ms / 1000 : (time_ms - 999) / 1000;
  const int64_t r = s % step_s;
  return s - (r < 0 ? r + step_s : r);
}

// One step of one device.
struct Summary {
  int64_t start = 0;    // seconds since the epoch, a multiple of the step
  int64_t count = 0;    // records in it
  int64_t last_id = 0;  // the last raw row in it
  std::array<uint32_t, kNumeric> min{};
  std::array<uint32_t, kNumeric> max{};
  std::array<uint32_t, kNumeric> last{};
  std::array<uint64_t, kNumeric> sum{};
  // For a field read as a signed number of its own width (int8, int16, int32 in the field map):
  // how many values had the top bit set (the negative ones), the least of those and the greatest
  // of the others, so that the signed minimum, maximum and sum can be told from the raw ones.
  std::array<uint32_t, kNumeric> high_count{};
  std::array<uint32_t, kNumeric> high_min{};
  std::array<uint32_t, kNumeric> low_max{};

  void add(const uint8_t* record, int64_t id);
  void add(const std::array<uint32_t, kNumeric>& values, int64_t id);
  double mean(std::size_t i) const {
    return count > 0 ? static_cast<double>(sum[i]) / static_cast<double>(count) : 0.0;
  }
};

// The numeric fields' values of a record, in numeric_fields() order.
void read_values(const uint8_t* record, std::array<uint32_t, kNumeric>& values);

// A summary's values as stored: the minima, the maxima and the last values packed in their
// record widths (178 bytes each), then the sums as variable-length integers (7 bits a byte), one
// format byte first; then, for the fields whose values in the step had the top bit set in some
// and not in others, only those, their index, high_count, high_min and low_max (what the other
// fields' would be follows from their minimum and maximum).
std::vector<uint8_t> pack(const Summary& s);
// The summary of `count` records in `data`; false when it is not a summary of this format.
bool unpack(const uint8_t* data, std::size_t len, int64_t count, Summary& s);

// Keeps the summaries and the alarm changes up to date as records are stored. Every call but
// the constructor runs inside a transaction the caller has open, and returns SQLITE_DONE or
// SQLite's code for what failed (the caller then rolls back and calls forget()).
class Builder {
 public:
  // Prepares its statements on `db` (a history of the current schema). Throws HostError naming
  // `path` when it cannot. The steps being filled are written every `flush_every`.
  Builder(sqlite3* db, const std::string& path, std::chrono::milliseconds flush_every);

  // A record stored as raw row `id`: folded into its device's steps. Records that are not the
  // model's are not summed.
  int add(uint32_t device, int32_t data_id, int64_t id, int64_t time_ms, int32_t utc_offset,
          const uint8_t* bytes, std::size_t len);
  // Writes every step being filled and sets built_to to `last_id`, the last raw row added.
  int flush(int64_t last_id);
  bool dirty() const { return dirty_; }
  bool flush_due() const { return dirty_ && std::chrono::steady_clock::now() >= flush_at_; }
  // Deletes the steps of tier `tier` that ended more than `keep` before `now_ms` (and, for the
  // last tier, the alarm changes as old), a device at a time.
  int prune(std::size_t tier, std::chrono::milliseconds keep, int64_t now_ms);
  // After a rollback: what is in memory is dropped, to be folded in again from the raw rows.
  void forget();
  // Inside a transaction: what is in memory is dropped and the rows after built_to folded in again.
  int refold();
  // The last raw row every written summary holds (0 for none).
  int64_t built_to();

  // The rows stored after built_to (all of a file just converted from schema 2) are folded in
  // by catch_up_step() before the records that come: start_catch_up() says whether there are
  // any, and how many rows are left to do.
  bool start_catch_up();
  int64_t catch_up_left() const { return catch_up_left_; }
  // One transaction of its own (none may be open) of about 100 ms: SQLITE_ROW while rows remain,
  // SQLITE_DONE once every stored row is in the summaries (each row stored meanwhile too, since
  // the writer folds none in while this goes on), or SQLite's code when it failed (rolled back:
  // the next step goes on from the last one that was committed).
  int catch_up_step();

 private:
  struct Device {
    std::array<Summary, kTiers> steps;
    std::array<bool, kTiers> open{};   // steps[t] is the step being filled
    std::array<bool, kTiers> dirty{};  // with records not written yet
    bool alarms_known = false;
    uint8_t alarms = 0;  // a bit per alarm signal of the model, in its order
    uint8_t alarms_seen = 0;
  };
  int write(std::size_t tier, uint32_t device, const Summary& s);
  int load(std::size_t tier, uint32_t device, int64_t start, Summary& s, bool& found);
  int alarms(Device& d, uint32_t device, int64_t id, int64_t time_ms, int32_t utc_offset,
             const uint8_t* bytes);

  sqlite3* db_;
  std::string path_;
  history_schema::Statement upsert_;
  history_schema::Statement select_;
  history_schema::Statement set_built_;
  history_schema::Statement get_built_;
  history_schema::Statement alarm_state_;
  history_schema::Statement alarm_insert_;
  history_schema::Statement next_device_;
  history_schema::Statement prune_;
  history_schema::Statement prune_alarms_;
  history_schema::Statement catch_rows_;
  int64_t caught_to_ = 0;
  int64_t catch_up_left_ = 0;
  std::unordered_map<uint32_t, Device> devices_;
  std::chrono::milliseconds flush_every_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point flush_at_{};
};

}  // namespace rollups
}  // namespace znehost
