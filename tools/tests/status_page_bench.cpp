// What the status page costs: building the page or its JSON for N devices (on the HTTP server's
// thread), and one device's round into its sparkline history (on the poll loop). Every device has
// the sample field map's 23 values and a full window of points. In the "site" runs, the
// readings move from point to point (two temperatures and two humidities, as a unit's do) and
// the rest (limits, inputs, counters, versions) hold still; in the "worst" runs every value moves
// at every point, which is the most the page ever draws. Not a test: CTest does not run it.
//
//   build/release/tools/tests/zne_status_page_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"
#include "fields/field_map.h"
#include "metrics/metrics.h"
#include "metrics/status_page.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<const znehost::FieldMap> sample_map() {
  static const auto map = std::make_shared<const znehost::FieldMap>(
      znehost::read_field_map(TQ_SOURCE_DIR "/deploy/fields/tq8240r-sim.json"));
  return map;
}

// A device's snapshot after round `round`: every byte of the record moves each round (`worst`),
// or only the readings' low bytes.
znehost::DeviceSnapshot round_of(uint32_t id, uint64_t round, Clock::time_point at, bool worst) {
  znehost::DeviceSnapshot s;
  std::vector<uint8_t> record(znehost::kRecordSize);
  for (std::size_t i = 0; i < record.size(); ++i) {
    record[i] = static_cast<uint8_t>(i * 7 + id + (worst ? round * 13 : 0));
  }
  if (!worst) {
    for (const char* reading : {"reg22", "reg25", "reg51", "reg54"}) {
      const znehost::Field* f = znehost::find_field(reading);
      record[f->offset] = static_cast<uint8_t>(200 + (round * 7 + id) % 37);
      record[f->offset + 1] = 0;
    }
  }
  s.record_published(znehost::kModel.data_id, record.data(), record.size());
  s.record_at = at;
  for (const znehost::AlarmSignal& a : znehost::kModel.alarms) {
    s.alarm_checked(a.signal, "\xe7\x83\x9f\xe6\x84\x9f\xe5\x91\x8a\xe8\xad\xa6", round % 3 == 0);
  }
  znehost::DeviceStats stats;
  stats.device = id;
  stats.rounds = round;
  stats.records = round;
  s.copy_counters(stats);
  return s;
}

struct Site {
  std::unique_ptr<znehost::StatusBoard> board;
  std::vector<znehost::DeviceSnapshot> snapshots;
  Clock::time_point now;
};

// N devices, each with a full window of history.
Site site(uint32_t n, bool worst) {
  std::vector<znehost::StatusDevice> devices;
  for (uint32_t i = 1; i <= n; ++i) {
    devices.push_back({i, "rack " + std::to_string(i),
                       "tcp://127.0.0.1:" + std::to_string(1500 + i),
                       znehost::field_map_values(sample_map()), std::chrono::milliseconds(1000)});
  }
  Site s;
  s.board = std::make_unique<znehost::StatusBoard>(devices, std::chrono::milliseconds(5000));
  const auto start = Clock::now();
  const auto step = znehost::ValueHistory::kMinStep;
  s.snapshots.resize(n);
  for (uint64_t r = 1; r <= znehost::ValueHistory::kSteps; ++r) {
    for (uint32_t i = 0; i < n; ++i) {
      s.snapshots[i] = round_of(i + 1, r, start + static_cast<int>(r) * step, worst);
      s.board->round_ended(i, s.snapshots[i]);
    }
  }
  s.now = start + static_cast<int>(znehost::ValueHistory::kSteps) * step;
  return s;
}

void BM_StatusPage(benchmark::State& state) {
  const Site s = site(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = s.board->page(s.snapshots, s.now, 1.8e9);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Arguments: devices, and 1 for the worst case.
BENCHMARK(BM_StatusPage)
    ->ArgNames({"devices", "worst"})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_StatusJson(benchmark::State& state) {
  const Site s = site(static_cast<uint32_t>(state.range(0)), state.range(1) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = s.board->json(s.snapshots, s.now, 1.8e9);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusJson)
    ->ArgNames({"devices", "worst"})
    ->Args({10, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// The loop's part: a new record's values into the device's history.
void BM_StatusRoundEnded(benchmark::State& state) {
  Site s = site(1, true);
  znehost::DeviceSnapshot snapshot = s.snapshots[0];
  for (auto _ : state) {
    ++snapshot.records;
    snapshot.record_at += std::chrono::milliseconds(1000);
    s.board->round_ended(0, snapshot);
  }
}
BENCHMARK(BM_StatusRoundEnded);

}  // namespace

BENCHMARK_MAIN();
