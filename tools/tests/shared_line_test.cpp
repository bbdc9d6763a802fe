// Several units on one port, as a site wires them: on one serial line (the simulator's pty
// standing for the bus) or behind one Modbus TCP gateway (the simulator's TCP server), each unit
// at its own address with its own register image. The real program polls them through one open
// line or one connection, one exchange at a time, and every record goes to the device that asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support.h"
#include "tqsim/simulator.h"

using host_testing::distinct_registers;
using host_testing::hex_bytes;
using host_testing::of;
using host_testing::parse_jsonl;
using host_testing::Process;
using host_testing::quiet;
using host_testing::TempDir;

namespace {

constexpr std::chrono::milliseconds kLimit{20000};

// A line of units `ids`, unit k with the image of salt k (distinct_registers), and `faults` of
// some of them.
tqsim::Options line_of(const std::vector<uint8_t>& ids,
                       const std::vector<std::pair<uint8_t, tqsim::Fault>>& faults = {}) {
  tqsim::Options o;
  for (const uint8_t id : ids) {
    tqsim::Options::Unit unit;
    unit.id = id;
    unit.registers = quiet(distinct_registers(id));
    for (const auto& [faulty, fault] : faults) {
      if (faulty == id) {
        unit.fault = fault;
      }
    }
    o.units.push_back(unit);
  }
  return o;
}

// Registers 13 to 16 of unit `id`'s image, high byte first: the record carries them as they
// come (its raw13_16 field), so a record holds them only when it was read from that unit.
std::vector<uint8_t> mark_of(uint8_t id) {
  const tqsim::Registers regs = quiet(distinct_registers(id));
  std::vector<uint8_t> mark;
  for (std::size_t r = 13; r <= 16; ++r) {
    mark.push_back(static_cast<uint8_t>(regs[r] >> 8));
    mark.push_back(static_cast<uint8_t>(regs[r] & 0xFF));
  }
  return mark;
}

bool holds(const std::vector<uint8_t>& record, const std::vector<uint8_t>& mark) {
  return std::search(record.begin(), record.end(), mark.begin(), mark.end()) != record.end();
}

// The events of the whole lines written so far.
std::vector<Json::Value> events_of(const std::string& out) {
  return parse_jsonl(out.substr(0, out.rfind('\n') + 1));
}

// Every record of `device` was read from unit `unit`, and none from the other units.
void expect_records_from(const std::string& out, int device, uint8_t unit,
                         const std::vector<uint8_t>& others) {
  for (const Json::Value& p : of(events_of(out), "publish", device)) {
    const std::vector<uint8_t> record = hex_bytes(p["record"].asString());
    EXPECT_TRUE(holds(record, mark_of(unit))) << "device " << device << ": " << p;
    for (const uint8_t other : others) {
      EXPECT_FALSE(holds(record, mark_of(other)))
          << "device " << device << " has unit " << int{other} << "'s registers";
    }
  }
}

// A config of `devices` (entries as JSON), with `more` top-level keys.
std::string config(const std::vector<std::string>& devices, const std::string& more = "") {
  std::string text =
      "{\"format\": \"jsonl\", \"no_interval_floor\": true" + more + ",\n \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    text += (i == 0 ? "\n  " : ",\n  ") + devices[i];
  }
  return text + "]}\n";
}

std::string entry(uint32_t id, unsigned addr, const std::string& uri,
                  const std::string& more = "") {
  return "{\"id\": " + std::to_string(id) + ", \"addr\": " + std::to_string(addr) +
         ", \"device\": \"" + uri + "\"" + more + "}";
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// One bus, two ways of wiring it: the same three devices, units 1 and 2 answering from their own
// images and unit 3 not on the line (silent, as a unit powered off).
struct Wiring {
  const char* name;
  bool serial;
};

void PrintTo(const Wiring& w, std::ostream* os) {
  *os << w.name;
}

class ThreeUnits : public ::testing::TestWithParam<Wiring> {};

// Every record goes to the device that asked, the silent unit costs its own timeouts only, and
// on TCP the three devices share one connection.
TEST_P(ThreeUnits, RecordsGoToTheDeviceThatAskedOverOnePort) {
  const tqsim::Options opts = line_of({1, 2});
  std::unique_ptr<tqsim::PtyServer> pty;
  std::unique_ptr<tqsim::TcpServer> tcp;
  std::string uri;
  if (GetParam().serial) {
    pty = std::make_unique<tqsim::PtyServer>(opts);
    uri = "serial:" + pty->path();
  } else {
    tcp = std::make_unique<tqsim::TcpServer>(opts);
    uri = host_testing::tcp_uri(tcp->port());
  }
  TempDir dir;
  dir.write("site.json", config({entry(1, 1, uri), entry(2, 2, uri), entry(3, 3, uri)},
                                ", \"interval_ms\": 200, \"timeout_ms\": 150"));
  Process host({"run", "--config", dir.file("site.json")});
  ASSERT_TRUE(host.read_until(
      [](const std::string& out) {
        const auto events = events_of(out);
        return of(events, "publish", 1).size() >= 4 && of(events, "publish", 2).size() >= 4 &&
               of(events, "no_reply", 3).size() >= 2;
      },
      kLimit))
      << host.out() << host.err();
  if (tcp) {
    EXPECT_EQ(tcp->connections(), 1u) << "the gateway's devices share one connection";
  }
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(kLimit), 3) << host.err();  // device 3 had no record

  expect_records_from(host.out(), 1, 1, {2, 3});
  expect_records_from(host.out(), 2, 2, {1, 3});
  const auto events = events_of(host.out());
  EXPECT_TRUE(of(events, "publish", 3).empty());
  EXPECT_TRUE(of(events, "bad_reply").empty()) << host.out();
  EXPECT_TRUE(of(events, "error", 1).empty() && of(events, "error", 2).empty()) << host.out();
  // The summary names the whole port of each device.
  EXPECT_NE(host.err().find("device 2 (" + uri + "): rounds"), std::string::npos) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Wirings, ThreeUnits,
                         ::testing::Values(Wiring{"serialLine", true}, Wiring{"tcpGateway", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A unit that floods the line or answers garbage, between two healthy ones: it is reported (its
// replies rejected, what follows dropped) and holds the line no longer than its own timeout; the
// two others get a record every round.
class BadUnitOnTheLine : public ::testing::TestWithParam<tqsim::Fault> {};

TEST_P(BadUnitOnTheLine, CostsTheOthersNothingButItsTimeout) {
  tqsim::PtyServer sim(line_of({1, 2, 3}, {{2, GetParam()}}));
  const std::string uri = "serial:" + sim.path();
  TempDir dir;
  dir.write("site.json", config({entry(1, 1, uri), entry(2, 2, uri), entry(3, 3, uri)},
                                ", \"interval_ms\": 0, \"timeout_ms\": 250, \"rounds\": 5"));
  Process host({"run", "--config", dir.file("site.json")});
  EXPECT_EQ(host.finish(kLimit), 3) << host.err();
  const auto events = events_of(host.out());
  EXPECT_EQ(of(events, "publish", 1).size(), 5u) << host.out();
  EXPECT_EQ(of(events, "publish", 3).size(), 5u) << host.out();
  EXPECT_TRUE(of(events, "publish", 2).empty());
  EXPECT_GE(of(events, "bad_reply", 2).size(), 4u) << host.out();
  EXPECT_TRUE(of(events, "bad_reply", 1).empty() && of(events, "bad_reply", 3).empty())
      << host.out();
  expect_records_from(host.out(), 1, 1, {2, 3});
  expect_records_from(host.out(), 3, 3, {1, 2});
}

INSTANTIATE_TEST_SUITE_P(Faults, BadUnitOnTheLine,
                         ::testing::Values(tqsim::Fault::flood, tqsim::Fault::garbage),
                         [](const auto& param_info) {
                           return std::string(param_info.param == tqsim::Fault::flood ? "flood"
                                                                                      : "garbage");
                         });

// A unit that answers after its device has given up: the late reply comes in the next device's
// round, is told apart by its unit id and transaction id as a late reply to an earlier request
// of the line, and dropped; the reply after it is taken.
TEST(SharedLineReplies, ALateReplyOfOneUnitIsStaleToTheNext) {
  tqsim::Options opts = line_of({1, 2});
  opts.units[0].delay_ms = 400;
  tqsim::PtyServer sim(opts);
  const std::string uri = "serial:" + sim.path();
  TempDir dir;
  dir.write("site.json", config({entry(1, 1, uri, ", \"timeout_ms\": 250"),
                                 entry(2, 2, uri, ", \"timeout_ms\": 1500")},
                                ", \"interval_ms\": 0, \"rounds\": 3"));
  Process host({"run", "--config", dir.file("site.json")});
  EXPECT_EQ(host.finish(kLimit), 3) << host.err();
  const auto events = events_of(host.out());
  EXPECT_EQ(of(events, "publish", 2).size(), 3u) << host.out();
  const auto bad = of(events, "bad_reply", 2);
  EXPECT_GE(bad.size(), 2u) << host.out();
  for (const Json::Value& b : bad) {
    EXPECT_EQ(b["code"].asString(), "stale_reply") << b;
  }
  expect_records_from(host.out(), 2, 2, {1});
}

// A gateway that drops the connection (here after each cut-short reply of unit 2): the next
// device to poll connects again, once for all of them, and the others' rounds go on; the devices
// never hold more than the one connection.
TEST(SharedLineReplies, AGatewayThatDropsIsConnectedToAgainOnceForAll) {
  tqsim::TcpServer gateway(line_of({1, 2, 3}, {{2, tqsim::Fault::close}}));
  const std::string uri = host_testing::tcp_uri(gateway.port());
  TempDir dir;
  dir.write("site.json", config({entry(1, 1, uri), entry(2, 2, uri), entry(3, 3, uri)},
                                ", \"interval_ms\": 0, \"timeout_ms\": 300, \"rounds\": 0"));
  Process host({"run", "--config", dir.file("site.json")});
  std::size_t most = 0;
  ASSERT_TRUE(host.read_until(
      [&](const std::string& out) {
        most = std::max(most, gateway.connections());
        const auto events = events_of(out);
        return of(events, "publish", 1).size() >= 5 && of(events, "publish", 3).size() >= 5 &&
               of(events, "publish", 2).empty() && of(events, "no_reply", 2).size() >= 4;
      },
      kLimit))
      << host.out() << host.err();
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(kLimit), 3) << host.err();
  EXPECT_LE(most, 1u);
  const auto events = events_of(host.out());
  EXPECT_TRUE(of(events, "error", 1).empty() && of(events, "error", 3).empty()) << host.out();
  EXPECT_TRUE(of(events, "bad_reply", 1).empty() && of(events, "bad_reply", 3).empty())
      << host.out();
  expect_records_from(host.out(), 1, 1, {2, 3});
  expect_records_from(host.out(), 3, 3, {1, 2});
}

// A line asked for more exchanges a second than it carries is said to be, once, with the
// figures; one with room is not. At 9600 bit/s 8N1 one exchange and its pause take 361 ms.
TEST(SharedLineLoad, OverSubscriptionIsSaidOnceWithTheFigures) {
  struct Case {
    unsigned interval_ms;
    const char* said;  // "" for nothing said
  };
  for (const Case& c :
       {Case{500,
             "its 3 devices ask 6.00 exchanges a second, it carries about 2.77 (361 ms "
             "each); about 54 % of the rounds will be skipped"},
        Case{2000, ""}}) {
    tqsim::PtyServer sim(line_of({1, 2, 3}));
    const std::string port = "serial:" + sim.path();
    TempDir dir;
    dir.write("site.json",
              config({entry(1, 1, port), entry(2, 2, port), entry(3, 3, port)},
                     ", \"rounds\": 1, \"interval_ms\": " + std::to_string(c.interval_ms) +
                         ", \"ports\": {\"" + port + "\": {\"line\": \"baud=9600&mode=8N1\"}}"));
    Process host({"run", "--config", dir.file("site.json")});
    EXPECT_EQ(host.finish(kLimit), 0) << host.err();
    const std::string line = "port " + port + " is over-subscribed: ";
    if (*c.said == '\0') {
      EXPECT_EQ(host.err().find("over-subscribed"), std::string::npos) << host.err();
    } else {
      EXPECT_EQ(occurrences(host.err(), line), 1u) << host.err();
      EXPECT_NE(host.err().find(line + c.said), std::string::npos) << host.err();
    }
  }
}

// On a line that is paced as a real one (the simulator sends at 9600 bit/s) and over-subscribed,
// the devices take turns: each gets its records, the slots that pass while the others have the
// line are skipped and counted, and nothing queues up.
TEST(SharedLineLoad, AnOverSubscribedLineSkipsRoundsFairly) {
  tqsim::Options opts = line_of({1, 2, 3});
  opts.baud = 9600;
  tqsim::PtyServer sim(opts);
  const std::string port = "serial:" + sim.path();
  TempDir dir;
  dir.write("site.json", config({entry(1, 1, port), entry(2, 2, port), entry(3, 3, port)},
                                ", \"rounds\": 3, \"interval_ms\": 400, \"timeout_ms\": 1000"));
  Process host({"run", "--config", dir.file("site.json")});
  EXPECT_EQ(host.finish(kLimit), 0) << host.err();
  const auto events = events_of(host.out());
  for (int device = 1; device <= 3; ++device) {
    EXPECT_EQ(of(events, "publish", device).size(), 3u) << host.out();
    const std::regex skipped("device " + std::to_string(device) +
                             " \\([^)]*\\): .*rounds skipped ([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(host.err(), m, skipped)) << host.err();
    EXPECT_GE(std::stoi(m[1]), 1) << host.err();
  }
  EXPECT_TRUE(of(events, "no_reply").empty()) << host.out();
}

// The same unit id twice on one line, or one line with two settings, is refused before any port
// is opened; so is a line's settings given both in "ports" and in a device's URI.
TEST(SharedLineConfig, RefusesWhatCannotBeWired) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::string more;
    const char* said;
  };
  const std::string line = "serial:/dev/ttyS9";
  const std::vector<Case> cases = {
      {"sameUnit",
       {entry(1, 4, line), entry(2, 4, line)},
       "",
       "devices 1 and 2 both poll unit 4 on serial:/dev/ttyS9: each unit on a shared port has "
       "its own addr"},
      {"twoSettings",
       {entry(1, 1, line + "?baud=19200"), entry(2, 2, line)},
       "",
       "devices 1 and 2 name the line serial:/dev/ttyS9 with different settings "
       "(serial:/dev/ttyS9?baud=19200 and serial:/dev/ttyS9): give the line's settings once, in "
       "\"ports\""},
      {"settingsTwice",
       {entry(1, 1, line + "?baud=19200")},
       ", \"ports\": {\"serial:/dev/ttyS9\": {\"line\": \"mode=8E1\"}}",
       "device 1: the settings of serial:/dev/ttyS9 are in \"ports\" and in its URI "
       "serial:/dev/ttyS9?baud=19200: give them once, in \"ports\""},
      {"portWithOptions",
       {entry(1, 1, line)},
       ", \"ports\": {\"serial:/dev/ttyS9?baud=9600\": {}}",
       "a port is named by its URI without options"},
      {"lineOfTcp",
       {entry(1, 1, "tcp://127.0.0.1:9")},
       ", \"ports\": {\"tcp://127.0.0.1:9\": {\"line\": \"baud=9600\"}}",
       "only a serial line has line settings"},
      {"badLine",
       {entry(1, 1, line)},
       ", \"ports\": {\"serial:/dev/ttyS9\": {\"line\": \"mode=9N1\"}}",
       "unknown mode '9N1'"},
      {"pauseTooLong",
       {entry(1, 1, line)},
       ", \"ports\": {\"serial:/dev/ttyS9\": {\"pause_ms\": 60001}}",
       "pause_ms: must be an integer 0 to 60000"},
      {"unknownPortKey",
       {entry(1, 1, line)},
       ", \"ports\": {\"serial:/dev/ttyS9\": {\"pasue_ms\": 5}}",
       "unknown key \"pasue_ms\" (did you mean 'pause_ms'?)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("site.json", config(c.devices, c.more));
    Process host({"run", "--config", dir.file("site.json"), "--rounds", "1"});
    EXPECT_EQ(host.finish(kLimit), 2) << c.name << ": " << host.err();
    EXPECT_NE(host.err().find(c.said), std::string::npos) << c.name << ": " << host.err();
    EXPECT_EQ(occurrences(host.err(), "\n"), 1u) << c.name << ": " << host.err();
  }
}

// A reload that moves a device from the line to a gateway restarts it there (its records then
// come from the gateway's unit) and leaves the line's other devices as they were; one that changes
// the line's settings restarts the line's devices on the line set up anew.
TEST(SharedLineReload, MovesADeviceAndSetsTheLineUpAgain) {
  tqsim::PtyServer line(line_of({1, 2, 3}));
  tqsim::TcpServer gateway(line_of({7}));
  const std::string port = "serial:" + line.path();
  const std::string gw = host_testing::tcp_uri(gateway.port());
  TempDir dir;
  const std::string timing = ", \"interval_ms\": 100, \"timeout_ms\": 500";
  const auto ports = [&port](const char* settings) {
    return std::string(", \"ports\": {\"") + port + "\": {\"line\": \"" + settings + "\"}}";
  };
  dir.write("site.json", config({entry(1, 1, port), entry(2, 2, port), entry(3, 3, port)},
                                timing + ports("baud=9600")));
  Process host({"run", "--config", dir.file("site.json")});
  const auto publishes = [&host](int device) {
    return of(events_of(host.out()), "publish", device).size();
  };
  ASSERT_TRUE(host.read_until([&](const std::string&) { return publishes(3) >= 2; }, kLimit))
      << host.err();

  // Device 3 moves to unit 7 behind the gateway.
  std::filesystem::remove(dir.file("site.json"));
  dir.write("site.json", config({entry(1, 1, port), entry(2, 2, port), entry(3, 7, gw)},
                                timing + ports("baud=9600")));
  const auto from_gateway = [&host] {
    std::size_t n = 0;
    for (const Json::Value& p : of(events_of(host.out()), "publish", 3)) {
      n += holds(hex_bytes(p["record"].asString()), mark_of(7)) ? 1u : 0u;
    }
    return n;
  };
  host.kill_now(SIGHUP);
  ASSERT_TRUE(host.read_until(
      [&](const std::string&) {
        return host.err().find("restarted 3; unchanged 1 and 2") != std::string::npos &&
               from_gateway() >= 3;
      },
      kLimit))
      << host.err();
  // Its records are unit 3's until the reload, then unit 7's.
  bool moved = false;
  for (const Json::Value& p : of(events_of(host.out()), "publish", 3)) {
    const std::vector<uint8_t> record = hex_bytes(p["record"].asString());
    moved = moved || holds(record, mark_of(7));
    EXPECT_TRUE(holds(record, mark_of(moved ? 7 : 3))) << p;
  }

  // The line now at 19200 bit/s: its two devices start again on it.
  std::filesystem::remove(dir.file("site.json"));
  dir.write("site.json", config({entry(1, 1, port), entry(2, 2, port), entry(3, 7, gw)},
                                timing + ports("baud=19200")));
  host.kill_now(SIGHUP);
  ASSERT_TRUE(host.read_until(
      [&](const std::string&) {
        return host.err().find("restarted 1 and 2; unchanged 3") != std::string::npos;
      },
      kLimit))
      << host.err();
  const std::size_t one = publishes(1);
  const std::size_t two = publishes(2);
  ASSERT_TRUE(host.read_until(
      [&](const std::string&) { return publishes(1) >= one + 2 && publishes(2) >= two + 2; },
      kLimit))
      << host.err();
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(kLimit), 0) << host.err();
  expect_records_from(host.out(), 1, 1, {2, 3, 7});
  expect_records_from(host.out(), 2, 2, {1, 3, 7});
  FILE* p = popen(("stty -F '" + line.path() + "' speed 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char speed[64] = {};
  const std::size_t n = fread(speed, 1, sizeof speed - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(speed, n), "19200\n");
  EXPECT_TRUE(of(events_of(host.out()), "error").empty()) << host.out();
}

}  // namespace
