// What the history writer stores per second on this machine's disk: records and commits, with
// synchronous FULL and NORMAL, for batches of 1 (one record at a time, each waited for) and of
// 100 (a hundred submitted at once, then waited for). Each iteration is one such batch; the
// writer's commits are counted through its notify(), which it calls once per committed batch, so
// `records_per_commit` shows the batches it really made. Not a test: CTest does not run it.
//
//   build/release/tools/tests/zne_history_bench [--benchmark_min_time=2]
//   ZNE_HISTORY_BENCH_DIR=/some/disk build/release/tools/tests/zne_history_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/history_writer.h"
#include "storage_support.h"

namespace {

using znehost::HistoryResult;
using znehost::HistorySync;
using znehost::HistoryWriter;

std::string bench_directory() {
  const char* dir = std::getenv("ZNE_HISTORY_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp";
}

void BM_HistoryBatch(benchmark::State& state) {
  const auto sync = state.range(0) == 0 ? HistorySync::full : HistorySync::normal;
  const auto batch = static_cast<uint64_t>(state.range(1));
  const std::string path =
      bench_directory() + "/zne-history-bench-" + std::to_string(getpid()) + ".db";
  std::remove(path.c_str());

  storage_testing::Notified notified;
  HistoryWriter::Options o;
  o.path = path;
  o.sync = sync;
  // Each batch is committed as soon as it is waiting, so that the commits themselves are timed
  // rather than the writer's wait for a batch to fill.
  o.gather_within = std::chrono::milliseconds(0);
  uint64_t commits = 0;
  uint64_t lost = 0;
  {
    HistoryWriter writer(o, notified.callback());
    std::vector<HistoryResult> results;
    results.reserve(batch);
    const znehost::HistoryRecord record = storage_testing::make_record(1, 1, 225);
    uint64_t ticket = 0;
    const std::size_t calls_before = notified.calls();
    for (auto _ : state) {
      results.clear();
      for (uint64_t i = 0; i < batch; ++i) {
        znehost::HistoryRecord r = record;
        r.ticket = ++ticket;
        if (!writer.submit(r)) {
          state.SkipWithError("queue full");
          break;
        }
      }
      if (!notified.wait_for(writer, results, batch)) {
        state.SkipWithError("results did not arrive");
        break;
      }
      for (const HistoryResult& r : results) {
        lost += r.row == 0 ? 1 : 0;
      }
    }
    commits = notified.calls() - calls_before;
    writer.close(std::chrono::seconds(10));
  }
  std::remove(path.c_str());
  if (lost != 0) {
    state.SkipWithError("records were lost");
  }
  const double records = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["records_per_s"] = benchmark::Counter(records, benchmark::Counter::kIsRate);
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kIsRate);
  state.counters["records_per_commit"] = commits > 0 ? records / static_cast<double>(commits) : 0.0;
  state.SetLabel(sync == HistorySync::full ? "FULL" : "NORMAL");
}

// Arguments: synchronous (0 FULL, 1 NORMAL), batch size.
BENCHMARK(BM_HistoryBatch)
    ->ArgNames({"normal", "batch"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 100})
    ->Args({1, 100})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
