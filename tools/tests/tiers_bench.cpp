// The history's tiers measured: the file's size through simulated years of one unit with the
// sample limits (7 days raw, a year of 5-minute steps, ten years of hours) and the bytes a row of
// each tier takes; a chart's query (one field of one device: 30 days of hours, 7 days of 5-minute
// steps) on a file of 100 units; and how fast the summaries of a file of schema 2 are built.
// Not a test: CTest does not run it.
//
//   build/release/tools/tests/zne_history_tiers [--parts year,chart,migrate] [--year-step 60]
//   ZNE_HISTORY_BENCH_DIR=/some/disk build/release/tools/tests/zne_history_tiers
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fields/field_map.h"
#include "output/step_listing.h"
#include "storage/history.h"
#include "storage/history_writer.h"
#include "storage/rollups.h"
#include "storage_support.h"

namespace {

using znehost::HistoryRecord;
using znehost::HistoryResult;
using znehost::HistoryWriter;
using Clock = std::chrono::steady_clock;
constexpr int64_t kT0 = 1767225600000;  // 2026-01-01T00:00:00Z

std::string bench_path(const char* name) {
  const char* dir = std::getenv("ZNE_HISTORY_BENCH_DIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/zne-tiers-" + name + "-" +
                           std::to_string(getpid()) + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::remove((path + suffix).c_str());
  }
  return path;
}

void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::remove((path + suffix).c_str());
  }
}

long long file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// A record as a unit sends it: the simulator's values, its temperatures and humidity wandering.
HistoryRecord unit_record(uint32_t device, int64_t time_ms, std::mt19937& random) {
  HistoryRecord r = storage_testing::make_record(1, device, 225);
  std::memset(r.bytes, 0, sizeof r.bytes);
  for (const znehost::Field& f : znehost::kFields) {
    if (!znehost::rollups::is_numeric(f)) {
      continue;
    }
    // 20.0 to 29.9 in tenths, as most registers hold; a byte field a small count or flag.
    const auto v = static_cast<uint32_t>(
        f.encoding == znehost::Encoding::low ? random() % 100 : 200 + random() % 100);
    for (std::size_t b = 0; b < f.width && b < 4; ++b) {
      r.bytes[f.offset + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
  for (const znehost::AlarmSignal& a : znehost::kTQ8240RAlarms) {
    r.bytes[a.offset] = 0;  // alarms off, as they mostly are
  }
  r.time_ms = time_ms;
  return r;
}

void settle(HistoryWriter& writer, uint64_t submitted, uint64_t& settled, uint64_t& lost) {
  std::vector<HistoryResult> results;
  while (settled < submitted) {
    results.clear();
    writer.take_results(results);
    settled += results.size();
    for (const HistoryResult& r : results) {
      lost += r.row == 0 ? 1 : 0;
    }
    if (results.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

// Bytes and rows of each table (and its index) as dbstat counts its pages.
void tier_bytes(const std::string& path, double raw_rate_per_s) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto one = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    double v = 0;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_double(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  };
  const double raw_bytes = one("SELECT sum(pgsize) FROM dbstat WHERE name = 'records'");
  const double raw_rows = one("SELECT count(*) FROM records");
  const double step_bytes = one("SELECT sum(pgsize) FROM dbstat WHERE name = 'rollups'");
  const double rows_5m = one("SELECT count(*) FROM rollups WHERE step = 300");
  const double rows_1h = one("SELECT count(*) FROM rollups WHERE step = 3600");
  const double data = one("SELECT avg(length(data)) FROM rollups");
  const double alarms = one("SELECT sum(pgsize) FROM dbstat WHERE name = 'alarm_changes'");
  sqlite3_close(db);
  const double per_step = step_bytes / std::max(rows_5m + rows_1h, 1.0);
  const double per_raw = raw_bytes / std::max(raw_rows, 1.0);
  std::printf("  raw: %.0f rows, %.1f bytes a row on disk (record 225 + time, offset, ids)\n",
              raw_rows, per_raw);
  std::printf(
      "  summaries: %.0f 5-minute and %.0f hourly steps, %.1f bytes a step on disk "
      "(%.1f of packed values)\n",
      rows_5m, rows_1h, per_step, data);
  std::printf("  alarm changes: %.0f bytes\n", alarms);
  // At a record a second a step holds 300 or 3600 records, whose sums take more bytes than those
  // of the simulation's few: the packed values of such steps, plus what a step takes beside them
  // on disk here.
  std::mt19937 random(3);
  const auto packed = [&](int records) {
    znehost::rollups::Summary s;
    for (int i = 0; i < records; ++i) {
      s.add(unit_record(1, 0, random).bytes, i + 1);
    }
    return static_cast<double>(znehost::rollups::pack(s).size());
  };
  const double overhead = per_step - data;
  const double step_5m = packed(300) + overhead;
  const double step_1h = packed(3600) + overhead;
  std::printf("  at a record a second: %.0f bytes a 5-minute step, %.0f an hourly one\n", step_5m,
              step_1h);
  const double year_raw = 7 * 86400 * raw_rate_per_s * per_raw;
  const double year_5m = 365 * 288 * step_5m;
  const double year_1h = 365 * 24 * step_1h;
  std::printf(
      "  one unit at %.0f record(s) a second, a year, sample limits: raw 7 days %.1f MB + "
      "5-minute %.1f MB + hourly %.1f MB = %.1f MB (ten years of hours: %.1f MB more)\n",
      raw_rate_per_s, year_raw / 1e6, year_5m / 1e6, year_1h / 1e6,
      (year_raw + year_5m + year_1h) / 1e6, 9 * year_1h / 1e6);
}

// One unit through `years` simulated years, a record every `step` s, with the sample limits.
void year(int step, int years) {
  const std::string path = bench_path("year");
  std::atomic<int64_t> now{kT0};
  storage_testing::Notified notified;
  HistoryWriter::Options o;
  o.path = path;
  o.sync = znehost::HistorySync::normal;
  o.keep = std::chrono::hours(24 * 7);
  o.keep_steps = {std::chrono::hours(24 * 365), std::chrono::hours(24 * 3650)};
  o.rollups_every = std::chrono::milliseconds(0);
  o.now_ms = [&now] { return now.load(); };
  std::mt19937 random(7);
  uint64_t submitted = 0;
  uint64_t settled = 0;
  uint64_t lost = 0;
  std::printf(
      "year: one unit, a record every %d s simulated, 7 days raw, 365 days of 5-minute "
      "steps, 3650 of hours\n  month: ",
      step);
  {
    HistoryWriter writer(o, notified.callback());
    const int64_t per_month = 30LL * 86400 / step;
    for (int m = 1; m <= 12 * years; ++m) {
      for (int64_t i = 0; i < per_month; ++i) {
        now += int64_t{step} * 1000;
        HistoryRecord r = unit_record(1, now.load(), random);
        r.ticket = ++submitted;
        while (!writer.submit(r)) {
          settle(writer, submitted - 1, settled, lost);
        }
      }
      settle(writer, submitted, settled, lost);
      // The month's rows in and its pruning done before the size is read: on a real clock the
      // writer prunes between batches as the rows come; here a month's rows come at once.
      const std::string oldest = "SELECT count(*) FROM records WHERE time_ms < " +
                                 std::to_string(now.load() - 7 * 86400000LL - 3600000LL);
      while (storage_testing::query(path, oldest) != std::vector<std::string>{"0"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (m % 3 == 0) {
        std::printf(" %d:%.1fM", m,
                    static_cast<double>(file_size(path) + file_size(path + "-wal")) / 1e6);
        std::fflush(stdout);
      }
    }
    writer.close(std::chrono::seconds(10));
  }
  std::printf("\n  %llu records, %llu lost; file %.1f MB\n",
              static_cast<unsigned long long>(submitted), static_cast<unsigned long long>(lost),
              static_cast<double>(file_size(path)) / 1e6);
  tier_bytes(path, 1.0);
  remove_db(path);
}

// A file of `units` units with a year of hours and `days_5m` days of 5-minute steps, written
// straight into the table, then the chart queries as `history --step` runs them.
void chart(int units, int days_5m) {
  const std::string path = bench_path("chart");
  {
    storage_testing::Notified notified;
    HistoryWriter::Options o;
    o.path = path;
    HistoryWriter writer(o, notified.callback());  // the schema
    writer.close(std::chrono::seconds(1));
  }
  std::mt19937 random(11);
  const auto begin = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO rollups (step, device, start, count, last_id, data)"
                     " VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                     -1, &st, nullptr);
  const int64_t end_s = kT0 / 1000 + 365 * 86400;
  long long rows = 0;
  for (int u = 1; u <= units; ++u) {
    for (const int64_t step : {int64_t{3600}, int64_t{300}}) {
      const int64_t from = step == 3600 ? kT0 / 1000 : end_s - int64_t{days_5m} * 86400;
      for (int64_t t = from; t < end_s; t += step) {
        znehost::rollups::Summary s;
        for (int i = 0; i < 4; ++i) {
          s.add(unit_record(static_cast<uint32_t>(u), t * 1000, random).bytes, i + 1);
        }
        s.count = step;
        const std::vector<uint8_t> data = znehost::rollups::pack(s);
        sqlite3_bind_int64(st, 1, step);
        sqlite3_bind_int64(st, 2, u);
        sqlite3_bind_int64(st, 3, t);
        sqlite3_bind_int64(st, 4, step);
        sqlite3_bind_blob(st, 5, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
        ++rows;
      }
    }
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::printf(
      "chart: %d units, a year of hours and %d days of 5-minute steps: %lld steps, "
      "%.1f MB, written in %.1f s\n",
      units, days_5m, rows, static_cast<double>(file_size(path)) / 1e6,
      std::chrono::duration<double>(Clock::now() - begin).count());

  const znehost::FieldMap map =
      znehost::read_field_map(TQ_SOURCE_DIR "/deploy/fields/tq8240r-sim.json");
  const znehost::HistoryDb history(path);
  struct Query {
    const char* what;
    int64_t step;
    int days;
  };
  for (const Query q :
       {Query{"30 days of hours", 3600, 30}, Query{"7 days of 5 minutes", 300, 7}}) {
    std::vector<double> ms;
    std::size_t steps = 0;
    for (int run = 0; run < 21; ++run) {
      znehost::HistoryQuery query;
      query.device = static_cast<uint32_t>(1 + run % units);
      query.since_ms = (end_s - int64_t{q.days} * 86400) * 1000;
      std::ostringstream out;
      const auto t0 = Clock::now();
      znehost::StepListing listing(out, znehost::Format::text, true, &map, q.step,
                                   "time,temperature_1_mean");
      listing.header();
      steps = 0;
      history.steps(q.step, query, [&](const znehost::StepRow& row) {
        listing.step(row);
        ++steps;
        return true;
      });
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf(
        "  one field of one device, %s (%zu steps, CSV): first %.2f ms, median %.2f ms, "
        "max %.2f ms\n",
        q.what, steps, first, ms[ms.size() / 2], ms.back());
  }
  remove_db(path);
}

// A file of schema 2 of `units` units with `hours` hours of a record a second each, then opened
// by a writer, which builds its summaries.
void migrate(int units, int hours) {
  const std::string path = bench_path("migrate");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA page_size = 8192; PRAGMA auto_vacuum = INCREMENTAL;"
               "CREATE TABLE records (id INTEGER PRIMARY KEY, device INTEGER NOT NULL,"
               " data_id INTEGER NOT NULL, time_ms INTEGER NOT NULL, utc_offset INTEGER NOT NULL,"
               " record BLOB NOT NULL); PRAGMA user_version = 2; BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO records (device, data_id, time_ms, utc_offset, record)"
                     " VALUES (?1, 5101, ?2, 0, ?3)",
                     -1, &st, nullptr);
  std::mt19937 random(5);
  long long rows = 0;
  for (int64_t s = 0; s < int64_t{hours} * 3600; ++s) {
    for (int u = 1; u <= units; ++u) {
      const HistoryRecord r = unit_record(static_cast<uint32_t>(u), kT0 + s * 1000, random);
      sqlite3_bind_int64(st, 1, u);
      sqlite3_bind_int64(st, 2, r.time_ms);
      sqlite3_bind_blob(st, 3, r.bytes, 225, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
      ++rows;
    }
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  storage_testing::Notified notified;
  HistoryWriter::Options o;
  o.path = path;
  const auto begin = Clock::now();
  {
    HistoryWriter writer(o, notified.callback());
    while (!writer.summaries_current()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.close(std::chrono::seconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf(
      "migrate: schema 2, %d units, %d hours at a record a second: %lld rows; summaries "
      "built in %.1f s (%.0f rows/s) by the writer thread; 90 days of 10 units (%.1f M rows) "
      "at that rate: %.0f s\n",
      units, hours, rows, seconds, static_cast<double>(rows) / seconds, 90.0 * 86400 * 10 / 1e6,
      90.0 * 86400 * 10 / (static_cast<double>(rows) / seconds));
  remove_db(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string parts = "year,chart,migrate";
  int step = 60;
  int years = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--parts") == 0) {
      parts = argv[i + 1];
    } else if (std::strcmp(argv[i], "--year-step") == 0) {
      step = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--years") == 0) {
      years = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  if (parts.find("year") != std::string::npos) {
    year(step, years);
  }
  if (parts.find("chart") != std::string::npos) {
    chart(100, 30);
  }
  if (parts.find("migrate") != std::string::npos) {
    migrate(10, 24);
  }
  return 0;
}
