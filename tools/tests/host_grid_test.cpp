// Rounds on a fixed grid: a device's requests fall on its first slot plus whole intervals while
// the units beside it are slow or silent, whose overrunning rounds are skipped and counted, never
// made up for, whether the loop runs on a tick or serves each wake-up at once; a device polled
// back to back takes its replies at once, whatever the tick; and connects wait their turn behind
// the ones under way, which a connect that hangs or is refused gives back.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host_run.h"
#include "support.h"

using host_testing::Clock;
using host_testing::device;
using host_testing::distinct_registers;
using host_testing::HostRun;
using host_testing::of;
using host_testing::options;
using host_testing::quiet;
using host_testing::run;
using host_testing::ScriptedUnit;
using host_testing::tcp_uri;

namespace {

using std::chrono::milliseconds;

// A pipe whose read end ends a run once a byte is written to it.
class StopPipe {
 public:
  StopPipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("pipe failed");
    }
  }
  ~StopPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  int read_end() const { return fds_[0]; }
  void ring() const {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

// The loop's tick: none (each timer and reply on a wake-up of its own), the default, and one of
// a fifth of the interval.
class HostGridTick : public ::testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(HostGridTick, RequestsKeepToTheGridBesideSlowAndSilentUnits) {
  constexpr uint64_t kRounds = 200;
  constexpr milliseconds kInterval{20};
  constexpr double kToleranceMs = 4;
  const tqsim::Registers regs = quiet(distinct_registers(9));
  ScriptedUnit healthy({{0, regs}});
  ScriptedUnit slow({{30, regs}});        // each reply 1.5 intervals late
  ScriptedUnit silent({{600000, regs}});  // takes the first request and never answers
  auto slow_spec = device(tcp_uri(slow.port()), 2);
  auto silent_spec = device(tcp_uri(silent.port()), 3);
  silent_spec.timeout_ms = 50;  // 2.5 intervals
  auto o = options({device(tcp_uri(healthy.port()), 1), slow_spec, silent_spec}, 0,
                   static_cast<unsigned>(kInterval.count()), 200);
  o.tick = GetParam();
  // Until the healthy device has done its rounds.
  StopPipe stop;
  o.stop_fd = stop.read_end();
  o.on_round_end = [&stop](uint32_t id, uint64_t round, bool) {
    if (id == 1 && round == kRounds) {
      stop.ring();
    }
  };
  const HostRun r = run(o);
  ASSERT_EQ(r.summary.devices.size(), 3u);
  const znehost::DeviceSummary& h = r.summary.devices[0];
  ASSERT_GE(h.records, kRounds);

  // The grid of the requests: its phase the median of their offsets from whole intervals after
  // the first one (so that neither a late first request nor a few late ones move it). Each
  // request falls in the slot it is in, and how far after the slot's start tells whether it came
  // on time: a round that begins late, after a stall of the loop, begins within its slot.
  std::vector<Clock::time_point> times = healthy.request_times();
  ASSERT_GE(times.size(), kRounds);
  times.resize(kRounds);
  const auto interval_ms = static_cast<double>(kInterval.count());
  std::vector<double> since;
  std::vector<double> phases;
  for (const Clock::time_point t : times) {
    since.push_back(std::chrono::duration<double, std::milli>(t - times[0]).count());
    phases.push_back(since.back() - interval_ms * std::round(since.back() / interval_ms));
  }
  std::nth_element(phases.begin(), phases.begin() + kRounds / 2, phases.end());
  const double phase = phases[kRounds / 2];
  std::size_t on_time = 0;
  double last_slot = -1;
  for (const double ms : since) {
    const double slot = std::floor((ms - phase + kToleranceMs) / interval_ms);
    on_time += ms - phase - slot * interval_ms <= kToleranceMs ? 1 : 0;
    last_slot = slot;
  }
  // A late wake-up is not carried into the rounds after it: the requests stay on the grid, save
  // the odd one that a loaded machine delays (rounds timed from the previous one drift by a
  // wake-up's latency every round, and leave the grid within a few dozen rounds).
  EXPECT_GE(on_time, kRounds * 3 / 4);
  // The slots from the first request to the last are each polled or skipped (and counted).
  const double spanned = last_slot + 1;
  EXPECT_NEAR(spanned, static_cast<double>(kRounds + h.rounds_skipped), 1.0);

  // The slow and the silent unit's rounds run over the next slot: those slots are skipped, not
  // made up for, so that their rounds and skipped slots add up to the slots of the run (each
  // device's grid begins within an interval of the healthy one's, and a round still under way at
  // the stop has its slots uncounted).
  for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    const znehost::DeviceSummary& d = r.summary.devices[i];
    SCOPED_TRACE("device " + std::to_string(d.device));
    EXPECT_GT(d.rounds_skipped, 0u);
    EXPECT_NEAR(static_cast<double>(d.rounds + d.rounds_skipped), spanned, 5.0);
  }
  EXPECT_GT(r.summary.devices[1].records, 0u);
  EXPECT_EQ(r.summary.devices[2].records, 0u);
  EXPECT_EQ(r.summary.devices[2].no_replies, r.summary.devices[2].rounds);
}

INSTANTIATE_TEST_SUITE_P(Ticks, HostGridTick,
                         ::testing::Values(std::chrono::microseconds(0), znehost::RunOptions{}.tick,
                                           std::chrono::microseconds(4000)));

// A device without an interval polls back to back: its replies are taken as they come, not at
// the loop's tick, here a long one (its rounds would take at least a tick each).
TEST(HostGrid, BackToBackRoundsDoNotWaitForTheTick) {
  constexpr uint64_t kRounds = 20;
  constexpr std::chrono::milliseconds kTick{250};
  const tqsim::Registers regs = quiet(distinct_registers(5));
  ScriptedUnit unit({{0, regs}});
  auto o = options({device(tcp_uri(unit.port()), 1)}, kRounds, 0, 1000);
  o.tick = kTick;
  const Clock::time_point start = Clock::now();
  const HostRun r = run(o);
  const auto took = Clock::now() - start;
  ASSERT_EQ(r.summary.devices.size(), 1u);
  EXPECT_EQ(r.summary.devices[0].records, kRounds);
  EXPECT_EQ(r.summary.devices[0].no_replies, 0u);
  // Every round on the tick would take 5 s.
  EXPECT_LT(took, kTick * kRounds / 4);
}

// One connect at a time: the unit that never answers a connect holds the turn until its connect
// times out, and the healthy unit, whose first slot comes later, connects only then (its own
// timeout, longer, begins with its turn); a refused connect gives its turn back at once.
TEST(HostGrid, ConnectsWaitTheirTurn) {
  const tqsim::Registers regs = quiet(distinct_registers(3));
  ScriptedUnit healthy({{0, regs}});
  host_testing::FullAcceptQueue hanging;
  host_testing::ClosedPort refusing;
  // First slots at 0.236, 0.618 and 0.854 of the interval for ids 2, 1 and 3.
  auto hang_spec = device(tcp_uri(hanging.port()), 2);
  hang_spec.timeout_ms = 100;
  auto o =
      options({hang_spec, device(tcp_uri(healthy.port()), 1), device(tcp_uri(refusing.port()), 3)},
              2, 20, 1000);
  o.connects_at_once = 1;
  const HostRun r = run(o);

  ASSERT_EQ(r.summary.devices.size(), 3u);
  EXPECT_EQ(r.summary.devices[1].records, 2u);
  EXPECT_EQ(r.summary.devices[1].port_errors, 0u) << r.summary.devices[1].last_port_error.data();
  const auto hang_errors = of(r.events, "error", 2);
  const auto refused = of(r.events, "error", 3);
  ASSERT_EQ(hang_errors.size(), 2u);
  ASSERT_EQ(refused.size(), 2u);
  for (const Json::Value& e : hang_errors) {
    EXPECT_NE(e["text"].asString().find(": timed out"), std::string::npos) << e;
  }
  for (const Json::Value& e : refused) {
    EXPECT_NE(e["text"].asString().find("Connection refused"), std::string::npos) << e;
  }
  // The healthy unit's first record comes after the hanging connect gave up its turn.
  std::size_t first_hang_error = r.events.size();
  std::size_t first_publish = r.events.size();
  for (std::size_t i = r.events.size(); i-- > 0;) {
    const Json::Value& e = r.events[i];
    if (e["event"] == "error" && e["device"] == 2) {
      first_hang_error = i;
    }
    if (e["event"] == "publish" && e["device"] == 1) {
      first_publish = i;
    }
  }
  EXPECT_LT(first_hang_error, first_publish);
}

}  // namespace
