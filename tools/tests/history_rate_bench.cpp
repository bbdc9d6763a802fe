// The history writer fed as a host feeds it: records submitted at a fixed rate on one thread for a
// few seconds, the results taken as they come. Prints, per line, what was asked and what came of
// it: stored, lost (queue full or not stored), the rate achieved, commits, and the longest a
// record waited from submit to its result. Then the bytes a row takes on disk, what pruning a
// million rows costs (per row, and the longest wait of records stored meanwhile), and the file's
// size through a simulated month with a 7-day limit. Not a test: CTest does not run it.
//
//   build/release/tools/tests/zne_history_rate [--seconds 3] [--month-step 600]
//                                              [--parts rates,prune,month]
//   ZNE_HISTORY_BENCH_DIR=/some/disk build/release/tools/tests/zne_history_rate
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "storage/history_writer.h"
#include "storage_support.h"

namespace {

using znehost::HistoryRecord;
using znehost::HistoryResult;
using znehost::HistorySync;
using znehost::HistoryWriter;
using Clock = std::chrono::steady_clock;

std::string bench_path(const char* name) {
  const char* dir = std::getenv("ZNE_HISTORY_BENCH_DIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/zne-history-" + name +
                           "-" + std::to_string(getpid()) + ".db";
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

struct Feed {
  uint64_t submitted = 0;
  uint64_t stored = 0;
  uint64_t lost = 0;  // refused (queue full) or reported lost
  uint64_t commits = 0;
  double seconds = 0;
  double longest_wait_ms = 0;
  Clock::time_point longest_from;  // when the record that waited longest was submitted
  Clock::time_point longest_to;    // and when its result was taken
};

// Submits `rate` records a second (0: as fast as the queue takes them, waiting when it is full)
// for `seconds`, then waits for every result; with `close_after`, the writer is closed first, as
// a host closes it at the end of a run, so that the last batch goes at once rather than after
// the gathering time. `stamp` gives each record its time.
template <typename Stamp>
Feed feed(HistoryWriter& writer, storage_testing::Notified& notified, double rate, double seconds,
          Stamp&& stamp, bool close_after = false) {
  Feed f;
  std::vector<HistoryResult> results;
  results.reserve(8192);
  std::vector<Clock::time_point> sent;  // by ticket
  HistoryRecord record = storage_testing::make_record(1, 1, 225);
  const auto take = [&] {
    results.clear();
    writer.take_results(results);
    const auto now = Clock::now();
    for (const HistoryResult& r : results) {
      (r.row > 0 ? f.stored : f.lost) += 1;
      const double waited = std::chrono::duration<double, std::milli>(now - sent[r.ticket]).count();
      if (waited > f.longest_wait_ms) {
        f.longest_wait_ms = waited;
        f.longest_from = sent[r.ticket];
        f.longest_to = now;
      }
    }
  };
  const uint64_t calls_before = notified.calls();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t settled_target = 0;
  while (Clock::now() < end) {
    const auto now = Clock::now();
    const uint64_t due =
        rate > 0 ? static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * rate)
                 : f.submitted + 256;
    while (f.submitted < due) {
      record.ticket = f.submitted;
      record.device = static_cast<uint32_t>(f.submitted % 1000);
      stamp(record);
      sent.push_back(Clock::now());
      ++f.submitted;
      if (!writer.submit(record)) {
        if (rate > 0) {
          ++f.lost;
          ++settled_target;
        } else {
          --f.submitted;
          sent.pop_back();
          break;
        }
      }
    }
    take();
    if (rate > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  if (close_after) {
    writer.close(std::chrono::seconds(10));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (f.stored + f.lost < f.submitted && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    take();
  }
  (void)settled_target;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.commits = notified.calls() - calls_before;
  return f;
}

void stamp_now(HistoryRecord& r) {
  znehost::stamp_now(r);
}

void rates(double seconds) {
  std::printf("%-8s %10s %10s %10s %8s %12s %10s %12s\n", "sync", "asked/s", "submitted", "stored",
              "lost", "stored/s", "commits", "longest ms");
  struct Case {
    HistorySync sync;
    double rate;
  };
  for (const Case c :
       {Case{HistorySync::normal, 50000}, Case{HistorySync::full, 20000},
        Case{HistorySync::normal, 0}, Case{HistorySync::full, 0}, Case{HistorySync::full, 1000}}) {
    const std::string path = bench_path("rate");
    storage_testing::Notified notified;
    HistoryWriter::Options o;
    o.path = path;
    o.sync = c.sync;
    Feed f;
    {
      HistoryWriter writer(o, notified.callback());
      f = feed(writer, notified, c.rate, seconds, stamp_now, true);
    }
    char asked[32];
    std::snprintf(asked, sizeof asked, c.rate > 0 ? "%.0f" : "max", c.rate);
    std::printf("%-8s %10s %10llu %10llu %8llu %12.0f %10llu %12.1f\n",
                c.sync == HistorySync::full ? "FULL" : "NORMAL", asked,
                static_cast<unsigned long long>(f.submitted),
                static_cast<unsigned long long>(f.stored), static_cast<unsigned long long>(f.lost),
                static_cast<double>(f.stored) / f.seconds,
                static_cast<unsigned long long>(f.commits), f.longest_wait_ms);
    if (c.sync == HistorySync::normal && c.rate == 0) {
      // The file as closed (WAL checkpointed into it) over the rows in it.
      std::printf("  bytes on disk per row: %.1f (%llu rows, %lld bytes; the record is 225)\n",
                  static_cast<double>(file_size(path)) / static_cast<double>(f.stored),
                  static_cast<unsigned long long>(f.stored), file_size(path));
    }
    remove_db(path);
  }
}

struct Step {
  znehost::HistoryStep kind;
  Clock::time_point begin;
  Clock::time_point end;
  int64_t count;
};

const char* step_name(znehost::HistoryStep kind) {
  switch (kind) {
    case znehost::HistoryStep::batch:
      return "batch";
    case znehost::HistoryStep::prune:
      return "prune";
    case znehost::HistoryStep::checkpoint:
      return "checkpoint";
    case znehost::HistoryStep::vacuum:
      return "vacuum";
  }
  return "?";
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Per kind of step: how many, their mean and longest time, and what they counted; then the steps
// the longest-waiting record's wait overlapped.
void print_steps(const std::vector<Step>& steps, const Feed& f) {
  for (const auto kind : {znehost::HistoryStep::batch, znehost::HistoryStep::prune,
                          znehost::HistoryStep::checkpoint, znehost::HistoryStep::vacuum}) {
    uint64_t n = 0;
    int64_t counted = 0;
    double total = 0;
    double longest = 0;
    for (const Step& s : steps) {
      if (s.kind == kind) {
        ++n;
        counted += s.count;
        total += ms_between(s.begin, s.end);
        longest = std::max(longest, ms_between(s.begin, s.end));
      }
    }
    if (n > 0) {
      std::printf("  %-10s %8llu steps, mean %7.3f ms, longest %7.2f ms, %lld counted in all\n",
                  step_name(kind), static_cast<unsigned long long>(n),
                  total / static_cast<double>(n), longest, static_cast<long long>(counted));
    }
  }
  std::printf("  the longest wait (%.1f ms) overlapped:", f.longest_wait_ms);
  for (const Step& s : steps) {
    if (s.end > f.longest_from && s.begin < f.longest_to && ms_between(s.begin, s.end) >= 0.5) {
      std::printf(" %s %.1f ms (%lld);", step_name(s.kind), ms_between(s.begin, s.end),
                  static_cast<long long>(s.count));
    }
  }
  std::printf("\n");
}

// A million rows received long ago, pruned by a writer started with a limit of a day while 1000
// records a second are stored: how long it takes per row, the longest a transaction held the
// write lock, the longest any record waited, and what the writer was doing meanwhile.
void prune_million() {
  const std::string path = bench_path("prune");
  constexpr uint64_t kOld = 1000000;
  const int64_t long_ago = 1700000000000;  // 2023-11-14
  {
    storage_testing::Notified notified;
    HistoryWriter::Options o;
    o.path = path;
    o.sync = HistorySync::normal;
    HistoryWriter writer(o, notified.callback());
    int64_t t = long_ago;
    Feed f;
    while (f.stored < kOld) {
      const Feed more = feed(writer, notified, 0, 0.5, [&](HistoryRecord& r) {
        r.time_ms = t++;
        r.utc_offset = 0;
      });
      f.stored += more.stored;
    }
    writer.close(std::chrono::seconds(10));
  }
  const long long before = file_size(path);
  storage_testing::Notified notified;
  HistoryWriter::Options o;
  o.path = path;
  o.sync = HistorySync::full;
  o.keep = std::chrono::hours(24);
  std::vector<Step> steps;
  steps.reserve(1 << 20);
  // Read only after the writer's thread has ended.
  o.observe = [&steps](znehost::HistoryStep kind, Clock::time_point begin, Clock::time_point end,
                       int64_t count) {
    steps.push_back({kind, begin, end, count});
  };
  const auto start = Clock::now();
  HistoryWriter writer(o, notified.callback());
  // Until the last old row is gone.
  Feed f;
  double seconds = 0;
  while (true) {
    const Feed part = feed(writer, notified, 1000, 0.5, stamp_now);
    f.stored += part.stored;
    f.lost += part.lost;
    if (part.longest_wait_ms > f.longest_wait_ms) {
      f.longest_wait_ms = part.longest_wait_ms;
      f.longest_from = part.longest_from;
      f.longest_to = part.longest_to;
    }
    const auto first = storage_testing::query(path, "SELECT min(id) FROM records");
    if (!first.empty() && std::stoull(first[0]) > kOld) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  writer.close(std::chrono::seconds(10));
  double longest_lock = 0;
  for (const Step& s : steps) {
    if (s.kind == znehost::HistoryStep::batch || s.kind == znehost::HistoryStep::prune) {
      longest_lock = std::max(longest_lock, ms_between(s.begin, s.end));
    }
  }
  std::printf(
      "prune: %llu rows in %.2f s (%.2f us a row, FULL, ranges of %d rows, %lld ms a "
      "transaction); meanwhile %llu records stored at 1000/s, %llu lost, longest lock %.1f ms, "
      "longest wait %.1f ms; file %lld -> %lld bytes\n",
      static_cast<unsigned long long>(kOld), seconds, seconds * 1e6 / kOld,
      HistoryWriter::kPruneChunk, static_cast<long long>(HistoryWriter::kPruneBudget.count()),
      static_cast<unsigned long long>(f.stored), static_cast<unsigned long long>(f.lost),
      longest_lock, f.longest_wait_ms, before, file_size(path));
  print_steps(steps, f);
  // The same feed for as long into the same file without pruning: what the disk alone costs.
  steps.clear();
  o.keep = std::chrono::milliseconds(0);
  Feed g;
  {
    storage_testing::Notified quiet;
    HistoryWriter alone(o, quiet.callback());
    g = feed(alone, quiet, 1000, seconds, stamp_now);
    alone.close(std::chrono::seconds(10));
  }
  double alone_lock = 0;
  for (const Step& s : steps) {
    alone_lock = std::max(alone_lock, ms_between(s.begin, s.end));
  }
  std::printf(
      "without pruning: %llu records in %.2f s, %llu lost, longest lock %.1f ms, longest "
      "wait %.1f ms\n",
      static_cast<unsigned long long>(g.stored), g.seconds, static_cast<unsigned long long>(g.lost),
      alone_lock, g.longest_wait_ms);
  print_steps(steps, g);
  remove_db(path);
}

// 1000 devices, one record each every `step` simulated seconds, for 30 simulated days, with a
// limit of 7 days: the file's size at the end of each simulated day.
void month(int step) {
  const std::string path = bench_path("month");
  std::atomic<int64_t> now{1767225600000};  // 2026-01-01
  storage_testing::Notified notified;
  HistoryWriter::Options o;
  o.path = path;
  o.sync = HistorySync::normal;
  o.keep = std::chrono::hours(24 * 7);
  o.now_ms = [&now] { return now.load(); };
  HistoryWriter writer(o, notified.callback());
  std::vector<HistoryResult> results;
  HistoryRecord record = storage_testing::make_record(1, 1, 225);
  uint64_t ticket = 0;
  uint64_t settled = 0;
  uint64_t lost = 0;
  const int steps_a_day = 86400 / step;
  std::printf("month: 1000 devices, a record each every %d s simulated, 7-day limit\n  day:", step);
  std::vector<long long> sizes;
  for (int day = 1; day <= 30; ++day) {
    for (int s = 0; s < steps_a_day; ++s) {
      now += int64_t{step} * 1000;
      for (uint32_t d = 0; d < 1000; ++d) {
        record.ticket = ++ticket;
        record.device = d;
        record.time_ms = now.load();
        while (!writer.submit(record)) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          results.clear();
          writer.take_results(results);
          settled += results.size();
          for (const HistoryResult& r : results) {
            lost += r.row == 0 ? 1 : 0;
          }
        }
      }
    }
    // The day's rows in and its pruning done before the size is read: on a real clock the
    // writer prunes between batches as the rows come; here a day's rows come at once.
    const std::string oldest = "SELECT count(*) FROM records WHERE time_ms < " +
                               std::to_string(now.load() - 7 * 86400000LL - 3600000LL);
    while (settled < ticket ||
           storage_testing::query(path, oldest) != std::vector<std::string>{"0"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      results.clear();
      writer.take_results(results);
      settled += results.size();
      for (const HistoryResult& r : results) {
        lost += r.row == 0 ? 1 : 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sizes.push_back(file_size(path) + file_size(path + "-wal"));
    std::printf(" %d:%.1fM", day, static_cast<double>(sizes.back()) / 1e6);
    std::fflush(stdout);
  }
  writer.close(std::chrono::seconds(10));
  const auto rows = storage_testing::query(path, "SELECT count(*) FROM records");
  std::printf("\n  %llu records, %llu lost; rows kept %s; size day 8 %.1f MB, day 30 %.1f MB\n",
              static_cast<unsigned long long>(ticket), static_cast<unsigned long long>(lost),
              rows.empty() ? "?" : rows[0].c_str(), static_cast<double>(sizes[7]) / 1e6,
              static_cast<double>(sizes[29]) / 1e6);
  remove_db(path);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int step = 600;
  std::string parts = "rates,prune,month";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--parts") == 0) {
      parts = argv[i + 1];
    }
    if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--month-step") == 0) {
      step = std::max(1, std::atoi(argv[i + 1]));
    }
  }
  if (parts.find("rates") != std::string::npos) {
    rates(seconds);
  }
  if (parts.find("prune") != std::string::npos) {
    prune_million();
  }
  if (parts.find("month") != std::string::npos) {
    month(step);
  }
  return 0;
}
