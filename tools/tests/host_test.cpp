// The host in-process against real ports: the built plug-in loaded with dlopen, polling the
// simulator over loopback TCP and over a pseudo-terminal, with the reports read back as the
// JSON lines a user would see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "base/errors.h"
#include "host_run.h"
#include "loop/host.h"
#include "output/output.h"
#include "storage/history.h"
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
using host_testing::sequence;
using host_testing::sim_options;
using host_testing::tcp_uri;
using znehost::DeviceSpec;
using znehost::RunOptions;

namespace {

std::string be_hex(const tqsim::Registers& regs, std::size_t first, std::size_t count) {
  std::string out;
  char byte[3];
  for (std::size_t i = first; i < first + count; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", regs[i] >> 8);
    out += byte;
    std::snprintf(byte, sizeof byte, "%02x", regs[i] & 0xFF);
    out += byte;
  }
  return out;
}

}  // namespace

// The unit's registers come out in the published record, in every encoding, and the alarm
// checks follow the alarm inputs round by round.
TEST(HostOverTcp, PublishesTheRecordAndAlarmsTheRegistersDefine) {
  tqsim::Registers first = distinct_registers();
  first[71] = 1;       // smoke: active
  first[75] = 0x0101;  // water: low byte 1, active
  first[80] = 0x0100;  // over-temperature: low byte 0, clear
  first[81] = 2;       // under-temperature: not exactly 1, clear
  first[82] = 0;
  first[160] = 1;  // smoke 2: active
  tqsim::Registers second = first;
  second[71] = 0;  // smoke clears in round 2
  second[22] = 0xBEEF;

  tqsim::TcpServer sim(sim_options(first));
  const HostRun r = run(options({device(tcp_uri(sim.port()), 7)}, 2), znehost::Format::jsonl,
                        [&] { sim.set_registers(second); });

  const auto publishes = of(r.events, "publish");
  ASSERT_EQ(publishes.size(), 2u);
  const Json::Value& p = publishes[0];
  EXPECT_EQ(p["device"].asInt(), 7);
  EXPECT_EQ(p["data_id"].asInt(), 5101);
  EXPECT_EQ(p["length"].asInt(), 225);
  EXPECT_FALSE(p["flag"].asBool());
  expect_record_from(first, record_of(p));
  expect_record_from(second, record_of(publishes[1]));

  // One field of each encoding, computed here from the registers.
  const Json::Value& f = p["fields"];
  EXPECT_EQ(f.size(), 85u);
  EXPECT_EQ(f["dev_id"].asUInt(), 7u);                                     // u32
  EXPECT_EQ(f["reg0"].asUInt(), first[0] & 0xFFu);                         // low
  EXPECT_EQ(f["smoke_alarm"].asUInt(), 1u);                                // low
  EXPECT_EQ(f["reg22"].asUInt(), first[22]);                               // u16
  EXPECT_EQ(f["reg3_4"].asUInt(), (uint32_t{first[3]} << 16) | first[4]);  // pair
  EXPECT_EQ(f["reg158_159"].asUInt(), (uint32_t{first[158]} << 16) | first[159]);
  EXPECT_EQ(f["raw13_16"].asString(), be_hex(first, 13, 4));  // wire
  EXPECT_EQ(f["raw52_53"].asString(), be_hex(first, 52, 2));
  EXPECT_TRUE(std::regex_match(f["update_time"].asString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // Every event's time: ISO 8601 with the UTC offset.
  for (const Json::Value& e : r.events) {
    EXPECT_TRUE(std::regex_match(e["time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << e;
  }
  EXPECT_EQ(publishes[1]["fields"]["reg22"].asUInt(), 0xBEEFu);

  const auto alarms = of(r.events, "alarm");
  ASSERT_EQ(alarms.size(), 12u);
  const char* signals[] = {"TQ8240R_4",  "TQ8240R_8",  "TQ8240R_9",
                           "TQ8240R_10", "TQ8240R_11", "TQ8240R_26"};
  const char* names[] = {"烟感告警",     "水浸告警",     "温度过高告警",
                         "温度过低告警", "湿度过高告警", "烟感2告警"};
  const char* labels[] = {"smoke",
                          "water leak",
                          "temperature too high",
                          "temperature too low",
                          "humidity too high",
                          "smoke detector 2"};
  const bool round1[] = {true, true, false, false, false, true};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(signals[i]);
    EXPECT_EQ(alarms[i]["signal"].asString(), signals[i]);
    EXPECT_EQ(alarms[i]["name"].asString(), names[i]);
    EXPECT_EQ(alarms[i]["label"].asString(), labels[i]);
    EXPECT_EQ(alarms[i]["code"].asString(), "02401");
    EXPECT_EQ(alarms[i]["seq"].asUInt64(), i + 1);
    EXPECT_EQ(alarms[i]["state"].asBool(), round1[i]);
    // The first round has no earlier state: first, and not changed.
    EXPECT_TRUE(alarms[i]["first"].asBool());
    EXPECT_FALSE(alarms[i]["changed"].asBool());
    // Round 2: only the smoke alarm changed.
    EXPECT_EQ(alarms[6 + i]["state"].asBool(), i == 0 ? false : round1[i]);
    EXPECT_FALSE(alarms[6 + i]["first"].asBool());
    EXPECT_EQ(alarms[6 + i]["changed"].asBool(), i == 0);
  }
  // Publish, its six checks, then the next round.
  EXPECT_EQ(
      sequence(r.events, 7, {"publish", "alarm"}),
      std::vector<std::string>({"publish", "alarm", "alarm", "alarm", "alarm", "alarm", "alarm",
                                "publish", "alarm", "alarm", "alarm", "alarm", "alarm", "alarm"}));
}

// The same frames over a pseudo-terminal, the port set up as a 9600 baud 8N1 serial line.
TEST(HostOverSerial, PollsThroughAPtyAt9600Baud) {
  const tqsim::Registers regs = quiet(distinct_registers(3));
  tqsim::PtyServer sim(sim_options(regs));
  const HostRun r = run(options({device("serial:" + sim.path() + "?baud=9600")}, 2));
  const auto publishes = of(r.events, "publish");
  ASSERT_EQ(publishes.size(), 2u);
  expect_record_from(regs, record_of(publishes[0]));
  expect_record_from(regs, record_of(publishes[1]));
  EXPECT_TRUE(of(r.events, "no_reply").empty());
  EXPECT_TRUE(of(r.events, "dropped").empty());
  EXPECT_TRUE(host_testing::eventually([&] { return sim.requests() == 2u; })) << sim.requests();
}

struct Delivery {
  const char* name;
  unsigned chunk;
  unsigned delay_ms;
};

void PrintTo(const Delivery& d, std::ostream* os) {
  *os << d.name;
}

class HostReplyDelivery : public ::testing::TestWithParam<Delivery> {};

// However the reply is cut up and spaced, its pieces go to the device in order and make the
// same record.
TEST_P(HostReplyDelivery, GathersTheReplyFromItsPieces) {
  const tqsim::Registers regs = quiet(distinct_registers(5));
  tqsim::Options opts = sim_options(regs);
  opts.chunk = GetParam().chunk;
  opts.delay_ms = GetParam().delay_ms;
  tqsim::TcpServer sim(opts);
  const HostRun r = run(options({device(tcp_uri(sim.port()))}, 2, 10, 2000));
  const auto publishes = of(r.events, "publish");
  ASSERT_EQ(publishes.size(), 2u);
  expect_record_from(regs, record_of(publishes[0]));
  expect_record_from(regs, record_of(publishes[1]));
  EXPECT_TRUE(of(r.events, "no_reply").empty());
}

INSTANTIATE_TEST_SUITE_P(Pieces, HostReplyDelivery,
                         ::testing::Values(Delivery{"whole_after_delay", 0, 60},
                                           Delivery{"bytes", 1, 0}, Delivery{"sevens_spaced", 7, 2},
                                           Delivery{"header_split", 5, 3},
                                           Delivery{"hundreds_spaced", 100, 40}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct FaultCase {
  const char* name;
  tqsim::Fault fault;
  uint32_t held;  // bytes the device holds when the round times out
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class HostFaultyUnit : public ::testing::TestWithParam<FaultCase> {};

// Every second reply is faulty but starts with the right header: that round times out with
// what the device held, and the next round, answered properly, publishes again. (Replies whose
// header is wrong are reported as bad replies instead: host_faults_test.cpp.)
TEST_P(HostFaultyUnit, ReportsNoReplyAndRecovers) {
  const tqsim::Registers regs = quiet(distinct_registers(7));
  tqsim::Options opts = sim_options(regs);
  opts.fault = GetParam().fault;
  opts.fault_every = 2;
  tqsim::TcpServer sim(opts);
  const HostRun r = run(options({device(tcp_uri(sim.port()))}, 4, 10, 150));

  EXPECT_EQ(sequence(r.events, 7, {"publish", "no_reply"}),
            std::vector<std::string>({"publish", "no_reply", "publish", "no_reply"}));
  for (const Json::Value& e : of(r.events, "no_reply")) {
    EXPECT_EQ(e["held"].asUInt(), GetParam().held);
    // Since the record just before it: at least the timeout.
    ASSERT_TRUE(e["age_s"].isDouble() || e["age_s"].isIntegral()) << e;
    EXPECT_GE(e["age_s"].asDouble(), 0.14);
    EXPECT_LT(e["age_s"].asDouble(), 5.0);
  }
  const auto publishes = of(r.events, "publish");
  ASSERT_EQ(publishes.size(), 2u);
  expect_record_from(regs, record_of(publishes[1]));
}

INSTANTIATE_TEST_SUITE_P(Faults, HostFaultyUnit,
                         ::testing::Values(FaultCase{"silent", tqsim::Fault::silent, 0},
                                           FaultCase{"short_reply", tqsim::Fault::short_reply,
                                                     100}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A unit that never answers: no record to be old, so age_s is null.
TEST(HostFaultyUnit, SilentFromTheStartHasNoRecordAge) {
  tqsim::Options opts;
  opts.fault = tqsim::Fault::silent;
  tqsim::TcpServer sim(opts);
  const HostRun r = run(options({device(tcp_uri(sim.port()))}, 2, 10, 60));
  const auto timeouts = of(r.events, "no_reply");
  ASSERT_EQ(timeouts.size(), 2u);
  EXPECT_TRUE(timeouts[0]["age_s"].isNull());
  EXPECT_TRUE(timeouts[1]["age_s"].isNull());
  EXPECT_TRUE(of(r.events, "publish").empty());
}

// A unit that hangs up mid-reply: reported, the round times out, the next one reconnects.
TEST(HostFaultyUnit, ReconnectsAfterTheUnitHangsUp) {
  const tqsim::Registers regs = quiet(distinct_registers(9));
  tqsim::Options opts = sim_options(regs);
  opts.fault = tqsim::Fault::close;
  opts.fault_every = 2;
  tqsim::TcpServer sim(opts);
  const HostRun r = run(options({device(tcp_uri(sim.port()))}, 3, 10, 200));
  EXPECT_EQ(sequence(r.events, 7, {"publish", "no_reply", "error"}),
            std::vector<std::string>({"publish", "error", "no_reply", "publish"}));
  const auto errors = of(r.events, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0]["text"].asString().find("closed"), std::string::npos) << errors[0];
  EXPECT_EQ(of(r.events, "no_reply")[0]["held"].asUInt(), 50u);
  expect_record_from(regs, record_of(of(r.events, "publish")[1]));
}

// A reply that comes after the timeout is still on the port when the next poll starts: it is
// dropped before the request, and the next record is the next reply's, not the late one's.
TEST(HostLateReply, DropsTheStaleReplyBeforeTheNextRequest) {
  const tqsim::Registers late = quiet(distinct_registers(11));
  tqsim::Registers next = quiet(distinct_registers(12));
  next[22] = 0x1234;
  host_testing::ScriptedUnit unit({{200, late}, {0, next}});
  const HostRun r = run(options({device(tcp_uri(unit.port()), 7, 9)}, 2, 400, 80));

  EXPECT_EQ(sequence(r.events, 7, {"publish", "no_reply", "dropped"}),
            std::vector<std::string>({"no_reply", "dropped", "publish"}));
  const auto dropped = of(r.events, "dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["bytes"].asInt(), 331);
  const auto publishes = of(r.events, "publish");
  ASSERT_EQ(publishes.size(), 1u);
  expect_record_from(next, record_of(publishes[0]));
  EXPECT_EQ(publishes[0]["fields"]["reg22"].asUInt(), 0x1234u);

  // Both polls as the unit must see them: transaction ids 1 and 2, unit 9, 161 registers.
  const auto requests = unit.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], std::vector<uint8_t>({0, 1, 0, 0, 0, 6, 9, 3, 0, 0, 0, 0xA1}));
  EXPECT_EQ(requests[1], std::vector<uint8_t>({0, 2, 0, 0, 0, 6, 9, 3, 0, 0, 0, 0xA1}));
}

// Two devices in one loop: the one whose unit is silent waits out its timeouts while the other
// keeps publishing on its own schedule.
TEST(HostSeveralDevices, AStalledUnitDoesNotHoldBackTheOthers) {
  const tqsim::Registers regs = quiet(distinct_registers(13));
  tqsim::TcpServer live(sim_options(regs));
  tqsim::Options stalled_opts;
  stalled_opts.fault = tqsim::Fault::silent;
  tqsim::TcpServer stalled(stalled_opts);

  const HostRun r = run(options(
      {device(tcp_uri(stalled.port()), 2, 5), device(tcp_uri(live.port()), 1, 3)}, 3, 20, 250));

  const auto live_publishes = of(r.events, "publish", 1);
  ASSERT_EQ(live_publishes.size(), 3u);
  for (const Json::Value& p : live_publishes) {
    expect_record_from(regs, record_of(p));
    EXPECT_EQ(p["fields"]["dev_id"].asUInt(), 1u);
  }
  EXPECT_EQ(of(r.events, "no_reply", 2).size(), 3u);
  EXPECT_TRUE(of(r.events, "publish", 2).empty());
  // All three live rounds happen inside the stalled device's first timeout.
  std::size_t third_publish = 0;
  std::size_t first_timeout = 0;
  std::size_t publishes_seen = 0;
  for (std::size_t i = 0; i < r.events.size(); ++i) {
    const Json::Value& e = r.events[i];
    if (e["event"] == "publish" && e["device"] == 1 && ++publishes_seen == 3) {
      third_publish = i;
    }
    if (e["event"] == "no_reply" && e["device"] == 2 && first_timeout == 0) {
      first_timeout = i;
    }
  }
  EXPECT_LT(third_publish, first_timeout);
}

// Every record the device stores is a committed row, read back as it was published.
TEST(HostHistory, StoresEveryRecordAsARow) {
  host_testing::TempDir dir;
  const tqsim::Registers regs = quiet(distinct_registers(15));
  tqsim::TcpServer sim(sim_options(regs));
  RunOptions o = options({device(tcp_uri(sim.port()), 4)}, 3);
  o.history = dir.file("history.db");
  const HostRun r = run(o);

  const auto publishes = of(r.events, "publish");
  const auto stored = of(r.events, "history");
  ASSERT_EQ(publishes.size(), 3u);
  ASSERT_EQ(stored.size(), 3u);

  const znehost::HistoryDb db(o.history);
  const auto rows = db.rows(std::nullopt, std::nullopt);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].row, stored[i]["row"].asInt64());
    EXPECT_EQ(rows[i].device, 4u);
    EXPECT_EQ(rows[i].data_id, 5101);
    EXPECT_EQ(stored[i]["length"].asInt(), 225);
    EXPECT_EQ(rows[i].record, record_of(publishes[i]));
  }
  EXPECT_EQ(db.rows(4, 2).size(), 2u);
  EXPECT_EQ(db.rows(4, 2).back().row, rows.back().row);
  EXPECT_TRUE(db.rows(5, std::nullopt).empty());
}

// The plug-in's own lines: log events in jsonl (stdout stays pure JSON), prefixed lines in
// text when asked for (plugin_log) and none otherwise; std::cout is the program's again
// afterwards.
TEST(HostPluginOutput, CapturesWhatThePluginWritesToStdout) {
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers())));
  DeviceSpec spec = device(tcp_uri(sim.port()), 7);
  spec.settings["appSetting"]["b_mode"] = "3";
  spec.settings["thresholdSetting"]["TQ8240R_4"]["SignalName"] = "smoke";

  std::streambuf* const before = std::cout.rdbuf();
  const HostRun json = run(options({spec}, 1));
  EXPECT_EQ(std::cout.rdbuf(), before);
  std::vector<std::string> lines;
  for (const Json::Value& e : of(json.events, "log", 7)) {
    lines.push_back(e["text"].asString());
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "InitSetting 7 b_mode_:3");
  EXPECT_EQ(lines.back(), "rvSize is 0");

  const HostRun plain = run(options({spec}, 1), znehost::Format::text);
  EXPECT_EQ(plain.text.find("[dev 7]"), std::string::npos) << plain.text;
  EXPECT_NE(plain.text.find("  alarms: "), std::string::npos) << plain.text;
  znehost::RunOptions with_log = options({spec}, 1);
  with_log.plugin_log = true;
  const HostRun text = run(with_log, znehost::Format::text);
  EXPECT_NE(text.text.find("[dev 7] InitSetting 7 b_mode_:3\n"), std::string::npos) << text.text;
  EXPECT_NE(text.text.find("[dev 7] rvSize is 0\n"), std::string::npos);
  EXPECT_NE(text.text.find("  alarms: 烟感告警(smoke)=off 水浸告警(water leak)=off"),
            std::string::npos)
      << "no change mark on the first round";
  EXPECT_NE(text.text.find(" reg0="), std::string::npos);
  EXPECT_NE(text.text.find(" update_time="), std::string::npos);
}

// The cache: written with the last record at the end of a run, restored through LoadFromCache
// at the start of the next, before any reply. The restored record is the earlier run's last
// reading, not one of this run: shown once as `restored` with the time it was read, the bytes as
// cached (the plug-in's round on it stamps the restore's time), never stored as history nor
// counted as a record, so a run in which the unit stays silent has no record (exit status 3) and
// leaves the cache as it was.
TEST(HostCache, RestoresTheLastRecordAtStartAsARestoredRecordNotAReading) {
  host_testing::TempDir dir;
  const tqsim::Registers regs = quiet(distinct_registers(17));
  std::vector<uint8_t> last;
  std::string last_time;
  const std::string history = dir.file("history.db");
  {
    tqsim::TcpServer sim(sim_options(regs));
    DeviceSpec spec = device(tcp_uri(sim.port()), 7);
    spec.cache = dir.file("cache.bin");
    RunOptions o = options({spec}, 2);
    o.history = history;
    const HostRun r = run(o);
    ASSERT_EQ(of(r.events, "publish").size(), 2u);
    last = record_of(of(r.events, "publish").back());
    std::ifstream file(spec.cache, std::ios::binary);
    const std::vector<uint8_t> cached((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
    EXPECT_EQ(cached, last);
    last_time = znehost::HistoryDb(history).rows(std::nullopt, 1).at(0).time;
  }
  tqsim::Options silent;
  silent.fault = tqsim::Fault::silent;
  tqsim::TcpServer sim(silent);
  DeviceSpec spec = device(tcp_uri(sim.port()), 7);
  spec.cache = dir.file("cache.bin");
  RunOptions o = options({spec}, 1, 10, 50);
  o.history = history;
  const HostRun r = run(o);
  EXPECT_EQ(sequence(r.events, 7, {"restored", "publish", "no_reply", "history", "alarm"}),
            std::vector<std::string>({"restored", "no_reply"}));
  ASSERT_EQ(of(r.events, "restored").size(), 1u);
  const Json::Value restored = of(r.events, "restored")[0];
  EXPECT_EQ(record_of(restored), last);
  // Read at the second the record's own time says (the row's time has its milliseconds).
  EXPECT_EQ(restored["time"].asString().substr(0, 19), last_time.substr(0, 19));
  EXPECT_EQ(restored["time"].asString().substr(19, 4), ".000");
  EXPECT_EQ(restored["time"].asString().substr(23), last_time.substr(23));
  EXPECT_EQ(r.summary.devices.at(0).records, 0u);
  EXPECT_EQ(znehost::run_status(r.summary), 3);
  EXPECT_EQ(znehost::HistoryDb(history).rows(std::nullopt, std::nullopt).size(), 2u);
  std::ifstream file(spec.cache, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>()),
            last);
}

// The metrics show a restored record as stale from the start: the device is not up, its record
// not counted, its readings not exposed, and its last record's time is the cached record's own.
TEST(HostCache, MetricsShowARestoredRecordAsStale) {
  host_testing::TempDir dir;
  const std::string cache = dir.file("cache.bin");
  {
    tqsim::TcpServer sim(sim_options(quiet(distinct_registers(17))));
    DeviceSpec spec = device(tcp_uri(sim.port()), 7);
    spec.cache = cache;
    ASSERT_EQ(of(run(options({spec}, 1)).events, "publish").size(), 1u);
  }
  const double written =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  uint16_t silent_port = 0;
  const int silent = host_testing::listen_on_loopback(8, silent_port, "silent unit");
  DeviceSpec spec = device(tcp_uri(silent_port), 7);
  spec.cache = cache;
  RunOptions o = options({spec}, 1, 100, 100);
  o.metrics.emplace();
  std::string error;
  ASSERT_TRUE(znehost::parse_metrics_address("127.0.0.1:0", *o.metrics, error, true)) << error;
  uint16_t port = 0;
  o.on_metrics_listening = [&](uint16_t p) { port = p; };
  std::string scraped;
  o.on_round_end = [&](uint32_t, uint64_t, bool) { scraped = host_testing::fetch_metrics(port); };
  const HostRun r = run(o);
  close(silent);
  ASSERT_EQ(of(r.events, "restored").size(), 1u);
  EXPECT_NE(scraped.find("\nzne_host_device_up{device=\"7\"} 0\n"), std::string::npos) << scraped;
  EXPECT_NE(scraped.find("\nzne_host_device_records_total{device=\"7\"} 0\n"), std::string::npos);
  EXPECT_EQ(scraped.find("tq8240r_reg22{"), std::string::npos) << "a stale reading is exposed";
  const std::string stamp = "zne_host_device_last_record_timestamp_seconds{device=\"7\"} ";
  const std::size_t at = scraped.find(stamp);
  ASSERT_NE(at, std::string::npos) << scraped;
  const double last = std::stod(scraped.substr(at + stamp.size()));
  // The record's own time is to the second, taken in the first run.
  EXPECT_LE(last, written + 1);
  EXPECT_GT(last, written - 30);
}

namespace {

// The size of this process's table of descriptors, as the kernel reports it.
std::size_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) {
      return std::stoul(line.substr(7));
    }
  }
  ADD_FAILURE() << "no FDSize in /proc/self/status";
  return 0;
}

// The lowest descriptor number free now.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::close(fd);
  return fd;
}

}  // namespace

// The table of descriptors is sized for every device's port during set-up: grown later, while
// thousands of devices connect, each doubling of it stops the loop for an RCU grace period.
// Set-up opens no descriptor for a TCP device, so the table is as set-up left it; and nothing
// of it stays open once the host is gone.
TEST(HostSetUp, SizesTheDescriptorTableForEveryPortBeforeAnyConnects) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::size_t before = descriptor_table_size();
  const std::size_t devices = std::min<std::size_t>(before + 500, limit.rlim_cur / 2);
  ASSERT_GT(devices + 320, before) << "the open-file limit is too low for this test";
  const int free_before = lowest_free_descriptor();
  std::vector<DeviceSpec> specs;
  for (std::size_t i = 0; i < devices; ++i) {
    specs.push_back(device("tcp://127.0.0.1:9", static_cast<uint32_t>(i + 1)));
  }
  {
    std::ostringstream out;
    znehost::Output output(out, znehost::Format::jsonl);
    znehost::Host host(options(std::move(specs), 1), output);
    EXPECT_GE(descriptor_table_size(), std::min<std::size_t>(devices + 320, limit.rlim_cur));
  }
  EXPECT_EQ(lowest_free_descriptor(), free_before);
}
