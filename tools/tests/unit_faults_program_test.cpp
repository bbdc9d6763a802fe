// Faults of a unit and of a reader as a service meets them: the real zne-host polling a real
// tq8240r-sim process over loopback (a unit that answers twice, one that is silent at first),
// its standard output, summary and exit status; and a reader that has stopped reading when the
// host is stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/reader.h>

#include "host_run.h"
#include "metrics/metrics.h"
#include "process_support.h"
#include "support.h"

using host_testing::of;
using host_testing::Process;

namespace {

using namespace std::chrono_literals;

// A tq8240r-sim process on a loopback port it picks itself, with `args`; ended (SIGTERM, then
// SIGKILL) when this goes.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) : process_(argv(args), options()) {
    // "listening on 127.0.0.1:PORT", once it serves.
    const std::string line = process_.next_line(10s).value_or("");
    std::smatch m;
    if (std::regex_search(line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
      port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
    }
  }

  uint16_t port() const { return port_; }  // 0 when it did not start
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> out = host_testing::host_command({});
    out.back() = TQ_SIM_BINARY;  // the emulator's words, if any, then the simulator
    out.insert(out.end(), {"--port", "0", "--bind", "127.0.0.1"});
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  static testing_support::ChildProcess::Options options() {
    testing_support::ChildProcess::Options o;
    o.stop_grace = 2000ms;
    return o;
  }

  testing_support::ChildProcess process_;
  uint16_t port_ = 0;
};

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

// The number the summary line gives after `what` ("records", "bad replies"), -1 when none.
long long summary_count(const std::string& err, const std::string& what) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex(what + " ([0-9]+)"))) {
    return -1;
  }
  return std::stoll(m[1].str());
}

// A copy of each reply 30 ms after it, instead of in the same write.
const std::vector<std::string> kLater = {"--chunk", "331", "--delay-ms", "30"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TwiceCase {
  const char* name;
  std::vector<std::string> sim;  // tq8240r-sim's options
  bool quiet;
  // Stale replies: the copies the run saw (in the summary), and the bad_reply events printed.
  unsigned seen;
  unsigned printed;
  // A bad_replies_ended event, its count; 0 for none.
  unsigned ended;
};

void PrintTo(const TwiceCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr unsigned kRounds = 6;

class UnitAnsweringTwice : public ::testing::TestWithParam<TwiceCase> {};

// A unit (or gateway) that answers a request twice: every round publishes the first reply; each
// copy, in the same send or a moment later (then ahead of the next reply), is a stale reply,
// counted in the summary and reported; with --quiet a run of them is printed once however many
// rounds publish meanwhile, and a run that a clean round ends gives its count.
TEST_P(UnitAnsweringTwice, EveryRoundPublishesAndEachCopyIsCountedAndReportedOnce) {
  const TwiceCase& c = GetParam();
  SimProcess sim(with({"--fault", "twice"}, c.sim));
  ASSERT_NE(sim.port(), 0) << "tq8240r-sim did not start";
  std::vector<std::string> args = {"run",  "--device",      sim.uri(), "--rounds",
                                   "6",    "--interval-ms", "150",     "--timeout-ms",
                                   "2000", "--format",      "jsonl"};
  if (c.quiet) {
    args.push_back("--quiet");
  }
  Process host(args);
  ASSERT_EQ(host.finish(30s), 0) << host.err();

  const std::vector<Json::Value> events = host_testing::parse_jsonl(host.out());
  const auto bad = of(events, "bad_reply");
  ASSERT_EQ(bad.size(), c.printed) << host.out();
  for (const Json::Value& b : bad) {
    EXPECT_EQ(b["code"].asString(), "stale_reply");
    EXPECT_TRUE(std::regex_match(b["reason"].asString(),
                                 std::regex("a late copy of the reply to request 0x000[1-6] "
                                            "\\(331 bytes\\)")))
        << b;
  }
  const auto ended = of(events, "bad_replies_ended");
  ASSERT_EQ(ended.size(), c.ended == 0 ? 0u : 1u) << host.out();
  if (c.ended != 0) {
    EXPECT_EQ(ended[0]["code"].asString(), "stale_reply");
    EXPECT_EQ(ended[0]["count"].asUInt(), c.ended);
  }
  EXPECT_EQ(of(events, "publish").size(), c.quiet ? 1u : kRounds);
  // Each copy was dropped whole, none left over as stray bytes.
  EXPECT_TRUE(of(events, "dropped").empty()) << host.out();
  EXPECT_TRUE(of(events, "no_reply").empty()) << host.out();

  EXPECT_EQ(summary_count(host.err(), "records"), kRounds) << host.err();
  EXPECT_EQ(summary_count(host.err(), "bad replies"), c.seen) << host.err();
  EXPECT_NE(host.err().find("stale reply \u00d7" + std::to_string(c.seen)), std::string::npos)
      << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitAnsweringTwice,
    ::testing::Values(
        // Every copy of the six is seen in its own round.
        TwiceCase{"inTheSameSend", {}, false, kRounds, kRounds, 0},
        // The last copy comes after the last round: five are seen, each ahead of the next reply.
        TwiceCase{"aMomentLater", kLater, false, kRounds - 1, kRounds - 1, 0},
        TwiceCase{"quietInTheSameSend", {}, true, kRounds, 1, 0},
        TwiceCase{"quietAMomentLater", kLater, true, kRounds - 1, 1, 0},
        // Requests 2, 4 and 6 answered twice: three runs of one, each ended by a clean round.
        TwiceCase{"quietEverySecond", {"--fault-every", "2"}, true, 3, 3, 0},
        // Requests 1 to 3 answered twice, then the unit recovers: one run, ended by round 4.
        TwiceCase{"quietThenRecovered", {"--fault-limit", "3"}, true, 3, 1, 3},
        TwiceCase{"quietThenRecoveredLater", with(kLater, {"--fault-limit", "3"}), true, 3, 1, 3}),
    [](const ::testing::TestParamInfo<TwiceCase>& param_info) { return param_info.param.name; });

// The stale replies are in the metrics too, as bad replies of their own reason. (In-process: the
// metrics endpoint is on a port the host picks, which the run tells.)
TEST(UnitAnsweringTwice, TheMetricsCountTheStaleReplies) {
  tqsim::Options opts =
      host_testing::sim_options(host_testing::quiet(host_testing::distinct_registers()));
  opts.fault = tqsim::Fault::twice;
  tqsim::TcpServer sim(opts);
  znehost::RunOptions o =
      host_testing::options({host_testing::device(host_testing::tcp_uri(sim.port()))}, 4, 20);
  std::string error;
  znehost::MetricsAddress at;
  ASSERT_TRUE(znehost::parse_metrics_address("127.0.0.1:0", at, error, true)) << error;
  o.metrics = at;
  uint16_t port = 0;
  o.on_metrics_listening = [&](uint16_t p) { port = p; };
  std::string body;
  o.on_round_end = [&](uint32_t, uint64_t round, bool) {
    if (round == 4) {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(5, 0);
      const auto r = client.Get("/metrics");
      body = r && r->status == 200 ? r->body : "";
    }
  };
  const host_testing::HostRun r = host_testing::run(o);
  EXPECT_NE(body.find("zne_host_device_bad_replies_total{device=\"7\",reason=\"stale_reply\"} 4\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(r.summary.devices.at(0).bad_replies, 4u);
  EXPECT_EQ(r.summary.devices.at(0).records, 4u);
}

struct DownFormat {
  const char* name;
  const char* format;
  // The line or event that says the device is up again, its seconds down as group 1.
  const char* up;
};

void PrintTo(const DownFormat& c, std::ostream* os) {
  *os << c.name;
}

class UnitDownFromTheStart : public ::testing::TestWithParam<DownFormat> {};

// A unit that gives no reply from the start (four silent rounds) and then answers: with --quiet
// it is down once, after three rounds, and up once when its first record comes, with the time
// since polling began.
TEST_P(UnitDownFromTheStart, IsDownAndThenUpWhenItAnswers) {
  const DownFormat& c = GetParam();
  SimProcess sim({"--fault", "silent", "--fault-limit", "4"});
  ASSERT_NE(sim.port(), 0) << "tq8240r-sim did not start";
  const auto started = std::chrono::steady_clock::now();
  Process host({"run", "--device", sim.uri(), "--rounds", "7", "--interval-ms", "100",
                "--timeout-ms", "150", "--quiet", "--format", c.format});
  ASSERT_EQ(host.finish(30s), 0) << host.err();
  const double run_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(summary_count(host.err(), "records"), 3) << host.err();
  EXPECT_EQ(summary_count(host.err(), "no replies"), 4) << host.err();

  const std::string out = host.out();
  const std::regex up(c.up);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, up)) << out;
  // Four rounds of at least 150 ms each went by without a record.
  const double down_s = std::stod(m[1].str());
  EXPECT_GE(down_s, 0.5) << out;
  EXPECT_LE(down_s, run_s) << out;
  const std::string after_up = m.suffix();
  EXPECT_FALSE(std::regex_search(after_up, up)) << "up twice\n" << out;
  const auto down_at = out.find(std::string(c.format) == "jsonl" ? "\"device_down\"" : "down: ");
  ASSERT_NE(down_at, std::string::npos) << out;
  EXPECT_LT(down_at, static_cast<std::size_t>(m.position(0))) << out;
  EXPECT_EQ(out.find(std::string(c.format) == "jsonl" ? "\"device_down\"" : "down: ", down_at + 1),
            std::string::npos)
      << "down twice\n"
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, UnitDownFromTheStart,
    ::testing::Values(
        DownFormat{"jsonl", "jsonl", "\"event\":\"device_up\",[^\n]*\"down_s\":([0-9.]+)"},
        DownFormat{"text", "text", "device 1: up again: a record after ([0-9.]+) s without one\n"}),
    [](const ::testing::TestParamInfo<DownFormat>& param_info) { return param_info.param.name; });

struct StalledCase {
  const char* name;
  bool jsonl;
  bool field_map;  // each record's values by name too: larger events
  // Bytes the reader takes once the pipe is full, before it stops for good: room for part of
  // what the host has queued.
  std::size_t read_first;
};

void PrintTo(const StalledCase& c, std::ostream* os) {
  *os << c.name;
}

class ReaderStalledAtTheStop : public ::testing::TestWithParam<StalledCase> {};

// A reader that has stopped reading when the host is stopped (SIGTERM), at once or after taking
// part of what was queued: what it finds on the pipe afterwards ends with a whole event, never
// part of one.
TEST_P(ReaderStalledAtTheStop, FindsOnlyWholeEvents) {
  const StalledCase& c = GetParam();
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  std::vector<std::string> args = {"run", "--interval-ms", "10", "--no-interval-floor"};
  if (c.jsonl) {
    args.insert(args.end(), {"--format", "jsonl"});
  }
  const host_testing::TempDir dir;
  if (c.field_map) {
    args.insert(args.end(),
                {"--config", dir.write("run.json", "{\"fields\": \"" TQ_SOURCE_DIR
                                                   "/deploy/fields/tq8240r-sim.json\", "
                                                   "\"devices\": [{\"device\": \"sim\"}]}\n")});
  }
  Process host(args, pipe_fds[1]);
  close(pipe_fds[1]);
  // Long enough for the pipe and the host's queue to fill many times over.
  std::this_thread::sleep_for(1000ms);
  std::string text;
  char buf[65536];
  while (text.size() < c.read_first) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "nothing to read";
    const ssize_t n = read(pipe_fds[0], buf, std::min(sizeof buf, c.read_first - text.size()));
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The host fills the room the reader made, from its queue.
  std::this_thread::sleep_for(500ms);
  host.kill_now(SIGTERM);
  EXPECT_TRUE(host.ended_within(5000ms));
  host.finish(5000ms);

  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  ASSERT_GT(text.size(), 4096u) << "the pipe was not filled";
  ASSERT_EQ(text.back(), '\n') << text.substr(text.size() -
                                              std::min<std::size_t>(300, text.size()));
  const std::vector<std::string> lines = lines_of(text);
  if (c.jsonl) {
    for (const std::string& line : lines) {
      ASSERT_TRUE(parses(line)) << line.substr(0, 300);
    }
  } else {
    // Every record's block, from its header to its last field.
    std::size_t headers = 0;
    std::size_t ends = 0;
    for (const std::string& line : lines) {
      if (line.find("  device 1  data 5101  225 bytes") != std::string::npos) {
        ++headers;
      }
      if (line.find(" update_time=") != std::string::npos) {
        ++ends;
      }
    }
    EXPECT_GT(headers, 0u);
    EXPECT_EQ(headers, ends);
    EXPECT_NE(lines.back().find(" update_time="), std::string::npos) << lines.back();
  }
  EXPECT_NE(host.err().find("output events not written"), std::string::npos) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReaderStalledAtTheStop,
                         ::testing::Values(StalledCase{"jsonl", true, false, 0},
                                           StalledCase{"jsonlWithAFieldMap", true, true, 0},
                                           StalledCase{"text", false, false, 0},
                                           StalledCase{"jsonlReadInPart", true, false, 30000},
                                           StalledCase{"textReadInPart", false, false, 30000}),
                         [](const ::testing::TestParamInfo<StalledCase>& param_info) {
                           return param_info.param.name;
                         });

}  // namespace
