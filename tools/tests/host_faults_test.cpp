// The host and the plug-in together against a faulty unit: the simulator's faults on every
// second request, over loopback TCP, with the host screening each reply before the plug-in
// sees it. No faulty reply may become a record, and the good reply after each fault must.
//
// A faulty reply whose header happens to be right (the request's transaction id, protocol 0,
// the unit id, function 3, byte count 0x42) followed by wrong register bytes cannot be told
// from a good reply by anything the host sees: it is published. None of the faults here is one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "host_run.h"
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

namespace {

constexpr uint64_t kPolls = 6;
// Long enough for a good reply on a loaded machine, short enough for six rounds to be quick.
constexpr unsigned kTimeoutMs = 250;
constexpr unsigned kIntervalMs = 10;

struct FaultKind {
  const char* name;
  tqsim::Fault fault;
  // What each faulty round is reported as: "bad_reply" or "no_reply".
  const char* reported;
  // The reason of each bad reply, as a regular expression; TID stands for the transaction id of
  // the request it answered.
  const char* reason;
};

void PrintTo(const FaultKind& k, std::ostream* os) {
  *os << k.name;
}

class HostFaultRecovery : public ::testing::TestWithParam<FaultKind> {};

// Six polls, every second one faulty. The register image changes with each record published,
// so that a record made from an earlier reply, or from faulty bytes, does not match.
TEST_P(HostFaultRecovery, PublishesEveryGoodReplyAndNothingFromAFaultyOne) {
  const FaultKind& k = GetParam();
  std::vector<tqsim::Registers> images;
  for (uint16_t salt = 0; salt <= kPolls; ++salt) {
    images.push_back(quiet(distinct_registers(static_cast<uint16_t>(31 + salt))));
  }
  tqsim::Options opts = sim_options(images[0]);
  opts.fault = k.fault;
  opts.fault_every = 2;
  tqsim::TcpServer sim(opts);

  std::size_t published = 0;
  const HostRun r = run(options({device(tcp_uri(sim.port()), 7)}, kPolls, kIntervalMs, kTimeoutMs),
                        znehost::Format::jsonl, [&] {
                          if (++published < images.size()) {
                            sim.set_registers(images[published]);
                          }
                        });

  // Every request is counted by the simulator once its reply (or its silence) is dealt with.
  ASSERT_TRUE(host_testing::eventually([&] { return sim.requests() == kPolls; }))
      << sim.requests() << " requests";
  const std::size_t good = kPolls - kPolls / 2;  // requests 1, 3 and 5

  const auto publishes = of(r.events, "publish", 7);
  const auto bad = of(r.events, "bad_reply", 7);
  const auto timeouts = of(r.events, "no_reply", 7);
  const std::string summary =
      std::string("fault ") + k.name + ": " + std::to_string(kPolls) + " polls, " +
      std::to_string(good) + " good replies, " + std::to_string(publishes.size()) + " published, " +
      std::to_string(bad.size()) + " bad_reply, " + std::to_string(timeouts.size()) + " no_reply";
  std::cout << summary << std::endl;
  RecordProperty("summary", summary);

  ASSERT_EQ(publishes.size(), good);
  for (std::size_t i = 0; i < publishes.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    expect_record_from(images[i], record_of(publishes[i]));
    EXPECT_EQ(publishes[i]["fields"]["dev_id"].asUInt(), 7u);
  }
  // Each fault is reported once, and the next round publishes again.
  const std::string reported = k.reported;
  EXPECT_EQ(
      sequence(r.events, 7, {"publish", "bad_reply", "no_reply"}),
      std::vector<std::string>({"publish", reported, "publish", reported, "publish", reported}));
  // The faulty replies answer requests 2, 4 and 6, whose transaction ids the device numbers
  // from 1.
  for (std::size_t i = 0; i < bad.size(); ++i) {
    char tid[8];
    std::snprintf(tid, sizeof tid, "%04x", static_cast<unsigned>(2 * (i + 1)));
    const std::regex reason(std::regex_replace(k.reason, std::regex("TID"), tid));
    EXPECT_TRUE(std::regex_match(bad[i]["reason"].asString(), reason)) << bad[i];
  }
  // What came after a rejected reply was dropped within its round, not left for the next.
  EXPECT_TRUE(of(r.events, "dropped").empty());
}

// Garbage and floods are the same bytes on every run: their first two bytes are never the
// transaction id asked for.
constexpr const char* kWrongTid = "transaction id 0x[0-9a-f]{4}, expected 0xTID";

INSTANTIATE_TEST_SUITE_P(
    Faults, HostFaultRecovery,
    ::testing::Values(FaultKind{"exception", tqsim::Fault::exception, "bad_reply",
                                "exception 0x04 \\(server device failure\\)"},
                      FaultKind{"short", tqsim::Fault::short_reply, "no_reply", ""},
                      FaultKind{"garbage", tqsim::Fault::garbage, "bad_reply", kWrongTid},
                      FaultKind{"close", tqsim::Fault::close, "no_reply", ""},
                      FaultKind{"silent", tqsim::Fault::silent, "no_reply", ""},
                      FaultKind{"flood", tqsim::Fault::flood, "bad_reply", kWrongTid}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The reply to an earlier request, arriving after the next request went out (so that dropping
// stale bytes before the request cannot catch it): reported as a stale reply and dropped whole,
// and the reply to the next request after it publishes, as does the round after that.
TEST(HostReplyScreen, DropsTheReplyToAnEarlierRequestAndTakesTheNext) {
  const tqsim::Registers late = quiet(distinct_registers(41));
  const tqsim::Registers after_it = quiet(distinct_registers(42));
  tqsim::Registers last = quiet(distinct_registers(43));
  last[22] = 0x5678;
  host_testing::ScriptedUnit unit({{0, late, true}, {0, after_it}, {0, last}});
  const HostRun r = run(options({device(tcp_uri(unit.port()), 7, 9)}, 3, 10, 150));

  EXPECT_EQ(sequence(r.events, 7, {"publish", "no_reply", "bad_reply"}),
            std::vector<std::string>({"no_reply", "bad_reply", "publish", "publish"}));
  const auto bad = of(r.events, "bad_reply");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0]["code"].asString(), "stale_reply");
  EXPECT_EQ(bad[0]["reason"].asString(), "a late copy of the reply to request 0x0001 (331 bytes)");
  const auto publishes = of(r.events, "publish");
  ASSERT_EQ(publishes.size(), 2u);
  expect_record_from(after_it, record_of(publishes[0]));
  expect_record_from(last, record_of(publishes[1]));
  EXPECT_EQ(publishes[1]["fields"]["reg22"].asUInt(), 0x5678u);
  EXPECT_EQ(unit.requests().size(), 3u);
}

// An exception reply ends its round as soon as it is in: with a timeout far longer than the
// run should take, both rounds are over long before either could have timed out.
TEST(HostReplyScreen, EndsTheRoundOfAnExceptionReplyAtOnce) {
  tqsim::Options opts;
  opts.fault = tqsim::Fault::exception;
  tqsim::TcpServer sim(opts);
  const auto started = std::chrono::steady_clock::now();
  const HostRun r = run(options({device(tcp_uri(sim.port()), 7)}, 2, 10, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(sequence(r.events, 7, {"publish", "no_reply", "bad_reply"}),
            std::vector<std::string>({"bad_reply", "bad_reply"}));
  EXPECT_TRUE(of(r.events, "dropped").empty());
}

// A unit or gateway that refuses the read's quantity (exception 03, as standard ones do above
// 125 registers): every round says so with a code for programs, and the first also says why
// and what to ask of a gateway, once.
TEST(HostReplyScreen, ARefusedQuantityIsExplainedOnce) {
  tqsim::Options opts;
  opts.fault = tqsim::Fault::exception;
  opts.exception_code = 0x03;
  tqsim::TcpServer sim(opts);
  const HostRun r = run(options({device(tcp_uri(sim.port()), 7)}, 3, 10, 1000));
  const auto bad = of(r.events, "bad_reply", 7);
  ASSERT_EQ(bad.size(), 3u);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(bad[i]["code"].asString(), "illegal_data_value");
    EXPECT_EQ(bad[i]["reason"].asString(), "exception 0x03 (illegal data value)");
    EXPECT_EQ(bad[i].isMember("hint"), i == 0) << bad[i];
  }
  EXPECT_NE(bad[0]["hint"].asString().find("many gateways allow at most 125"), std::string::npos)
      << bad[0];
  EXPECT_EQ(r.summary.devices[0].bad_replies, 3u);
}

// Text output: one readable line per bad reply, with its time.
TEST(HostReplyScreen, TextOutputNamesTheBadReply) {
  tqsim::Options opts;
  opts.fault = tqsim::Fault::exception;
  tqsim::TcpServer sim(opts);
  const HostRun r =
      run(options({device(tcp_uri(sim.port()), 7)}, 1, 10, 1000), znehost::Format::text);
  EXPECT_TRUE(std::regex_search(
      r.text, std::regex(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  device 7: bad reply, dropped: )"
                         R"(exception 0x04 \(server device failure\)\n)")))
      << r.text;
}

}  // namespace
