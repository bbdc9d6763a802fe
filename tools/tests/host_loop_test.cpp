// The loop never waits on one unit: a unit that never answers a connect, one that sends without
// pause, one that refuses, each beside a healthy unit that must keep its schedule; and the
// events every run writes are valid JSON, whatever the plug-in writes.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <json/reader.h>

#include "base/errors.h"
#include "host_run.h"
#include "loop/host.h"
#include "loop/rtu_check.h"
#include "output/output.h"
#include "support.h"

using host_testing::device;
using host_testing::distinct_registers;
using host_testing::expect_record_from;
using host_testing::HostRun;
using host_testing::of;
using host_testing::options;
using host_testing::quiet;
using host_testing::record_of;
using host_testing::run;
using host_testing::sim_options;
using host_testing::tcp_uri;

namespace {

// A unit that misbehaves, made for one test.
struct BadUnit {
  const char* name;
  std::function<std::shared_ptr<void>(uint16_t& port)> make;
  const char* error;  // a regular expression one of its error events must match
  // Whether its rounds wait out timeouts and back-offs (so the healthy unit must be done first),
  // or are each cut off at once (a unit that sends without pause: every round ends with an error).
  bool slow_rounds;
};

void PrintTo(const BadUnit& u, std::ostream* os) {
  *os << u.name;
}

template <typename Unit>
std::shared_ptr<void> make_unit(uint16_t& port) {
  auto unit = std::make_shared<Unit>();
  port = unit->port();
  return unit;
}

class HostBesideABadUnit : public ::testing::TestWithParam<BadUnit> {};

// The healthy unit publishes all its rounds while the bad one is still in its first ones; the bad
// one reports what happens to it, publishes nothing, and the run's status says so.
TEST_P(HostBesideABadUnit, TheHealthyUnitKeepsItsSchedule) {
  const tqsim::Registers regs = quiet(distinct_registers(41));
  tqsim::TcpServer healthy(sim_options(regs));
  uint16_t bad_port = 0;
  const std::shared_ptr<void> bad = GetParam().make(bad_port);

  const HostRun r =
      run(options({device(tcp_uri(bad_port), 2), device(tcp_uri(healthy.port()), 1)}, 4, 20, 300));

  const auto publishes = of(r.events, "publish", 1);
  ASSERT_EQ(publishes.size(), 4u);
  for (const Json::Value& p : publishes) {
    expect_record_from(regs, record_of(p));
  }
  EXPECT_TRUE(of(r.events, "publish", 2).empty());
  const auto errors = of(r.events, "error", 2);
  ASSERT_FALSE(errors.empty());
  bool matched = false;
  for (const Json::Value& e : errors) {
    matched = matched || std::regex_search(e["text"].asString(), std::regex(GetParam().error));
  }
  EXPECT_TRUE(matched) << errors[0];

  // The healthy unit never waits for the bad one: its rounds are all done before a slow bad
  // unit's last round has ended (that one waits out timeouts and back-offs of 250 ms and more);
  // a unit that sends without pause is cut off in every round, so reading it is bounded.
  std::size_t last_publish = 0;
  std::size_t last_bad_event = 0;
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const Json::Value& e = r.events[i];
    if (e["event"] == "publish" && e["device"] == 1) {
      last_publish = i;
    }
    if (e["device"] == 2) {
      last_bad_event = i;
    }
  }
  if (GetParam().slow_rounds) {
    EXPECT_LT(last_publish, last_bad_event);
  } else {
    EXPECT_EQ(errors.size(), 4u) << "every round of the bad unit is cut off";
  }

  ASSERT_EQ(r.summary.devices.size(), 2u);
  EXPECT_EQ(r.summary.devices[0].records, 0u);
  EXPECT_GE(r.summary.devices[0].port_errors, 1u);
  EXPECT_EQ(r.summary.devices[0].rounds, 4u);
  EXPECT_EQ(r.summary.devices[1].records, 4u);
  EXPECT_EQ(znehost::run_status(r.summary), znehost::kExitNoRecord);
}

INSTANTIATE_TEST_SUITE_P(
    Units, HostBesideABadUnit,
    ::testing::Values(
        BadUnit{"never_accepts", make_unit<host_testing::FullAcceptQueue>,
                "cannot connect to tcp://127\\.0\\.0\\.1:\\d+: timed out", true},
        BadUnit{"streams_without_pause", make_unit<host_testing::StreamingUnit>,
                "sends without pause \\(\\d+ bytes dropped (before the request|after a "
                "rejected reply)\\)",
                false},
        BadUnit{"refuses", make_unit<host_testing::ClosedPort>,
                "cannot connect to tcp://127\\.0\\.0\\.1:\\d+: Connection refused", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A stop request ends a run at once, even while a connect is still waiting for its deadline.
TEST(HostStop, EndsTheRunWhileAConnectWaits) {
  host_testing::FullAcceptQueue unit;
  int stop[2];
  ASSERT_EQ(pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
  znehost::RunOptions o = options({device(tcp_uri(unit.port()), 2)}, 0, 20, 60000);
  o.stop_fd = stop[0];
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(stop[1], &byte, 1);
  });
  const auto started = std::chrono::steady_clock::now();
  const HostRun r = run(o);
  stopper.join();
  close(stop[0]);
  close(stop[1]);
  // Far less than the 60 s the connect may take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(r.summary.stopped);
  ASSERT_EQ(r.summary.devices.size(), 1u);
  EXPECT_EQ(r.summary.devices[0].rounds, 0u);
}

// The RTU check itself: a known frame's CRC, and frames that are not RTU.
TEST(RtuCheck, KnowsAnRtuFrameFromOtherBytes) {
  const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  EXPECT_EQ(znehost::modbus_crc16(request, 6), 0xCDC5);
  EXPECT_TRUE(znehost::looks_like_rtu(request, sizeof request, 1));
  EXPECT_FALSE(znehost::looks_like_rtu(request, sizeof request, 2)) << "another unit";
  uint8_t damaged[sizeof request];
  std::copy(std::begin(request), std::end(request), damaged);
  damaged[3] ^= 1;
  EXPECT_FALSE(znehost::looks_like_rtu(damaged, sizeof damaged, 1)) << "CRC does not match";
  EXPECT_FALSE(znehost::looks_like_rtu(request, 4, 1)) << "too short for a frame";
  // This unit's own MBAP reply header is not RTU.
  const uint8_t mbap[] = {0x00, 0x01, 0x00, 0x00, 0x01, 0x45, 0x01, 0x03, 0x42};
  EXPECT_FALSE(znehost::looks_like_rtu(mbap, sizeof mbap, 1));
}

// A unit that answers in Modbus RTU on its serial line: no record, and the host says once what
// the bytes are and what to set, rather than only reporting bad replies round after round.
TEST(HostSerialFraming, SaysOnceThatTheUnitAnswersInRtu) {
  host_testing::RtuUnitPty unit(1);
  const HostRun r = run(options({device("serial:" + unit.path(), 7, 1)}, 3, 10, 200));
  EXPECT_TRUE(of(r.events, "publish").empty());
  EXPECT_EQ(of(r.events, "bad_reply").size() + of(r.events, "no_reply").size(), 3u);
  std::size_t rtu = 0;
  for (const Json::Value& e : of(r.events, "error", 7)) {
    if (e["text"].asString().find("looks like a Modbus RTU frame (unit 1, function 0x03, 9 bytes, "
                                  "CRC-16 matches)") != std::string::npos) {
      ++rtu;
      EXPECT_NE(e["text"].asString().find("same MBAP frames as Modbus TCP"), std::string::npos);
    }
  }
  EXPECT_EQ(rtu, 1u) << r.text;
}

// Every line of jsonl output is one JSON object, however odd the plug-in's lines: quotes,
// backslashes, control characters and bytes that are not UTF-8 (here in the settings keys the
// plug-in echoes). Valid text comes back as it was; each byte that is not UTF-8 becomes U+FFFD.
TEST(HostJsonLines, AreValidJsonWhateverThePluginWrites) {
  struct Key {
    std::string raw;
    std::string read_back;
  };
  const std::vector<Key> keys = {
      {"q\"uote\\back/slash", "q\"uote\\back/slash"},
      {std::string("ctl\x01\x1f\x7f\ttab", 9), std::string("ctl\x01\x1f\x7f\ttab", 9)},
      {"bad\xff\xfe utf8 \xc3", "bad\xef\xbf\xbd\xef\xbf\xbd utf8 \xef\xbf\xbd"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80",
       "overlong \xef\xbf\xbd\xef\xbf\xbd surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"中文 é ok", "中文 é ok"},
  };
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers(43))));
  znehost::DeviceSpec spec = device(tcp_uri(sim.port()), 7);
  spec.settings["appSetting"]["b_mode"] = "3";
  for (const Key& k : keys) {
    spec.settings["thresholdSetting"][k.raw]["SignalName"] = k.raw;
  }
  const HostRun r = run(options({spec}, 3));  // parse_jsonl fails the test on any bad line

  std::vector<std::string> logged;
  for (const Json::Value& e : of(r.events, "log", 7)) {
    logged.push_back(e["text"].asString());
  }
  for (const Key& k : keys) {
    EXPECT_NE(std::find(logged.begin(), logged.end(), "here " + k.read_back), logged.end())
        << k.read_back;
  }
  EXPECT_EQ(of(r.events, "publish", 7).size(), 3u);
  EXPECT_EQ(of(r.events, "alarm", 7).size(), 18u);
}

}  // namespace
