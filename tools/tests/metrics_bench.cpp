// What the metrics cost: formatting one exposition of N devices (what a scrape costs the HTTP
// server's thread), plain and gzipped, and one device's hand-over at the end of a round (what the
// poll loop pays for the metrics). Not a test: CTest does not run it. The whole path, HTTP
// included, is measured by bench/metrics_scrape.sh.
//
//   build/release/tools/tests/zne_metrics_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/record.h"
#include "fields/field_map.h"
#include "loop/host.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"

namespace {

// A device as a round leaves it: a record whose bytes all differ and the unit's six checks.
znehost::DeviceSnapshot busy_device(uint32_t id) {
  znehost::DeviceSnapshot s;
  std::vector<uint8_t> record(znehost::kRecordSize);
  for (std::size_t i = 0; i < record.size(); ++i) {
    record[i] = static_cast<uint8_t>(i * 7 + id);
  }
  s.record_published(znehost::kModel.data_id, record.data(), record.size());
  for (const char* signal :
       {"TQ8240R_4", "TQ8240R_8", "TQ8240R_9", "TQ8240R_10", "TQ8240R_11", "TQ8240R_26"}) {
    s.alarm_checked(signal, "\xe7\x83\x9f\xe6\x84\x9f\xe5\x91\x8a\xe8\xad\xa6", id % 2 == 0);
  }
  znehost::DeviceStats stats;
  stats.device = id;
  stats.rounds = 123456;
  stats.records = 123000;
  stats.no_replies = 456;
  s.copy_counters(stats);
  return s;
}

// A store of `n` busy devices, each with the simulator's sample field map when `mapped`.
std::unique_ptr<znehost::MetricsStore> busy_store(uint32_t n, bool mapped = false) {
  std::shared_ptr<const znehost::FieldMap> fields;
  if (mapped) {
    fields = std::make_shared<const znehost::FieldMap>(
        znehost::read_field_map(TQ_SOURCE_DIR "/deploy/fields/tq8240r-sim.json"));
  }
  std::vector<znehost::DeviceEntry> devices;
  for (uint32_t i = 1; i <= n; ++i) {
    devices.push_back({i, "", "sim", std::chrono::milliseconds(5000), fields});
  }
  auto store = std::make_unique<znehost::MetricsStore>(std::move(devices));
  for (uint32_t i = 0; i < n; ++i) {
    store->publish(i, busy_device(i + 1));
  }
  return store;
}

void BM_Exposition(benchmark::State& state) {
  const auto store = busy_store(static_cast<uint32_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = store->exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Arg(1)->Arg(100)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same with the sample map: 23 of the fields as named values, the rest as they are.
void BM_ExpositionMapped(benchmark::State& state) {
  const auto store = busy_store(static_cast<uint32_t>(state.range(0)), true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = store->exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExpositionMapped)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same exposition gzipped, as the server answers a client that asks for gzip.
void BM_ExpositionGzip(benchmark::State& state) {
  const auto store = busy_store(static_cast<uint32_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = znehost::gzip_body(store->exposition());
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExpositionGzip)->Arg(1)->Arg(100)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The gzip alone: one exposition made once, compressed at each iteration.
void BM_Gzip(benchmark::State& state) {
  const std::string text = busy_store(static_cast<uint32_t>(state.range(0)))->exposition();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = znehost::gzip_body(text);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Gzip)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The loop's part: one device's counters and snapshot into the store, uncontended.
void BM_RoundHandOver(benchmark::State& state) {
  znehost::MetricsStore store({7}, std::chrono::milliseconds(5000));
  znehost::DeviceSnapshot snapshot = busy_device(7);
  znehost::DeviceStats stats;
  for (auto _ : state) {
    ++stats.rounds;
    snapshot.copy_counters(stats);
    store.publish(0, snapshot);
  }
}
BENCHMARK(BM_RoundHandOver);

}  // namespace

BENCHMARK_MAIN();
