// The history's summaries against a reference made the plain way from the raw rows the file
// holds: each step's count, minimum, sum, maximum and last value of every numeric field, for a
// step of one record, a gap, a restart and a kill -9 in the middle of a step, fields at their
// extremes; a step made again from the raw rows is the same byte for byte; the alarm changes;
// and each tier's retention.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/errors.h"
#include "base/model.h"
#include "storage/history_writer.h"
#include "storage/rollups.h"
#include "storage_support.h"
#include "support.h"

using host_testing::TempDir;
using storage_testing::Notified;
using storage_testing::OtherConnection;
using storage_testing::query;
using znehost::HistoryRecord;
using znehost::HistoryResult;
using znehost::HistoryWriter;
namespace rollups = znehost::rollups;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z

// A field's value read straight from the record's bytes by its encoding.
uint64_t value_of(const znehost::Field& f, const uint8_t* r) {
  const uint8_t* p = r + f.offset;
  switch (f.encoding) {
    case znehost::Encoding::low:
      return p[0];
    case znehost::Encoding::u16:
      return p[0] | (p[1] << 8);
    default:
      return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) |
             (uint64_t{p[3]} << 24);
  }
}

struct Step {
  int64_t count = 0;
  std::vector<uint64_t> min, max, sum, last;
  // For a signed reading: the values with the field's top bit set, the least of them, the
  // greatest of the others (0 for none).
  std::vector<uint64_t> high_count, high_min, low_max;
  bool operator==(const Step& o) const {
    return std::tie(count, min, max, sum, last, high_count, high_min, low_max) ==
           std::tie(o.count, o.min, o.max, o.sum, o.last, o.high_count, o.high_min, o.low_max);
  }
};

uint64_t top_bit(const znehost::Field& f) {
  return f.encoding == znehost::Encoding::low   ? 0x80u
         : f.encoding == znehost::Encoding::u16 ? 0x8000u
                                                : 0x80000000u;
}
using Steps = std::map<std::tuple<int64_t, int64_t, int64_t>, Step>;  // step, device, start

std::ostream& operator<<(std::ostream& os, const Step& s) {
  os << "count " << s.count << " min0 " << (s.min.empty() ? 0 : s.min[0]) << " sum0 "
     << (s.sum.empty() ? 0 : s.sum[0]);
  return os;
}

// The reference: every raw row in id order, grouped by step, device and step start.
Steps reference(const std::string& path) {
  Steps out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT device, time_ms, record FROM records ORDER BY id", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int64_t device = sqlite3_column_int64(st, 0);
    const int64_t t = sqlite3_column_int64(st, 1);
    const auto* r = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
    for (const int64_t step : {300, 3600}) {
      const int64_t seconds = t >= 0 ? t / 1000 : (t - 999) / 1000;
      const int64_t start = seconds - ((seconds % step) + step) % step;
      Step& s = out[{step, device, start}];
      std::size_t i = 0;
      for (const znehost::Field& f : znehost::kFields) {
        if (f.encoding == znehost::Encoding::wire || f.encoding == znehost::Encoding::time) {
          continue;
        }
        const uint64_t v = value_of(f, r);
        if (s.count == 0) {
          s.min.push_back(v);
          s.max.push_back(v);
          s.sum.push_back(v);
          s.last.push_back(v);
          s.high_count.push_back(0);
          s.high_min.push_back(0);
          s.low_max.push_back(0);
        } else {
          s.min[i] = std::min(s.min[i], v);
          s.max[i] = std::max(s.max[i], v);
          s.sum[i] += v;
          s.last[i] = v;
        }
        if (v >= top_bit(f)) {
          s.high_min[i] = s.high_count[i] == 0 ? v : std::min(s.high_min[i], v);
          ++s.high_count[i];
        } else {
          s.low_max[i] = std::max(s.low_max[i], v);
        }
        ++i;
      }
      ++s.count;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// What the file's summaries say, and their stored bytes.
Steps stored(
    const std::string& path,
    std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<uint8_t>>* bytes = nullptr) {
  Steps out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT step, device, start, count, data FROM rollups", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto key = std::make_tuple(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                                     sqlite3_column_int64(st, 2));
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 4));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 4));
    rollups::Summary s;
    EXPECT_TRUE(rollups::unpack(blob, size, sqlite3_column_int64(st, 3), s));
    Step& out_step = out[key];
    out_step.count = sqlite3_column_int64(st, 3);
    for (std::size_t i = 0; i < rollups::kNumeric; ++i) {
      out_step.min.push_back(s.min[i]);
      out_step.max.push_back(s.max[i]);
      out_step.sum.push_back(s.sum[i]);
      out_step.last.push_back(s.last[i]);
      out_step.high_count.push_back(s.high_count[i]);
      out_step.high_min.push_back(s.high_min[i]);
      out_step.low_max.push_back(s.low_max[i]);
    }
    if (bytes != nullptr) {
      (*bytes)[key] = std::vector<uint8_t>(blob, blob + size);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A record of the model for `device` at `time_ms`, its bytes from `seed`.
HistoryRecord record_at(uint32_t device, int64_t time_ms, uint64_t seed) {
  HistoryRecord r = storage_testing::make_record(seed, device, 225);
  r.time_ms = time_ms;
  r.utc_offset = 60;
  for (const znehost::AlarmSignal& a : znehost::kTQ8240RAlarms) {
    r.bytes[a.offset] = 0;
  }
  return r;
}

HistoryWriter::Options options_for(const std::string& path) {
  HistoryWriter::Options o;
  o.path = path;
  o.sync = znehost::HistorySync::normal;
  o.gather_within = std::chrono::milliseconds(1);
  return o;
}

// Stores `records` with a writer of its own, closed at the end.
void store(const std::string& path, const std::vector<HistoryRecord>& records,
           HistoryWriter::Options o) {
  o.path = path;
  Notified notified;
  HistoryWriter writer(o, notified.callback());
  std::vector<HistoryResult> results;
  for (const HistoryRecord& r : records) {
    ASSERT_TRUE(writer.submit(r));
    // One at a time, so that a batch never holds two steps' worth by chance alone.
    ASSERT_TRUE(notified.wait_for(writer, results, results.size() + 1));
  }
  writer.close(std::chrono::seconds(10));
  for (const HistoryResult& r : results) {
    EXPECT_GT(r.row, 0) << r.reason;
  }
}

struct Case {
  const char* name;
  // Runs of records; each run goes through a writer of its own (a restart between two), and a
  // run marked `killed` through one in a child process that is killed with SIGKILL once it has
  // stored them, before its steps are written.
  struct Run {
    std::vector<HistoryRecord> records;
    bool killed = false;
  };
  std::vector<Run> runs;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<HistoryRecord> every(uint32_t device, int64_t from_ms, int64_t step_ms, int n,
                                 uint64_t seed) {
  std::vector<HistoryRecord> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(record_at(device, from_ms + i * step_ms, seed + static_cast<uint64_t>(i)));
  }
  return out;
}

HistoryRecord extreme(uint32_t device, int64_t time_ms, uint8_t fill) {
  HistoryRecord r = record_at(device, time_ms, 1);
  std::fill(std::begin(r.bytes), std::end(r.bytes), fill);
  return r;
}

const Case kCases[] = {
    {"one_record", {{{record_at(7, kT0 + 299999, 5)}}}},
    {"a_gap_of_steps", {{every(7, kT0, 61000, 6, 10)}, {every(7, kT0 + 3 * 3600000, 1000, 3, 40)}}},
    {"restart_mid_step", {{every(7, kT0, 20000, 8, 1)}, {every(7, kT0 + 160000, 20000, 8, 100)}}},
    // The kill comes after a 5-minute step ended (and was written) and before the next was.
    {"kill_mid_step",
     {{every(7, kT0 + 200000, 20000, 8, 1), true}, {every(7, kT0 + 360000, 20000, 8, 100)}}},
    {"two_devices_interleaved", {{[] {
       std::vector<HistoryRecord> v;
       for (int i = 0; i < 20; ++i) {
         v.push_back(record_at(static_cast<uint32_t>(1 + i % 2), kT0 + i * 31000,
                               static_cast<uint64_t>(7 + i)));
       }
       return v;
     }()}}},
    {"fields_at_their_extremes",
     {{{extreme(7, kT0, 0x00), extreme(7, kT0 + 1000, 0xFF), extreme(7, kT0 + 2000, 0xFF),
        extreme(7, kT0 + 3000, 0x00)}}}},
    {"before_1970", {{every(7, -3601000, 1000, 3, 3)}}},
};

class Rollups : public ::testing::TestWithParam<Case> {};

// Every step of every tier is what the raw rows make it, whatever happened between the records;
// made again from the raw rows alone, each step's stored bytes are the same.
TEST_P(Rollups, EachStepIsWhatTheRawRowsMakeIt) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("history.db");
  for (const Case::Run& run : c.runs) {
    if (!run.killed) {
      store(path, run.records, options_for(path));
      continue;
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      HistoryWriter::Options o = options_for(path);
      o.rollups_every = std::chrono::hours(1);  // nothing of the steps written before the kill
      Notified notified;
      HistoryWriter writer(o, notified.callback());
      std::vector<HistoryResult> results;
      for (const HistoryRecord& r : run.records) {
        writer.submit(r);
        notified.wait_for(writer, results, results.size() + 1);
      }
      const char byte = 1;
      (void)!write(ready[1], &byte, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(query(path, "SELECT count(*) FROM rollup_state"), std::vector<std::string>{"0"});
    EXPECT_EQ(query(path, "SELECT count(*) FROM rollups"), std::vector<std::string>{"1"});
  }
  const Steps expected = reference(path);
  ASSERT_FALSE(expected.empty());
  std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<uint8_t>> live;
  EXPECT_EQ(stored(path, &live), expected);

  OtherConnection(path).exec("DELETE FROM rollups; DELETE FROM rollup_state;");
  {
    Notified notified;
    HistoryWriter writer(options_for(path), notified.callback());
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!writer.summaries_current() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    writer.close(std::chrono::seconds(10));
  }
  std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<uint8_t>> rebuilt;
  EXPECT_EQ(stored(path, &rebuilt), expected);
  EXPECT_EQ(rebuilt, live);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rollups, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The fields summed are the record's numbers, in its own units: all of them integers, so that no
// value can be NaN or infinite; raw register bytes and the time are not numbers.
TEST(RollupsFields, AreEveryNumericFieldOfTheRecord) {
  std::size_t numbers = 0;
  for (const znehost::Field& f : znehost::kFields) {
    numbers += rollups::is_numeric(f) ? 1u : 0u;
    EXPECT_TRUE(rollups::is_numeric(f) || f.encoding == znehost::Encoding::wire ||
                f.encoding == znehost::Encoding::time)
        << f.name;
  }
  EXPECT_EQ(numbers, rollups::kNumeric);
  EXPECT_EQ(znehost::kFields.size(), 85u);
  EXPECT_EQ(rollups::step_start(kT0 + 299999, 300), kT0 / 1000);
  EXPECT_EQ(rollups::step_start(kT0 + 300000, 300), kT0 / 1000 + 300);
  EXPECT_EQ(rollups::step_start(-1, 3600), -3600);
}

// Alarm states are kept as changes: the first state of each signal, then each change, with the
// raw row and time it came with; a restart does not repeat them.
TEST(RollupsAlarms, AreKeptAsChanges) {
  TempDir dir;
  const std::string path = dir.file("history.db");
  const std::size_t smoke = znehost::kTQ8240RAlarms[0].offset;
  const std::size_t water = znehost::kTQ8240RAlarms[1].offset;
  std::vector<HistoryRecord> v = every(7, kT0, 1000, 6, 1);
  v[2].bytes[smoke] = 1;
  v[3].bytes[smoke] = 1;
  v[3].bytes[water] = 1;
  v[5].bytes[water] = 1;
  store(path, {v[0], v[1], v[2]}, options_for(path));
  store(path, {v[3], v[4], v[5]}, options_for(path));
  const std::string first = std::to_string(kT0);
  EXPECT_EQ(
      query(path,
            "SELECT signal || ' ' || row || ' ' || (time_ms - " + first +
                ") || ' ' || state FROM alarm_changes WHERE signal IN ('TQ8240R_4', 'TQ8240R_8')"
                " ORDER BY row, signal"),
      (std::vector<std::string>{"TQ8240R_4 1 0 0", "TQ8240R_8 1 0 0", "TQ8240R_4 3 2000 1",
                                "TQ8240R_8 4 3000 1", "TQ8240R_4 5 4000 0", "TQ8240R_8 5 4000 0",
                                "TQ8240R_8 6 5000 1"}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM alarm_changes"),
            std::vector<std::string>{std::to_string(7 + 4)});
}

// Each tier keeps its steps for its own time, measured by the writer's clock: a simulated day
// of records with 5-minute steps kept 2 hours and hours kept 6 hours.
TEST(RollupsRetention, EachTierKeepsItsStepsForItsOwnTime) {
  TempDir dir;
  const std::string path = dir.file("history.db");
  std::atomic<int64_t> now{kT0};
  HistoryWriter::Options o = options_for(path);
  o.now_ms = [&] { return now.load(); };
  o.keep_steps = {std::chrono::hours(2), std::chrono::hours(6)};
  o.rollups_every = std::chrono::milliseconds(0);
  {
    Notified notified;
    HistoryWriter writer(o, notified.callback());
    std::vector<HistoryResult> results;
    for (int i = 0; i < 24 * 12; ++i) {  // a record every 5 minutes for a day
      now = kT0 + int64_t{i} * 300000;
      ASSERT_TRUE(writer.submit(record_at(7, now, static_cast<uint64_t>(i))));
      ASSERT_TRUE(notified.wait_for(writer, results, results.size() + 1));
    }
    writer.close(std::chrono::seconds(10));
  }
  const int64_t end_s = now.load() / 1000;
  const auto oldest = [&](int step) {
    return std::stoll(
        query(path, "SELECT min(start) FROM rollups WHERE step = " + std::to_string(step))[0]);
  };
  // The oldest step kept still ends within the time kept.
  EXPECT_GE(oldest(300) + 300, end_s - 2 * 3600);
  EXPECT_LT(oldest(300), end_s - 2 * 3600 + 300);
  EXPECT_GE(oldest(3600) + 3600, end_s - 6 * 3600);
  EXPECT_LT(oldest(3600), end_s - 6 * 3600 + 3600);
  // The raw rows are kept: no raw limit was set.
  EXPECT_EQ(query(path, "SELECT count(*) FROM records"), std::vector<std::string>{"288"});
}

}  // namespace

namespace {

// A file of schema 2, as the host of that version made it, holding `records`.
void schema_2_file(const std::string& path, const std::vector<HistoryRecord>& records) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db,
               "CREATE TABLE records (id INTEGER PRIMARY KEY, device INTEGER NOT NULL,"
               " data_id INTEGER NOT NULL, time_ms INTEGER NOT NULL, utc_offset INTEGER NOT NULL,"
               " record BLOB NOT NULL); PRAGMA user_version = 2; BEGIN;",
               nullptr, nullptr, nullptr);
  for (const HistoryRecord& r : records) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO records (device, data_id, time_ms, utc_offset, record)"
                       " VALUES (?1, 5101, ?2, 0, ?3)",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, r.device);
    sqlite3_bind_int64(st, 2, r.time_ms);
    sqlite3_bind_blob(st, 3, r.bytes, static_cast<int>(r.len), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace

// A file of schema 2 gets the summaries of all its raw rows, folded in by the writer thread while
// it stores the records that come meanwhile, which are folded in by the same steps.
TEST(RollupsMigration, AFileOfSchema2GetsTheSummariesOfItsRowsWhileRecordsCome) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  std::vector<HistoryRecord> v = every(7, kT0, 7000, 30000, 1);
  const std::vector<HistoryRecord> other = every(8, kT0 + 500, 11000, 20000, 90000);
  v.insert(v.end(), other.begin(), other.end());
  schema_2_file(path, v);

  HistoryWriter::Options o = options_for(path);
  int64_t building = -1;
  o.building = [&](int64_t rows) { building = rows; };
  Notified notified;
  HistoryWriter writer(o, notified.callback());
  EXPECT_EQ(query(path, "PRAGMA user_version"), std::vector<std::string>{"3"});
  EXPECT_EQ(building, 50000);
  EXPECT_FALSE(writer.summaries_current());
  // Records of both devices at once, in the steps the old rows end in and later.
  std::vector<HistoryResult> results;
  const std::vector<HistoryRecord> live = every(7, kT0 + 30000LL * 7000, 1000, 400, 500000);
  for (const HistoryRecord& r : live) {
    ASSERT_TRUE(writer.submit(r));
  }
  ASSERT_TRUE(notified.wait_for(writer, results, live.size()));
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!writer.summaries_current() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(writer.summaries_current());
  for (const HistoryRecord& r : every(8, kT0 + 20000LL * 11000, 1000, 10, 600000)) {
    ASSERT_TRUE(writer.submit(r));
  }
  ASSERT_TRUE(notified.wait_for(writer, results, live.size() + 10));
  writer.close(std::chrono::seconds(10));
  for (const HistoryResult& r : results) {
    EXPECT_GT(r.row, 0) << r.reason;
  }
  EXPECT_EQ(stored(path), reference(path));
  EXPECT_EQ(query(path, "SELECT value FROM rollup_state"), std::vector<std::string>{"50410"});
}
