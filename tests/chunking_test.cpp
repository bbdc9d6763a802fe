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
#include "zne/controller.h"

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

// A host that only watches what a round delivers: the publishes, with the last record, and the
// history entries. Tens of thousands of rounds run here, so it records nothing else.
class RoundWatch : public ZNEController {
 public:
  int Publish(ZNEVDevice&, int data_id, const unsigned char* data, unsigned int len,
              bool) override {
    ++publishes;
    last_data_id = data_id;
    last_record.assign(data, data + len);
    return 1;
  }
  int SaveHistory(ZNEVDevice&, const unsigned char*, unsigned int) override {
    ++histories;
    return 1;
  }

  std::size_t publishes = 0;
  std::size_t histories = 0;
  int last_data_id = 0;
  Bytes last_record;
};

// A device set up by the host as it would be before its first poll. Its receive buffer holds
// zeros, so a chunk that were not copied in could not pass for the reply.
struct Unit {
  Unit() {
    dev->addr_ = 1;
    dev->Init(host, kDeviceId, Json::Value());
    dev->InitSetting(Json::Value());
  }
  std::shared_ptr<RoundWatch> host = std::make_shared<RoundWatch>();
  std::shared_ptr<TQ8240R> dev = std::make_shared<TQ8240R>();
};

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
// that completes the reply is held (result 1, nothing published), the completing chunk ends the
// round (result 0) with exactly one publish under 5101 and one history entry, chunks after it
// are held again, and the published record up to the stamp is `expected`.
::testing::AssertionResult round_in_chunks(Unit& u, const Bytes& reply, const Sizes& sizes,
                                           const Bytes& expected) {
  u.dev->RefreshStatus();
  const std::size_t publishes = u.host->publishes;
  const std::size_t histories = u.host->histories;
  std::size_t fed = 0;
  bool completed = false;
  for (std::size_t n : sizes) {
    Bytes chunk(reply.begin() + static_cast<std::ptrdiff_t>(fed),
                reply.begin() + static_cast<std::ptrdiff_t>(fed + n));
    const int result = u.dev->process(chunk.data(), static_cast<unsigned int>(n));
    fed += n;
    const bool completes = !completed && fed == reply.size();
    completed = completed || completes;
    const std::size_t published = u.host->publishes - publishes;
    if (result != (completes ? 0 : 1) || published != (completed ? 1u : 0u)) {
      return ::testing::AssertionFailure()
             << describe(sizes) << ": after " << fed << " bytes process() gave " << result
             << " and " << published << " publishes";
    }
  }
  if (!completed) {
    return ::testing::AssertionFailure() << describe(sizes) << ": the sizes do not cover the reply";
  }
  const Bytes& record = u.host->last_record;
  if (u.host->last_data_id != kTQ8240RDataId || record.size() != sizeof(TQ8240R_Data_t) ||
      !std::equal(expected.begin(), expected.begin() + kCompared, record.begin())) {
    return ::testing::AssertionFailure() << describe(sizes) << ": another record than the whole "
                                         << "reply's";
  }
  if (u.host->histories - histories != 1 || u.dev->recv_len_ != 0) {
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
    Unit whole;
    whole.dev->RefreshStatus();
    ASSERT_EQ(whole.dev->process(reply.data(), static_cast<unsigned int>(reply.size())), 0);
    ASSERT_EQ(whole.host->publishes, 1u);
    expected = whole.host->last_record;
    const Bytes reference = reference_record(reply);
    ASSERT_EQ(Bytes(expected.begin(), expected.begin() + kCompared),
              Bytes(reference.begin(), reference.begin() + kCompared));
  }

  StdoutCapture quiet;  // "rvSize is 0" every round
  Bytes reply;
  Bytes expected;
};

}  // namespace

TEST_F(Chunking, EveryCutAtOnePoint) {
  for (std::size_t cut = 1; cut < kReplySize; ++cut) {
    Unit u;
    ASSERT_TRUE(round_in_chunks(u, reply, {cut, kReplySize - cut}, expected));
  }
}

TEST_F(Chunking, EveryCutAtTwoPoints) {
  std::size_t cases = 0;
  for (std::size_t first = 1; first < kReplySize; ++first) {
    for (std::size_t second = first + 1; second < kReplySize; ++second) {
      Unit u;
      ASSERT_TRUE(
          round_in_chunks(u, reply, {first, second - first, kReplySize - second}, expected));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 329u * 330u / 2u);
}

TEST_F(Chunking, OneByteAtATime) {
  Unit u;
  EXPECT_TRUE(round_in_chunks(u, reply, Sizes(kReplySize, 1), expected));
}

TEST_F(Chunking, EmptyChunksAnywhere) {
  const Sizes cases[] = {{0, 331}, {331, 0}, {0, 0, 165, 0, 166, 0}, {9, 0, 322}};
  for (const Sizes& sizes : cases) {
    Unit u;
    EXPECT_TRUE(round_in_chunks(u, reply, sizes, expected));
  }
}

// One device polled round after round, each reply with new registers and split at random
// points, some chunks empty: each round gives the record its reply gives whole, on a device
// that takes every reply in one chunk, and nothing of a round carries into the next.
TEST_F(Chunking, RandomChunkingsOverConsecutiveRounds) {
  std::mt19937 rng(331);
  Unit u;
  Unit whole;
  for (int round = 0; round < 400; ++round) {
    Bytes this_reply = make_reply(random_registers(rng), static_cast<uint16_t>(round + 2));
    whole.dev->RefreshStatus();
    ASSERT_EQ(whole.dev->process(this_reply.data(), kReplySize), 0);
    const Bytes record = whole.host->last_record;
    ASSERT_TRUE(std::equal(record.begin(), record.begin() + kCompared,
                           reference_record(this_reply).begin()))
        << "round " << round;

    // Up to 40 cut points, in every fourth round up to 330; repeats make empty chunks.
    const std::size_t cut_count = 1 + rng() % (round % 4 == 3 ? 330 : 40);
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
    ASSERT_TRUE(round_in_chunks(u, this_reply, sizes, record)) << "round " << round;
  }
}
