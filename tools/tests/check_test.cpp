// `zne-host check`: the plugins' threshold ranges, and --from against a running host's
// /status.json (a host run in-process, its metrics on a port it bound itself).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "cli/check.h"
#include "cli/cli.h"
#include "fields/field_map.h"
#include "host_run.h"
#include "support.h"
#include "support/eventually.h"

namespace {

using testing_support::eventually;
using znehost::CheckRange;

// A listener that takes connections (the kernel's backlog does) and never answers.
class SilentListener {
 public:
  // The helper is called in the body, not in the initializer list. By then both default member
  // initializers have run. Had fd_ been initialized from the call, the `= 0` of port_, declared
  // later, would have wiped the port number written there.
  SilentListener() { fd_ = host_testing::listen_on_loopback(8, port_, "silent listener"); }
  ~SilentListener() { close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor a second time, perhaps
  // after the number had been given to another file.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
using znehost::parse_check_range;

// A range alerts on values outside its ends, and a leading @ turns that round. "10" means 0 to 10,
// so -0.1 alerts and 0 does not. "10:" has no upper end and "~:10" no lower one, which the
// infinities show. "@10:20" alerts at 10 and stays quiet at 21.
TEST(CheckRange, ReadsTheGuidelinesRanges) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
    bool alerts;
  };
  // Each range at its edges: the ends belong to the range.
  const Case cases[] = {
      {"10", 10, false},   {"10", 10.1, true},   {"10", -0.1, true},   {"10", 0, false},
      {"10:", 10, false},  {"10:", 9.9, true},   {"10:", inf, false},  {"~:10", -inf, false},
      {"~:10", 10, false}, {"~:10", 10.5, true}, {"10:20", 15, false}, {"10:20", 20.1, true},
      {"10:20", 9, true},  {"@10:20", 15, true}, {"@10:20", 10, true}, {"@10:20", 21, false},
      {"-5:5", -5, false}, {"-5:5", -5.1, true}, {":5", 0, false},     {"2.5e1", 26, true},
      {"@~:0", -1, true},  {"@~:0", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_check_range("-w", c.text).alerts(c.value), c.alerts)
        << c.text << " with " << c.value;
  }
  // Among these, "20:10" has its ends reversed and "1:2:3" has a colon too many. "nan" is text
  // that the C library's number parsers accept, but every ordered comparison with it is false, so
  // it cannot serve as an end.
  for (const char* bad : {"", "@", "x", "20:10", "1:2:3", "10:abc", "~", "nan"}) {
    EXPECT_THROW(parse_check_range("-w", bad), znehost::HostError) << bad;
  }
}

TEST(CheckRange, ThresholdListsNameEachValueOnce) {
  const auto t = znehost::parse_check_thresholds("-c", "temperature_1=28,humidity_1=@40:50");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.at("humidity_1").inside);
  EXPECT_EQ(t.at("temperature_1").text, "28");
  // In turn: no '=', no name, a name given twice, a trailing comma, and an empty item in the
  // middle. Empty items are refused, not skipped.
  for (const char* bad : {"temperature_1", "=3", "a=1,a=2", "a=1,", "a=1,,b=2"}) {
    EXPECT_THROW(znehost::parse_check_thresholds("-c", bad), znehost::HostError) << bad;
  }
}

// A host polling the built-in simulator (device 7, every alarm off) and a unit on loopback with
// its smoke input on (device 8) under the sample map, its status on a port of its own choosing;
// stopped through its stop pipe.
class CheckFrom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    tqsim::Registers smoky = tqsim::default_registers();
    smoky[71] = 1;
    unit_ = std::make_unique<host_testing::ScriptedUnit>(
        std::vector<host_testing::ScriptedUnit::Step>{{0, smoky}});
    // One map, read once, is shared read-only by both devices.
    auto map = std::make_shared<const znehost::FieldMap>(
        znehost::read_field_map(std::string(TQ_SOURCE_DIR) + "/deploy/fields/tq8240r-sim.json"));
    auto sim = host_testing::device("sim", 7);
    sim.fields = map;
    sim.name = "hall";
    auto smoke = host_testing::device(host_testing::tcp_uri(unit_->port()), 8);
    smoke.fields = map;
    znehost::RunOptions o = host_testing::options({sim, smoke}, 0, 100, 1000);
    // Port 0 lets the kernel choose. The number comes back through on_metrics_listening, and port_
    // stays 0 until then, which is what the first wait below looks at.
    o.metrics = znehost::MetricsAddress{"127.0.0.1", 0, false};
    o.on_metrics_listening = [this](uint16_t port) { port_ = port; };
    o.stop_fd = stop_[0];
    // The options are captured by value, because the local `o` is gone once SetUp returns while
    // the host is still running.
    host_ = std::thread([this, o] {
      std::ostringstream out;
      znehost::Output output(out, znehost::Format::jsonl);
      znehost::run_host(o, output);
    });
    ASSERT_TRUE(eventually([this] { return port_.load() != 0; }, 5000));
    // Both devices up, with their records, before the checks.
    ASSERT_TRUE(eventually(
        [this] {
          // Until the first poll is in, the host has no record to judge, so the check itself is
          // repeated until it gives the expected answer for each device.
          return check({"--id", "8"}).line.find("smoke ON") != std::string::npos;
        },
        5000));
    ASSERT_TRUE(eventually([this] { return check({"--id", "7"}).status == 0; }, 5000));
  }
  // googletest calls this even when an ASSERT in SetUp failed, so the thread may not exist yet. If
  // it does, it must be joined here, since destroying a joinable std::thread ends the process. The
  // pipe is closed after the join because the host holds its read end as stop_fd.
  void TearDown() override {
    if (host_.joinable()) {
      const char byte = 1;
      ASSERT_EQ(write(stop_[1], &byte, 1), 1);
      host_.join();
    }
    close(stop_[0]);
    close(stop_[1]);
  }

  struct Answer {
    int status;
    std::string line;
  };
  // Runs the command in this process and also requires an empty standard error. SetUp's waits go
  // through here too, so an error message during start-up fails the test.
  Answer check(std::vector<std::string> more) {
    std::vector<std::string> args{"check", "--from",
                                  "http://127.0.0.1:" + std::to_string(port_.load())};
    args.insert(args.end(), more.begin(), more.end());
    std::ostringstream out;
    std::ostringstream err;
    const int status = znehost::run_cli(args, out, err);
    EXPECT_EQ(err.str(), "");
    return {status, out.str()};
  }

  int stop_[2] = {-1, -1};
  std::unique_ptr<host_testing::ScriptedUnit> unit_;
  std::atomic<uint16_t> port_{0};
  std::thread host_;
};

TEST_F(CheckFrom, AnswersForOneDeviceOfTheHost) {
  const Answer ok = check({"--id", "7"});
  EXPECT_EQ(ok.status, 0) << ok.line;
  EXPECT_EQ(ok.line.rfind("TQ8240R OK - device 7 (hall): temperature_1=23.5 \u00b0C, ", 0), 0u)
      << ok.line;
  // The unit's limits are its critical range; a percentage runs from 0 to 100.
  EXPECT_NE(ok.line.find(" 'temperature_1'=23.5C;;5:30;; "), std::string::npos) << ok.line;
  // The parts after the value are warning, critical, minimum and maximum. The warning part is
  // empty because no -w was given.
  EXPECT_NE(ok.line.find(" 'humidity_1'=45.6%;;~:80;0;100 "), std::string::npos) << ok.line;
  EXPECT_EQ(ok.line.back(), '\n');
  // The first newline is also the last character, so the answer is exactly one line.
  EXPECT_EQ(ok.line.find('\n'), ok.line.size() - 1);

  const Answer smoke = check({"--id", "8"});
  EXPECT_EQ(smoke.status, 2) << smoke.line;
  EXPECT_EQ(smoke.line.rfind("TQ8240R CRITICAL - device 8 (tcp://127.0.0.1:", 0), 0u);
  EXPECT_NE(smoke.line.find("): smoke ON, temperature_1=23.5"), std::string::npos) << smoke.line;

  // 23.5 lies above 23, so the device that answered 0 a moment ago now answers 1, and the range is
  // quoted as it was typed.
  const Answer warm = check({"--id", "7", "-w", "temperature_1=~:23"});
  EXPECT_EQ(warm.status, 1) << warm.line;
  EXPECT_NE(warm.line.find("temperature_1=23.5 \u00b0C (warning ~:23)"), std::string::npos);
}

TEST_F(CheckFrom, WholeHostIsItsWorstDeviceAndAnUnknownIdIsUnknown) {
  const Answer all = check({});
  EXPECT_EQ(all.status, 2) << all.line;
  EXPECT_NE(all.line.find("device 7 (hall): temperature_1=23.5"), std::string::npos);
  EXPECT_NE(all.line.find("; device 8 ("), std::string::npos) << all.line;
  // With several devices each label carries its device.
  EXPECT_NE(all.line.find(" 'device_7_temperature_1'=23.5C;"), std::string::npos) << all.line;
  EXPECT_NE(all.line.find(" 'device_8_temperature_1'=23.5C;"), std::string::npos) << all.line;

  const Answer missing = check({"--id", "9"});
  EXPECT_EQ(missing.status, 3) << missing.line;
  EXPECT_NE(missing.line.find("TQ8240R UNKNOWN - device 9"), std::string::npos) << missing.line;
}

TEST(CheckFromNothing, AHostThatIsNotThereIsUnknown) {
  host_testing::ClosedPort closed;
  std::ostringstream out;
  std::ostringstream err;
  const int status = znehost::run_cli(
      {"check", "--from", "http://127.0.0.1:" + std::to_string(closed.port())}, out, err);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out.str().rfind("TQ8240R UNKNOWN - cannot read http://127.0.0.1:", 0), 0u) << out.str();
  // A silent host: the check's own deadline.
  SilentListener silent;
  // The stream still holds the first answer, which has the same wording. Without clearing it, the
  // last check would pass on the old text.
  out.str("");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(znehost::run_cli({"check", "--from",
                              "http://127.0.0.1:" + std::to_string(silent.port()) + "/status.json",
                              "--timeout-ms", "300"},
                             out, err),
            3);
  // Ten times the 300 ms asked for, which leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_NE(out.str().find("TQ8240R UNKNOWN - cannot read"), std::string::npos) << out.str();
}

}  // namespace
