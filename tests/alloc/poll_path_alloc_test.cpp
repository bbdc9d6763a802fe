// Allocation on the poll path. The controller runs next to many other devices on a small
// controller: starting a poll, gathering the reply and decoding it must not touch the heap, and
// what closing a round allocates is known exactly and the same every round.
//
// Every device here is wired to a QuietController, which allocates nothing itself, and std::cout
// goes to a discarding buffer. A build with a sanitizer skips these tests (the sanitizer's own
// operator new stays in place and nothing is counted).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "support/round_harness.h"

using alloc_count::Counting;
using round_harness::DecodeOnly;
using round_harness::DiscardStdout;
using round_harness::poll_reply;
using round_harness::Wired;
using Bytes = std::vector<uint8_t>;

namespace {

// The six alarm checks RunCheckThreshold() makes, as text: each one builds std::string
// temporaries of its signal id, the alarm code, and of its name twice (name and display).
const char* const kAlarmSignals[] = {"TQ8240R_4",  "TQ8240R_8",  "TQ8240R_9",
                                     "TQ8240R_10", "TQ8240R_11", "TQ8240R_26"};
const char* const kAlarmNames[] = {"烟感告警",     "水浸告警",     "温度过高告警",
                                   "温度过低告警", "湿度过高告警", "烟感2告警"};
const char* const kAlarmCode = "02401";

// A std::string made from `text` allocates when the text is longer than what the string keeps
// inside itself (15 bytes in libstdc++): then once, text length + 1 bytes.
bool allocates(const char* text) {
  return std::strlen(text) > std::string().capacity();
}

// The sizes of the allocations one round's alarm checks must make, in call order.
std::vector<std::size_t> expected_round_allocations() {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 6; ++i) {
    for (const char* text : {kAlarmSignals[i], kAlarmCode, kAlarmNames[i], kAlarmNames[i]}) {
      if (allocates(text)) {
        sizes.push_back(std::strlen(text) + 1);
      }
    }
  }
  return sizes;
}

// Where the counter's own test stores what it allocates: a new-expression whose result escapes
// cannot be optimised away together with its delete.
void* volatile escaped = nullptr;
template <typename T>
T* escape(T* p) {
  escaped = p;
  return p;
}

std::vector<std::size_t> sizes_seen() {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < alloc_count::sizes_kept(); ++i) {
    sizes.push_back(alloc_count::size_at(i));
  }
  return sizes;
}

class Allocations : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!alloc_count::available()) {
      GTEST_SKIP() << "built with a sanitizer, whose own operator new this executable keeps: "
                      "allocations are not counted";
    }
  }
};

}  // namespace

// The counter itself: every form of new is seen once while armed, none while disarmed. Without
// this, a zero below could mean the replacement was never linked.
TEST_F(Allocations, CounterSeesEveryFormOfNew) {
  struct alignas(64) Wide {
    unsigned char bytes[64];
  };
  const struct {
    const char* form;
    void (*run)();
  } forms[] = {
      {"new", [] { delete escape(new int(1)); }},
      {"new[]", [] { delete[] escape(new int[3]); }},
      {"nothrow new", [] { delete escape(new (std::nothrow) int(1)); }},
      {"nothrow new[]", [] { delete[] escape(new (std::nothrow) int[3]); }},
      {"aligned new", [] { delete escape(new Wide()); }},
      {"aligned new[]", [] { delete[] escape(new Wide[2]); }},
      {"aligned nothrow new", [] { delete escape(new (std::nothrow) Wide()); }},
      {"std::string", [] { escape(std::string(40, 'x').data()); }},
      {"std::make_shared", [] { escape(std::make_shared<long>(1).get()); }},
  };
  for (const auto& f : forms) {
    Counting counting;
    f.run();
    EXPECT_EQ(counting.stop(), 1u) << f.form;
  }
  // Once disarmed, the count stays where it stopped.
  Counting counting;
  delete escape(new int(2));
  const std::size_t counted = counting.stop();
  delete escape(new int(3));
  EXPECT_EQ(alloc_count::disarm(), counted) << "an allocation made while disarmed was counted";
}

TEST_F(Allocations, RefreshStatusAllocatesNothing) {
  Wired<TQ8240R> w;
  Bytes reply = poll_reply();
  const DiscardStdout quiet;
  // The first poll, and polls after completed rounds.
  for (int round = 0; round < 3; ++round) {
    Counting counting;
    w.dev->RefreshStatus();
    EXPECT_EQ(counting.stop(), 0u) << "round " << round;
    w.dev->process(reply.data(), static_cast<unsigned int>(reply.size()));
  }
  EXPECT_EQ(w.controller->sends, 3u);
  EXPECT_EQ(w.controller->publishes, 3u);
}

// Every process() call that leaves the reply incomplete, for several ways of cutting it.
TEST_F(Allocations, IncompleteChunksAllocateNothing) {
  const std::size_t chunk_sizes[] = {1, 7, 10, 100, 330};
  for (std::size_t chunk : chunk_sizes) {
    Wired<TQ8240R> w;
    Bytes reply = poll_reply();
    const DiscardStdout quiet;
    w.dev->RefreshStatus();
    std::size_t incomplete = 0;
    std::size_t at = 0;
    for (; at + chunk < reply.size(); at += chunk) {
      Counting counting;
      const int result = w.dev->process(reply.data() + at, static_cast<unsigned int>(chunk));
      const std::size_t allocated = counting.stop();
      ASSERT_EQ(result, 1) << "chunk " << chunk << " at " << at;
      EXPECT_EQ(allocated, 0u) << "chunk " << chunk << " at " << at;
      ++incomplete;
    }
    // The last piece completes the round.
    EXPECT_EQ(w.dev->process(reply.data() + at, static_cast<unsigned int>(reply.size() - at)), 0);
    EXPECT_EQ(incomplete, (reply.size() - 1) / chunk) << "chunk " << chunk;
    EXPECT_EQ(w.controller->publishes, 1u) << "chunk " << chunk;
  }
}

// Extraction of the registers and decoding into the record, time stamp included: everything a
// complete reply does before RoundDone().
TEST_F(Allocations, DecodingBeforeRoundDoneAllocatesNothing) {
  Wired<DecodeOnly> w;
  Bytes reply = poll_reply();
  w.dev->RefreshStatus();
  {
    Counting counting;
    const int result = w.dev->process(reply.data(), static_cast<unsigned int>(reply.size()));
    EXPECT_EQ(counting.stop(), 0u) << "process() of the complete reply";
    ASSERT_EQ(result, 0);
  }
  // The decoding really ran: the last register's low byte is the record's last alarm field.
  EXPECT_EQ(w.dev->data_.smoke2_alarm, reply[reply.size() - 1]);
  EXPECT_NE(w.dev->data_.update_time[0] | w.dev->data_.update_time[1], 0) << "not stamped";

  std::memset(&w.dev->data_, 0, sizeof w.dev->data_);
  w.dev->cur_tab_ = TQ8240R::TAB_HOLDING;
  {
    Counting counting;
    const int result = w.dev->process_payload(TQ8240R::TAB_HOLDING, TQ8240R::kRegisterCount);
    EXPECT_EQ(counting.stop(), 0u) << "process_payload(TAB_HOLDING, 161)";
    ASSERT_EQ(result, 0);
  }
  EXPECT_EQ(w.dev->data_.smoke2_alarm, reply[reply.size() - 1]);
  EXPECT_EQ(w.controller->publishes, 0u) << "DecodeOnly must stop before RoundDone";
}

// Closing a round allocates only the std::string temporaries of the alarm checks whose text does
// not fit inside a std::string: with libstdc++ the three 18-byte names (six Chinese characters),
// each twice, as name and display. Signal ids, the code, the shorter names, the empty unit string
// of the analogue checks and the "rvSize" line allocate nothing. The same every round, with or
// without analogue signals.
TEST_F(Allocations, RoundDoneAllocatesOnlyTheLongAlarmNames) {
  const std::vector<std::size_t> expected = expected_round_allocations();
  ASSERT_LE(expected.size(), alloc_count::kSizesKept);
  RecordProperty("expected_allocations_per_round", static_cast<int>(expected.size()));

  const struct {
    const char* setup;
    std::size_t analogue_signals;
  } cases[] = {{"no analogue signals", 0}, {"two analogue signals", 2}};
  for (const auto& c : cases) {
    Wired<TQ8240R> w;
    for (std::size_t i = 0; i < c.analogue_signals; ++i) {
      const std::string name = "AO_" + std::to_string(i);
      w.dev->ao_signals_.push_back(name);
      w.dev->ao_values_[name] = 1.5f;
    }
    Bytes reply = poll_reply();
    const DiscardStdout quiet;
    for (int round = 0; round < 2; ++round) {
      w.dev->RefreshStatus();
      w.dev->process(reply.data(), static_cast<unsigned int>(reply.size() - 1));
      Counting counting;
      // The last byte completes the reply: decoding, then RoundDone().
      const int result = w.dev->process(&reply[reply.size() - 1], 1);
      const std::size_t allocated = counting.stop();
      ASSERT_EQ(result, 0) << c.setup;
      EXPECT_EQ(allocated, expected.size()) << c.setup << ", round " << round;
      EXPECT_EQ(sizes_seen(), expected) << c.setup << ", round " << round;
      if (round == 0 && c.analogue_signals == 0) {
        RecordProperty("measured_allocations_per_round", static_cast<int>(allocated));
      }
    }
    EXPECT_EQ(w.controller->bool_checks, 12u) << c.setup;
    EXPECT_EQ(w.controller->thresholds, 2 * c.analogue_signals) << c.setup;
    EXPECT_EQ(w.controller->histories, 2u) << c.setup;
  }
}
