// Heap allocations of the host's own code in steady-state rounds: none. The plug-in's checks
// build six strings of their own every round, and those are all that a round may allocate.
// Its own executable: it replaces the global operator new and delete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "alloc/alloc_counter.h"
#include "fields/field_map.h"
#include "loop/host.h"
#include "output/output.h"
#include "tqsim/simulator.h"

namespace {

// What the plug-in allocates in one round: the names of its six boolean checks.
constexpr std::size_t kPluginAllocationsPerRound = 6;
constexpr uint64_t kWarmUpRounds = 10;
constexpr uint64_t kCountedRounds = 40;

struct AllocCase {
  const char* name;
  znehost::Format format;
  unsigned interval_ms;
  bool metrics = false;  // serve the metrics (on loopback, a port of the system's choice)
  bool mapped = false;   // with the sample field map: every record's values go to the output
};

void PrintTo(const AllocCase& c, std::ostream* os) {
  *os << c.name;
}

class HostSteadyState : public ::testing::TestWithParam<AllocCase> {};

TEST_P(HostSteadyState, AllocatesNothingButThePluginsStrings) {
  if (!alloc_count::available()) {
    GTEST_SKIP() << "the sanitizer's operator new is in use: allocations are not counted";
  }
  tqsim::Options sim;
  for (std::size_t i = 0; i < sim.registers.size(); ++i) {
    sim.registers[i] = static_cast<uint16_t>(i * 257 + 1);
  }
  for (std::size_t r : {71u, 75u, 80u, 81u, 82u, 160u}) {
    sim.registers[r] = 0;
  }
  tqsim::TcpServer server(sim);

  znehost::DeviceSpec spec;
  spec.plugin = TQ_PLUGIN_PATH;
  spec.device = "tcp://127.0.0.1:" + std::to_string(server.port());
  spec.id = 7;
  if (GetParam().mapped) {
    spec.fields = std::make_shared<const znehost::FieldMap>(
        znehost::read_field_map(std::string(TQ_SOURCE_DIR) + "/deploy/fields/tq8240r-sim.json"));
  }
  znehost::RunOptions options;
  options.devices = {spec};
  options.rounds = kWarmUpRounds + kCountedRounds + 2;
  options.interval_ms = GetParam().interval_ms;
  options.timeout_ms = 5000;
  if (GetParam().metrics) {
    options.metrics.emplace();
    std::string error;
    ASSERT_TRUE(znehost::parse_metrics_address("127.0.0.1:0", *options.metrics, error, true))
        << error;
  }
  std::size_t counted = 0;
  uint64_t published = 0;
  options.on_round_end = [&](uint32_t, uint64_t round, bool was_published) {
    if (round > kWarmUpRounds && round <= kWarmUpRounds + kCountedRounds) {
      published += was_published ? 1 : 0;
    }
    if (round == kWarmUpRounds) {
      alloc_count::arm();
    } else if (round == kWarmUpRounds + kCountedRounds) {
      counted = alloc_count::disarm();
    }
  };

  // The program's own output path: write(2) to a file descriptor.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  znehost::RunSummary summary;
  {
    znehost::Output output(null, GetParam().format);
    summary = znehost::run_host(options, output);
  }
  close(null);
  ASSERT_EQ(summary.devices.size(), 1u);
  ASSERT_EQ(summary.devices[0].records, kWarmUpRounds + kCountedRounds + 2);
  ASSERT_EQ(published, kCountedRounds);
  EXPECT_EQ(counted, kCountedRounds * kPluginAllocationsPerRound) << "first sizes: " << [] {
    std::string sizes;
    for (std::size_t i = 0; i < alloc_count::sizes_kept(); ++i) {
      sizes += std::to_string(alloc_count::size_at(i)) + " ";
    }
    return sizes;
  }();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, HostSteadyState,
    ::testing::Values(AllocCase{"text", znehost::Format::text, 0},
                      AllocCase{"jsonl", znehost::Format::jsonl, 0},
                      AllocCase{"jsonl_on_a_timer", znehost::Format::jsonl, 2},
                      // Each round's figures go to the metrics store.
                      AllocCase{"jsonl_with_metrics", znehost::Format::jsonl, 2, true},
                      AllocCase{"text_mapped", znehost::Format::text, 0, false, true},
                      AllocCase{"jsonl_mapped_with_metrics", znehost::Format::jsonl, 2, true,
                                true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
