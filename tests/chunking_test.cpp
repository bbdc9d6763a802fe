// Chunking invariance of the poll's reply: the port hands the 331 reply bytes over in whatever
// pieces they arrive in. However the reply is split, the round completes on the chunk that brings
// the 331st byte and not before, publishes exactly once, and the record (device id and decoded
// fields, everything but the stamp) is the one the whole reply in one chunk gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_fixture.h"
#include "support/reference_record.h"
#include "support/stdout_capture.h"

using testing_support::DeviceUnderTest;
using testing_support::make_reply;
using testing_support::Registers;
using testing_support::StdoutCapture;
using Bytes = std::vector<uint8_t>;
using Sizes = std::vector<std::size_t>;

namespace {

constexpr uint32_t kDeviceId = 0x0A0B0C0D;
constexpr std::size_t kReplySize = TQ8240R::kPollReplySize;
// The device id and the decoded fields: the record up to its stamp.
constexpr std::size_t kCompared = offsetof(TQ8240R_Data_t, update_time);

// Registers with every byte drawn from a fixed-seed generator: the engine's output is fixed by
// the standard, so the values are the same everywhere.
Registers random_registers(std::mt19937& rng) {
  Registers regs{};
  for (uint16_t& r : regs) {
    r = static_cast<uint16_t>(rng() & 0xFFFF);
  }
  return regs;
}

// The record `reply` must give on a device with id kDeviceId, up to the stamp: the id
// little-endian, then the reference decoding of the registers.
Bytes reference_record(const Bytes& reply) {
  Bytes record(sizeof(TQ8240R_Data_t), 0);
  for (std::size_t i = 0; i < 4; ++i) {
    record[i] = static_cast<uint8_t>(kDeviceId >> (8 * i));
  }
  testing_support::reference_decode(reply.data(), record.data());
  return record;
}

std::string describe(const Sizes& sizes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out << (i ? "+" : "") << sizes[i];
  }
  return out.str();
}

// Polls, then hands `reply` to the device in chunks of `sizes` (summing to the reply's length,
// zero allowed), each in a buffer of exactly its size. Succeeds when every chunk before the one
// that completes the reply is held (result 1, nothing reaches the host), the completing chunk
// ends the round (result 0) with exactly one publish, the chunks after it are held again, and
// the published record up to the stamp is `expected`.
::testing::AssertionResult round_in_chunks(DeviceUnderTest& t, const Bytes& reply,
                                           const Sizes& sizes, const Bytes& expected) {
  t.dev->RefreshStatus();
  t.controller->clear();
  std::size_t fed = 0;
  bool completed = false;
  for (std::size_t n : sizes) {
    Bytes chunk(reply.begin() + static_cast<std::ptrdiff_t>(fed),
                reply.begin() + static_cast<std::ptrdiff_t>(fed + n));
    const int result = t.dev->process(chunk.data(), static_cast<unsigned int>(n));
    fed += n;
    const bool completes = !completed && fed == reply.size();
    const std::size_t published = t.controller->of("publish").size();
    if (result != (completes ? 0 : 1) || published != (completed || completes ? 1u : 0u)) {
      return ::testing::AssertionFailure()
             << describe(sizes) << ": after " << fed << " bytes process() gave " << result
             << " and " << published << " publishes";
    }
    completed = completed || completes;
  }
  if (!completed) {
    return ::testing::AssertionFailure() << describe(sizes) << ": the sizes do not cover the reply";
  }
  const Bytes& record = t.controller->of("publish")[0].bytes;
  if (!std::equal(expected.begin(), expected.begin() + kCompared, record.begin())) {
    return ::testing::AssertionFailure() << describe(sizes) << ": another record than the whole "
                                         << "reply's";
  }
  if (t.controller->of("history").size() != 1 || t.dev->recv_len_ != 0) {
    return ::testing::AssertionFailure() << describe(sizes) << ": the round did not close";
  }
  return ::testing::AssertionSuccess();
}

class Chunking : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(8240);
    reply = make_reply(random_registers(rng));
    // The reference: the whole reply in one chunk, which must itself be the reply's decoding.
    DeviceUnderTest whole(kDeviceId);
    whole.dev->InitSetting(Json::Value());
    whole.dev->RefreshStatus();
    ASSERT_EQ(whole.dev->process(reply.data(), static_cast<unsigned int>(reply.size())), 0);
    ASSERT_EQ(whole.controller->of("publish").size(), 1u);
    expected = whole.controller->of("publish")[0].bytes;
    const Bytes reference = reference_record(reply);
    ASSERT_EQ(Bytes(expected.begin(), expected.begin() + kCompared),
              Bytes(reference.begin(), reference.begin() + kCompared));
  }

  // A device that has not seen any reply: its receive buffer holds zeros, never the reply.
  static DeviceUnderTest fresh() {
    DeviceUnderTest t(kDeviceId);
    t.dev->InitSetting(Json::Value());
    return t;
  }

  StdoutCapture quiet;  // "rvSize is 0" every round
  Bytes reply;
  Bytes expected;
};

}  // namespace

TEST_F(Chunking, EveryCutAtOnePoint) {
  for (std::size_t cut = 1; cut < kReplySize; ++cut) {
    DeviceUnderTest t = fresh();
    ASSERT_TRUE(round_in_chunks(t, reply, {cut, kReplySize - cut}, expected));
  }
}

TEST_F(Chunking, EveryCutAtTwoPoints) {
  std::size_t cases = 0;
  for (std::size_t first = 1; first < kReplySize; ++first) {
    for (std::size_t second = first + 1; second < kReplySize; ++second) {
      DeviceUnderTest t = fresh();
      ASSERT_TRUE(
          round_in_chunks(t, reply, {first, second - first, kReplySize - second}, expected));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 329u * 330u / 2u);
}

TEST_F(Chunking, OneByteAtATime) {
  DeviceUnderTest t = fresh();
  EXPECT_TRUE(round_in_chunks(t, reply, Sizes(kReplySize, 1), expected));
}

TEST_F(Chunking, EmptyChunksAnywhere) {
  const Sizes cases[] = {{0, 331}, {331, 0}, {0, 0, 165, 0, 166, 0}, {9, 0, 322}};
  for (const Sizes& sizes : cases) {
    DeviceUnderTest t = fresh();
    EXPECT_TRUE(round_in_chunks(t, reply, sizes, expected));
  }
}

// One device polled round after round, each reply with new registers and split at random
// points, some chunks empty: nothing of a round carries into the next.
TEST_F(Chunking, RandomChunkingsOverConsecutiveRounds) {
  std::mt19937 rng(331);
  DeviceUnderTest t = fresh();
  for (int round = 0; round < 400; ++round) {
    const Bytes this_reply = make_reply(random_registers(rng), static_cast<uint16_t>(round + 2));
    const Bytes record = reference_record(this_reply);

    // Between 1 and 40 cut points, repeats allowed (they make empty chunks).
    const std::size_t cut_count = 1 + rng() % 40;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cut_count; ++i) {
      cuts.push_back(rng() % (kReplySize + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    Sizes sizes;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      sizes.push_back(cut - at);
      at = cut;
    }
    sizes.push_back(kReplySize - at);
    ASSERT_TRUE(round_in_chunks(t, this_reply, sizes, record)) << "round " << round;
  }
}
