// Output fit for a service: a reader that stops reading does not stop the host, the journal
// gets lines in its own flavour, closed standard descriptors take nothing of the host's, and a
// quiet run prints what its log needs. The real program against the built-in simulator, and
// the host in-process against a loopback unit that changes and goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <json/reader.h>

#include "host_run.h"
#include "output/output.h"
#include "support.h"

using host_testing::device;
using host_testing::distinct_registers;
using host_testing::of;
using host_testing::options;
using host_testing::Process;
using host_testing::quiet;
using host_testing::sim_options;
using host_testing::tcp_uri;
using host_testing::TempDir;

namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool parses(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  return reader->parse(line.data(), line.data() + line.size(), &value, &errors) && value.isObject();
}

const std::vector<std::string> kFastRun = {"run",      "--interval-ms", "10", "--no-interval-floor",
                                           "--format", "jsonl"};

}  // namespace

// A reader that takes nothing for a while: the rounds go on, what does not fit is dropped as
// whole events, and once it reads again one event says how many; the summary counts them.
TEST(StalledReader, RoundsGoOnAndTheDropIsReportedWhenItReadsAgain) {
  Process host(kFastRun);
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(host.read_until(
      [](const std::string& out) { return out.find("\"output_dropped\"") != std::string::npos; },
      5000ms));
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(5000ms), 0);

  uint64_t dropped = 0;
  for (const std::string& line : lines_of(host.out())) {
    // Never part of an event: every line is one whole JSON object.
    ASSERT_TRUE(parses(line)) << line.substr(0, 200);
    if (line.find("\"output_dropped\"") != std::string::npos) {
      Json::Value v = host_testing::parse_jsonl(line + "\n").at(0);
      dropped += v["events"].asUInt64();
      EXPECT_GT(v["seconds"].asDouble(), 0.3);
    }
  }
  // A round is a publish and its six checks: the loop went on for dozens of rounds while the
  // reader read nothing.
  EXPECT_GE(dropped, 7u * 30);
  const std::regex summary("zne-host: ([0-9]+) output events not written");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(host.err(), m, summary)) << host.err();
  EXPECT_GE(std::stoull(m[1]), dropped);
}

// SIGTERM ends the run within a second however long the reader has not read.
TEST(StalledReader, StopEndsTheRunWithinASecond) {
  Process host(kFastRun);
  std::this_thread::sleep_for(2500ms);
  host.kill_now(SIGTERM);
  EXPECT_TRUE(host.ended_within(1000ms));
  host.finish(2000ms);
  EXPECT_NE(host.err().find("output events not written"), std::string::npos) << host.err();
}

// Standard input and output closed at start: the host's own descriptors do not take their
// place, and the run does its rounds.
TEST(ClosedDescriptors, TheRunDoesAllItsRounds) {
  Process host({"run", "--rounds", "3", "--interval-ms", "100"}, Process::kClosed);
  EXPECT_EQ(host.finish(10000ms), 0) << host.err();
  EXPECT_NE(host.err().find("rounds 3, records 3"), std::string::npos) << host.err();
}

// Standard output that is the journal ($JOURNAL_STREAM names it) gets each line with its
// priority and no time; any other output the usual lines.
TEST(Journal, LinesCarryTheirPriorityAndNoTimeOnlyOnTheJournalStream) {
  const TempDir dir;
  struct Case {
    bool matching;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    const std::string path = dir.write(c.matching ? "journal" : "other", "");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const std::string stream =
        std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + (c.matching ? 0 : 1));
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    Process host({"run", "--rounds", "2", "--interval-ms", "100", "--device", "sim"}, fd);
    close(fd);
    unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(host.finish(10000ms), 0) << host.err();
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_GT(lines.size(), 4u);
    // A time where a line starts (a record's own time field is further on).
    const std::regex time("^(<[346]>)?[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}");
    for (const std::string& line : lines) {
      if (c.matching) {
        EXPECT_TRUE(std::regex_search(line, std::regex("^<[346]>"))) << line;
        EXPECT_FALSE(std::regex_search(line, time)) << line;
      } else {
        EXPECT_EQ(line.rfind('<', 0), std::string::npos) << line;
      }
    }
    if (c.matching) {
      EXPECT_EQ(lines[0].rfind("<6>device 1  data 5101  225 bytes", 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(
          std::regex_search(lines[0], std::regex("^" + std::string("[0-9]{4}-[0-9]{2}-[0-9]{2}T"))))
          << lines[0];
    }
  }
}

// Quiet: of many rounds, the first record and the summary only.
TEST(QuietRun, ManyHealthyRoundsPrintTheFirstRecordOnly) {
  Process host({"run", "--quiet", "--rounds", "40", "--interval-ms", "10", "--no-interval-floor",
                "--format", "jsonl"});
  EXPECT_EQ(host.finish(10000ms), 0) << host.err();
  const std::vector<Json::Value> events = host_testing::parse_jsonl(host.out());
  EXPECT_EQ(of(events, "publish").size(), 1u);
  EXPECT_EQ(of(events, "alarm").size(), events.size() - 1);
  EXPECT_NE(host.err().find("rounds 40, records 40"), std::string::npos) << host.err();
}

namespace {

std::vector<Json::Value> quiet_run(znehost::RunOptions o) {
  std::ostringstream out;
  {
    znehost::OutputOptions quiet_output;
    quiet_output.quiet = true;
    znehost::Output output(out, znehost::Format::jsonl, quiet_output);
    znehost::run_host(o, output);
  }
  return host_testing::parse_jsonl(out.str());
}

}  // namespace

// An alarm that goes ON and off again shows exactly those two changes.
TEST(QuietRun, AnAlarmShowsExactlyItsChanges) {
  const tqsim::Registers clear = quiet(distinct_registers());
  tqsim::Registers smoke = clear;
  smoke[71] = 1;
  tqsim::TcpServer sim(sim_options(clear));
  znehost::RunOptions o = options({device(tcp_uri(sim.port()), 7)}, 10, 10);
  o.on_round_end = [&](uint32_t, uint64_t round, bool) {
    if (round == 3) {
      sim.set_registers(smoke);
    } else if (round == 6) {
      sim.set_registers(clear);
    }
  };
  const std::vector<Json::Value> events = quiet_run(o);
  EXPECT_EQ(of(events, "publish").size(), 1u);
  std::vector<Json::Value> changes;
  for (const Json::Value& a : of(events, "alarm")) {
    if (!a["first"].asBool()) {
      changes.push_back(a);
    }
  }
  ASSERT_EQ(changes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(changes[i]["name"].asString(), changes[0]["name"].asString());
    EXPECT_TRUE(changes[i]["changed"].asBool());
    EXPECT_EQ(changes[i]["state"].asBool(), i == 0);
  }
  EXPECT_EQ(events.size(), 1u + 6u + 2u);
}

// A unit taken away and brought back: down once, up once, its port error once.
TEST(QuietRun, AUnitTakenAwayIsDownOnceAndUpOnceWhenBack) {
  const tqsim::Registers regs = quiet(distinct_registers());
  auto sim = std::make_unique<tqsim::TcpServer>(sim_options(regs));
  const uint16_t port = sim->port();
  znehost::RunOptions o = options({device(tcp_uri(port), 7)}, 12, 10, 200);
  o.on_round_end = [&](uint32_t, uint64_t round, bool) {
    if (round == 2) {
      sim.reset();
    } else if (round == 5) {
      // Back once rounds 3 to 5 went without a record.
      sim = std::make_unique<tqsim::TcpServer>(sim_options(regs), port);
    }
  };
  const std::vector<Json::Value> events = quiet_run(o);
  ASSERT_EQ(of(events, "device_down").size(), 1u);
  ASSERT_EQ(of(events, "device_up").size(), 1u);
  EXPECT_EQ(of(events, "publish").size(), 1u);
  std::size_t down = 0;
  std::size_t up = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    down = events[i]["event"] == "device_down" ? i : down;
    up = events[i]["event"] == "device_up" ? i : up;
  }
  EXPECT_LT(down, up);
  EXPECT_EQ(of(events, "device_down")[0]["rounds"].asUInt(), 3u);
  // The same refusal every round is said once.
  std::set<std::string> errors;
  for (const Json::Value& e : of(events, "error")) {
    EXPECT_TRUE(errors.insert(e["text"].asString()).second) << e["text"].asString();
  }
}

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// A service's run as the journal gets it, standard output and error on one stream: a device down
// and the summary of a device that published nothing are warnings, a refused reload an error, a
// healthy device's summary a notice; with $JOURNAL_STREAM naming another file, no priorities.
TEST(Journal, ReloadsDevicesDownAndSummariesCarryTheirPriority) {
  const TempDir dir;
  const host_testing::ClosedPort refused;
  const std::string good =
      "{\"quiet\": true, \"interval_ms\": 100, \"timeout_ms\": 200,\n"
      " \"devices\": [{\"device\": \"sim\", \"id\": 1},\n"
      "  {\"device\": \"" +
      tcp_uri(refused.port()) + "\", \"id\": 2}]}\n";
  const std::string config = dir.write("site.json", good);
  for (const bool matching : {true, false}) {
    dir.write("site.json", good);
    const std::string path = dir.write(matching ? "journal" : "other", "");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const std::string stream =
        std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + (matching ? 0 : 1));
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    testing_support::ChildProcess::Options both;
    both.stdout_fd = fd;
    both.stderr_fd = fd;
    testing_support::ChildProcess host(host_testing::host_command({"run", "--config", config}),
                                       both);
    close(fd);
    unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(host_testing::eventually(
        [&] { return file_text(path).find("down: no record in 3 rounds") != std::string::npos; },
        10000))
        << file_text(path);
    dir.write("site.json", "{\"devices\": [{\"device\": \"sim\", \"adr\": 1}]}\n");
    host.signal(SIGHUP);
    ASSERT_TRUE(host_testing::eventually(
        [&] { return file_text(path).find("reload failed") != std::string::npos; }, 10000))
        << file_text(path);
    host.signal(SIGTERM);
    EXPECT_EQ(host.finish(10000ms), 3);
    const std::string text = file_text(path);
    const std::vector<std::string> lines = lines_of(text);
    // A line that starts with `priority` (without the journal: nothing, or the time of an
    // event on standard output) and then `line`.
    const auto has = [&](const std::string& priority, const std::string& line) {
      const std::regex wanted("^" + (matching ? priority : std::string("([0-9]{4}-[^ ]+  )?")) +
                              line);
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return std::regex_search(l, wanted); });
    };
    EXPECT_TRUE(has("<4>", "device 2: down: no record in 3 rounds")) << text;
    EXPECT_TRUE(has("<3>", "zne-host: reload failed, the running config stays: config " + config +
                               ":1:32: devices\\[0\\]: unknown key \"adr\""))
        << text;
    EXPECT_TRUE(has("<5>", "zne-host: device 1 \\(sim\\): rounds [0-9]+, records [1-9]")) << text;
    EXPECT_TRUE(has("<4>", "zne-host: device 2 \\(tcp://[^)]*\\): rounds [0-9]+, records 0,"))
        << text;
    for (const std::string& line : lines) {
      EXPECT_EQ(std::regex_search(line, std::regex("^<[3-6]>")), matching) << line;
    }
  }
}
