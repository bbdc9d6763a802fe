// Closing a round: publishing, the six alarm checks, the analogue and batch checks, history,
// and restoring a cached record.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/device_fixture.h"
#include "support/scripted_clock.h"
#include "support/stdout_capture.h"

using testing_support::Call;
using testing_support::DeviceUnderTest;
using testing_support::distinct_registers;
using testing_support::make_reply;
using testing_support::Registers;
using testing_support::ScriptedClock;
using testing_support::StdoutCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// One expected alarm check: the signal id, the text passed as both name and display name, and the
// index of the register that drives it.
struct AlarmRow {
  const char* signal;
  const char* name;
  std::size_t reg;
};
// The rows stand in the order the device makes its checks, so a row's index is also the index of
// its call. Reordering the checks means reordering this table.
const AlarmRow kAlarms[] = {
    {"TQ8240R_4", "烟感告警", 71},      {"TQ8240R_8", "水浸告警", 75},
    {"TQ8240R_9", "温度过高告警", 80},  {"TQ8240R_10", "温度过低告警", 81},
    {"TQ8240R_11", "湿度过高告警", 82}, {"TQ8240R_26", "烟感2告警", 160},
};

// Runs one complete round on the given registers and returns its alarm checks. The poll must come
// first because a device decodes nothing before it. The clear then drops the poll's own calls, so
// what is recorded comes from the reply alone.
std::vector<Call> round_with(DeviceUnderTest& t, const Registers& regs) {
  t.dev->RefreshStatus();
  t.controller->clear();
  Bytes reply = make_reply(regs);
  EXPECT_EQ(t.dev->process(reply.data(), static_cast<unsigned int>(reply.size())), 0);
  return t.controller->of("bool");
}

}  // namespace

// All registers are zero, so no alarm is active, yet the six checks are still made: the host hears
// about inactive alarms too.
TEST(AlarmChecks, SixCallsInOrderWithIdsCodeAndNames) {
  DeviceUnderTest t;
  const auto checks = round_with(t, Registers{});
  ASSERT_EQ(checks.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(checks[i].kind, 1);
    EXPECT_EQ(checks[i].signal, kAlarms[i].signal);
    EXPECT_EQ(checks[i].code, "02401");
    EXPECT_EQ(checks[i].name, kAlarms[i].name);
    EXPECT_EQ(checks[i].display, kAlarms[i].name);
    EXPECT_FALSE(checks[i].flag) << kAlarms[i].signal;
    EXPECT_EQ(checks[i].seq, i + 1);
  }
  // The counter holds the next number to hand out, one past the sixth check.
  EXPECT_EQ(t.dev->check_seq_, 7);
}

// Only the register's low byte counts, and it must equal 1 rather than merely be nonzero: 0x0101
// is active, while 0x0100, 0x0002 and 0x00FF are not.
TEST(AlarmChecks, ActiveOnlyWhenTheLowByteIsExactlyOne) {
  const struct {
    uint16_t reg;
    bool active;
  } states[] = {{0x0000, false}, {0x0001, true}, {0x0002, false},
                {0x00FF, false}, {0x0101, true}, {0x0100, false}};
  // Six alarms times six values, each on a fresh device with one register set. Looking at all six
  // flags every time also catches a check wired to another alarm's register.
  for (std::size_t a = 0; a < 6; ++a) {
    for (const auto& s : states) {
      DeviceUnderTest t;
      Registers regs{};
      regs[kAlarms[a].reg] = s.reg;
      const auto checks = round_with(t, regs);
      ASSERT_EQ(checks.size(), 6u);
      for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(checks[i].flag, i == a && s.active)
            << kAlarms[a].signal << " register " << s.reg << " call " << i;
      }
    }
  }
}

TEST(AlarmChecks, SequenceNumbersWrapAt65535) {
  DeviceUnderTest t;
  t.dev->check_seq_ = 65535;
  // The checks are run directly because RoundDone restarts the numbering at 1 and would overwrite
  // the 65535.
  t.dev->RunCheckThreshold();
  const auto checks = t.controller->of("bool");
  ASSERT_EQ(checks.size(), 6u);
  const unsigned short expected[] = {65535, 0, 1, 2, 3, 4};
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(checks[i].seq, expected[i]);
  EXPECT_EQ(t.dev->check_seq_, 5);
  EXPECT_TRUE(t.controller->of("publish").empty()) << "the checks change nothing else";
}

TEST(RoundDone, HostCallsInOrder) {
  DeviceUnderTest t;
  t.dev->ao_signals_ = {"t1", "h1"};
  t.dev->ao_values_ = {{"t1", 21.5f}, {"h1", 40.0f}};
  // This leftover number and the buffer fill below must both be gone after the round: numbering
  // restarts at 1 and Reset empties the buffer.
  t.dev->check_seq_ = 500;
  t.dev->recv_len_ = 10;
  StdoutCapture out;
  ScriptedClock clock(t.controller.get());
  t.dev->RoundDone();
  // The record is stamped before it is published, and Reset precedes the checks. Each analogue
  // signal gets its report and its threshold check before the next signal's turn; the batch and
  // history come last. There is one stamp here, since no reply was decoded.
  const std::vector<std::string> order{"ttime",     "publish",   "reset",     "bool",  "bool",
                                       "bool",      "bool",      "bool",      "bool",  "ao_report",
                                       "threshold", "ao_report", "threshold", "batch", "history"};
  EXPECT_EQ(t.controller->ops(), order);
  ASSERT_EQ(clock.args.size(), 1u);
  EXPECT_EQ(clock.args[0], t.dev->last_round_time_) << "the round's time is what is packed";
  EXPECT_EQ(t.controller->of("bool").at(0).seq, 1) << "every round's checks start at 1";
  EXPECT_EQ(t.dev->recv_len_, 0u);
  EXPECT_TRUE(t.dev->data_ready_);
  EXPECT_EQ(out.text(), "rvSize is 0\n");

  const Call publish = t.controller->of("publish").at(0);
  EXPECT_EQ(publish.data_id, 5101);
  EXPECT_FALSE(publish.flag);
  // The record is read after the round has ended, so this also shows that no step after publishing
  // changed it.
  EXPECT_EQ(publish.bytes, t.record_bytes());
  EXPECT_EQ(Bytes(publish.bytes.begin() + 218, publish.bytes.end()), ScriptedClock::stamp(1));
  EXPECT_EQ(t.controller->of("history").at(0).bytes, publish.bytes);
}

// The threshold check gets the device's own ao_values_ entry by reference: its address is the
// entry's, and what the host writes through it is what the device holds afterwards, and what the
// next listing of the name reads.
TEST(RoundDone, AnalogueChecksSkipMissingNamesAndHandTheHostTheEntryItself) {
  DeviceUnderTest t;
  // "a" has no value and must be skipped; "b" is listed twice, so its second turn shows whether
  // the host's write was kept.
  t.dev->ao_signals_ = {"a", "b", "b"};
  t.dev->ao_values_ = {{"b", 2.5f}};
  t.controller->threshold_writes = {{"b", 7.25f}};
  StdoutCapture out;
  t.dev->RoundDone();
  // Map entries do not move, so the address taken after the round can be compared with the ones
  // recorded during it.
  const float* entry = &t.dev->ao_values_.at("b");
  const auto reports = t.controller->of("ao_report");
  const auto thresholds = t.controller->of("threshold");
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(thresholds.size(), 2u);
  const float seen[] = {2.5f, 7.25f};  // the second listing reads what the host wrote
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reports[i].signal, "b");
    EXPECT_EQ(reports[i].value, seen[i]) << i;
    EXPECT_EQ(thresholds[i].signal, "b");
    EXPECT_EQ(thresholds[i].unit, "");
    EXPECT_EQ(thresholds[i].value, seen[i]) << i;
    EXPECT_EQ(thresholds[i].kind, 1);
    EXPECT_EQ(thresholds[i].value_at, entry) << i << ": a copy, not the device's entry";
  }
  // Looking a name up with operator[] would have added "a" with 0, and this comparison would fail.
  EXPECT_EQ(t.dev->ao_values_, (std::map<std::string, float>{{"b", 7.25f}}))
      << "no entry is created for a missing name, and the host's write stays";
}

// The flag ends as the OR of this round's analogue reports and the batch result, whatever it was
// before. The third row starts with it set and nothing reported, so it must be cleared; the first
// two have only one of the two signals reporting, so neither result may overwrite the other.
TEST(RoundDone, AlarmChangedReflectsOnlyThisRound) {
  struct Case {
    bool previous, first_report, second_report, batch, expected;
  } cases[] = {
      {false, true, false, false, true},  {false, false, true, false, true},
      {true, false, false, false, false}, {false, false, false, true, true},
      {true, false, false, true, true},   {false, false, false, false, false},
  };
  for (const Case& c : cases) {
    DeviceUnderTest t;
    t.dev->ao_signals_ = {"x", "y"};
    t.dev->ao_values_ = {{"x", 1.0f}, {"y", 2.0f}};
    t.controller->ao_report_results = {{"x", c.first_report}, {"y", c.second_report}};
    t.controller->batch_result = c.batch;
    t.dev->alarm_changed_ = c.previous;
    StdoutCapture out;
    t.dev->RoundDone();
    EXPECT_EQ(t.dev->alarm_changed_, c.expected)
        << c.previous << c.first_report << c.second_report << c.batch;
    EXPECT_EQ(t.controller->of("ao_report").size(), 2u) << "both are asked whatever the first says";
  }
}

// The size is printed and the batch handed over before it is emptied, hence 3 in the output and in
// the recorded call but an empty map afterwards. Each round has its own capture, so the second
// output holds just its own line.
TEST(RoundDone, BatchSizeIsWrittenThenTheBatchIsEmptied) {
  DeviceUnderTest t;
  t.dev->rule_values_ = {{"r1", 1.0f}, {"r2", 2.0f}, {"r3", 3.0f}};
  {
    StdoutCapture out;
    t.dev->RoundDone();
    EXPECT_EQ(out.text(), "rvSize is 3\n");
  }
  EXPECT_EQ(t.controller->of("batch").at(0).rule_count, 3u);
  EXPECT_TRUE(t.dev->rule_values_.empty());
  t.controller->clear();
  StdoutCapture out;
  t.dev->RoundDone();
  EXPECT_EQ(out.text(), "rvSize is 0\n");
  EXPECT_EQ(t.controller->of("batch").at(0).rule_count, 0u) << "called with the empty batch";
}

TEST(LoadFromCache, OnlyAWholeRecordIsTaken) {
  // The image is longer than a record, so every positive length tried stays within it and only the
  // length can cause the refusal.
  Bytes image(300, 0x5C);
  // 224 and 226 sit on either side of the one accepted length, 225. The value -225 would pass if
  // the sign were dropped.
  for (int len : {0, 1, 224, 226, 300, -1, -225}) {
    DeviceUnderTest t;
    // With the clock scripted, a stamp made on a refused record would be recorded as a call and
    // fail the check for no calls.
    const ScriptedClock clock(t.controller.get());
    StdoutCapture out;
    EXPECT_EQ(t.dev->LoadFromCache(image.data(), len), 0) << len;
    EXPECT_EQ(t.record_bytes(), Bytes(225, 0));
    EXPECT_FALSE(t.dev->data_ready_);
    EXPECT_TRUE(t.controller->calls.empty());
    EXPECT_EQ(out.text(), "");
  }
}

// The length is the valid one, so the refusal can only come from the pointer.
TEST(LoadFromCache, NullPointerIsRefused) {
  DeviceUnderTest t;
  EXPECT_EQ(t.dev->LoadFromCache(nullptr, 225), 0);
  EXPECT_EQ(t.record_bytes(), Bytes(225, 0));
  EXPECT_TRUE(t.controller->calls.empty());
}

TEST(LoadFromCache, RestoredRecordGoesThroughAFullRound) {
  Bytes image(225);
  // Multiplying by 7 gives 225 different byte values, so a shifted or swapped copy cannot match.
  // The two alarm bytes are then set by hand.
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 7 + 3);
  image[82] = 1;   // smoke alarm
  image[217] = 2;  // second smoke detector: not exactly 1
  // The device is created with id 9, but the cached bytes, which start 3, 10, 17, replace the id
  // along with the readings.
  DeviceUnderTest t(9);
  StdoutCapture out;
  ScriptedClock clock(t.controller.get());
  EXPECT_EQ(t.dev->LoadFromCache(image.data(), 225), 1);
  const Bytes rec = t.record_bytes();
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 218), Bytes(image.begin(), image.begin() + 218))
      << "dev_id included";
  // A decoded reply is stamped twice, once by the decoding and once by RoundDone. A restored
  // record skips the decoding, so one stamp remains.
  ASSERT_EQ(clock.args.size(), 1u) << "one stamp: RoundDone's";
  EXPECT_EQ(clock.args[0], t.dev->last_round_time_);
  // The last 7 bytes are not kept from the cache: the restored record goes out with the time of
  // this round.
  EXPECT_EQ(Bytes(rec.begin() + 218, rec.end()), ScriptedClock::stamp(1));
  EXPECT_EQ(t.controller->ops().at(0), "ttime") << "stamped before it is published";
  EXPECT_TRUE(t.dev->data_ready_);

  ASSERT_EQ(t.controller->of("publish").size(), 1u);
  EXPECT_EQ(t.controller->of("publish")[0].data_id, 5101);
  EXPECT_EQ(t.controller->of("publish")[0].bytes, rec);
  ASSERT_EQ(t.controller->of("history").size(), 1u);
  EXPECT_EQ(t.controller->of("history")[0].bytes, rec);
  const auto checks = t.controller->of("bool");
  ASSERT_EQ(checks.size(), 6u);
  // Alarm checks work from the record, not the registers, so they follow the restored bytes: 82
  // holds 1 and is active, 217 holds 2 and is not.
  EXPECT_TRUE(checks[0].flag);
  EXPECT_FALSE(checks[5].flag);
  EXPECT_EQ(out.text(), "rvSize is 0\n");
}
