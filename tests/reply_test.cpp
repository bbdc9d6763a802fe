// Gathering the reply: chunks, completion by length, the overflow guard, the register image.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/device_fixture.h"
#include "support/reference_record.h"
#include "support/stdout_capture.h"

using testing_support::DeviceUnderTest;
using testing_support::distinct_registers;
using testing_support::make_reply;
using testing_support::Registers;

namespace {

class Reply : public ::testing::Test {
 protected:
  void SetUp() override {
    t.dev->RefreshStatus();
    t.controller->clear();
  }
  // Hands `bytes` to the device in the given chunk sizes; returns each call's result.
  std::vector<int> feed(const std::vector<uint8_t>& bytes, const std::vector<std::size_t>& sizes) {
    std::vector<int> results;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      std::vector<uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      results.push_back(t.dev->process(chunk.data(), static_cast<unsigned int>(n)));
      at += n;
    }
    return results;
  }
  std::vector<uint8_t> expected_record(const std::vector<uint8_t>& bytes) const {
    std::vector<uint8_t> rec = t.record_bytes();
    testing_support::reference_decode(bytes.data(), rec.data());
    return rec;
  }
  DeviceUnderTest t;
  const Registers regs = distinct_registers();
  const std::vector<uint8_t> reply = make_reply(regs);
};

}  // namespace

TEST_F(Reply, WholeReplyInOneChunk) {
  EXPECT_EQ(feed(reply, {331}), std::vector<int>{0});
  for (std::size_t i = 0; i < regs.size(); ++i) {
    ASSERT_EQ(t.dev->regs_[i], regs[i]) << i;
  }
  EXPECT_EQ(t.controller->of("publish").size(), 1u);
  EXPECT_EQ(t.dev->recv_len_, 0u) << "the round's Reset empties the buffer";
}

TEST_F(Reply, RegisterImageIsBigEndianFromByteNine) {
  std::vector<uint8_t> bytes = reply;
  bytes[9] = 0x12, bytes[10] = 0x34, bytes[329] = 0xBE, bytes[330] = 0xEF;
  feed(bytes, {331});
  EXPECT_EQ(t.dev->regs_[0], 0x1234);
  EXPECT_EQ(t.dev->regs_[160], 0xBEEF);
}

TEST_F(Reply, AnyTwoWaySplitGivesTheSameRecord) {
  for (std::size_t cut = 1; cut < reply.size(); ++cut) {
    DeviceUnderTest fresh;
    fresh.dev->RefreshStatus();
    t = std::move(fresh);
    EXPECT_EQ(feed(reply, {cut, reply.size() - cut}), (std::vector<int>{1, 0})) << cut;
    const auto published = t.controller->of("publish");
    ASSERT_EQ(published.size(), 1u) << cut;
    const auto expected = expected_record(reply);
    ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + 218, published[0].bytes.begin()))
        << "cut at " << cut;
  }
}

TEST_F(Reply, SeveralChunkings) {
  const std::vector<std::vector<std::size_t>> chunkings = {
      {100, 100, 131}, {1, 330}, {330, 1}, {7, 2, 322}, {9, 161, 161}};
  for (const auto& sizes : chunkings) {
    DeviceUnderTest fresh;
    fresh.dev->RefreshStatus();
    t = std::move(fresh);
    std::vector<int> expected(sizes.size(), 1);
    expected.back() = 0;
    EXPECT_EQ(feed(reply, sizes), expected);
    EXPECT_EQ(t.controller->of("publish").size(), 1u);
  }
}

TEST_F(Reply, BytesAfterTheReplyDoNotEnterTheImage) {
  std::vector<uint8_t> long_chunk = reply;
  long_chunk.insert(long_chunk.end(), 9, 0xEE);
  EXPECT_EQ(feed(long_chunk, {340}), std::vector<int>{0});
  EXPECT_EQ(t.dev->regs_[160], regs[160]);
}

TEST_F(Reply, ExceptionReplyIsHeldAsIncomplete) {
  t.dev->regs_[0] = 0x4242;
  const std::vector<uint8_t> exception{0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02};
  EXPECT_EQ(feed(exception, {9}), std::vector<int>{1});
  EXPECT_EQ(t.dev->recv_len_, 9u);
  EXPECT_EQ(t.dev->regs_[0], 0x4242);
  EXPECT_TRUE(t.controller->calls.empty());
}

TEST_F(Reply, BufferBoundaryAtExactly4096) {
  // Hold 4000 bytes of a poll that cannot be decoded, so the boundary itself is what is seen.
  t.dev->cur_tab_ = 0;
  t.dev->recv_len_ = 4000;
  std::vector<uint8_t> chunk(96, 0x5A);
  EXPECT_EQ(t.dev->process(chunk.data(), 96), 1) << "accepted, then refused by the table guard";
  EXPECT_EQ(t.dev->recv_len_, 4096u);
  EXPECT_EQ(t.dev->recv_buf_[4095], 0x5A);
  EXPECT_TRUE(t.controller->calls.empty());
}

TEST_F(Reply, OverflowingChunkResetsAndCopiesNothing) {
  t.dev->recv_len_ = 4000;
  std::memset(t.dev->recv_buf_ + 4000, 0x11, 96);
  std::vector<uint8_t> chunk(97, 0x5A);
  EXPECT_EQ(t.dev->process(chunk.data(), 97), 0);
  EXPECT_EQ(t.controller->ops(), std::vector<std::string>{"reset"});
  EXPECT_EQ(t.dev->recv_len_, 0u);
  for (std::size_t i = 4000; i < 4096; ++i) {
    ASSERT_EQ(t.dev->recv_buf_[i], 0x11) << i;
  }
}

TEST_F(Reply, HugeChunkLengthCannotWrapPastTheGuard) {
  // recv_len_ + len wraps to a small number in 32 bits for these lengths.
  uint8_t small[4] = {1, 2, 3, 4};
  for (unsigned int len : {UINT_MAX, UINT_MAX - 5u, UINT_MAX - 4095u}) {
    t.controller->clear();
    t.dev->recv_len_ = 10;
    EXPECT_EQ(t.dev->process(small, len), 0) << len;
    EXPECT_EQ(t.controller->ops(), std::vector<std::string>{"reset"});
  }
}

TEST_F(Reply, AfterAnOverflowTheNextReplyDecodes) {
  std::vector<uint8_t> flood(5000, 0xFF);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.dev->process(flood.data(), 5000), 0);
  }
  EXPECT_EQ(t.controller->of("reset").size(), 3u);
  EXPECT_TRUE(t.controller->of("publish").empty());
  t.controller->clear();
  t.dev->RefreshStatus();
  EXPECT_EQ(feed(reply, {331}), std::vector<int>{0});
  EXPECT_EQ(t.dev->regs_[5], regs[5]);
}

TEST(ReplyBounds, NoExpectedLengthCanWriteBeyondTheRegisterImage) {
  // Whatever expect_len_ holds, extraction stays inside regs_ (trans_id_ lies right after it)
  // and nothing but a reply of the poll's 161 registers is decoded.
  for (int expect : {0, 1, 8, 9, 10, 329, 333, 1000, 4096, 4097, 65535}) {
    DeviceUnderTest t;
    t.dev->RefreshStatus();
    t.controller->clear();
    t.dev->expect_len_ = static_cast<uint16_t>(expect);
    t.dev->trans_id_ = 0x7777;
    std::vector<uint8_t> bytes(4096, 0xAB);
    int last = 1;
    for (std::size_t at = 0; at < bytes.size() && t.dev->recv_len_ + 512 <= 4096; at += 512) {
      last = t.dev->process(bytes.data() + at, 512);
    }
    EXPECT_EQ(last, 1) << expect;
    EXPECT_EQ(t.dev->trans_id_, 0x7777) << expect;
    EXPECT_TRUE(t.controller->of("publish").empty()) << expect;
  }
}

// Before the first poll nothing is decoded, whatever table the host's framework left in cur_tab_
// when it built the device: bytes are held and bounded by the overflow guard, the register image
// and the record stay as they are, and the host hears of nothing but the guard's Reset. The first
// poll then takes its reply as usual.
TEST(ReplyBounds, NothingIsDecodedBeforeTheFirstPollWhateverTheTable) {
  const Registers regs = distinct_registers();
  std::vector<uint8_t> reply = make_reply(regs);
  for (const int table : {0, 1}) {
    SCOPED_TRACE("cur_tab_ from the framework: " + std::to_string(table));
    DeviceUnderTest t;
    t.dev->cur_tab_ = table;
    // Two whole replies, one in two pieces and one in two others, then filler up to the buffer's
    // last byte.
    std::size_t held = 0;
    for (std::size_t n : {331u, 331u, 100u, 231u, 1u, 330u}) {
      uint8_t* from = reply.data() + held % reply.size();
      EXPECT_EQ(t.dev->process(from, static_cast<unsigned int>(n)), 1) << "after " << held;
      held += n;
    }
    std::vector<uint8_t> rest(ZNESPDevice::kRecvBufferSize - held, 0x5A);
    EXPECT_EQ(t.dev->process(rest.data(), static_cast<unsigned int>(rest.size())), 1);
    EXPECT_EQ(t.dev->recv_len_, ZNESPDevice::kRecvBufferSize);
    EXPECT_TRUE(t.controller->calls.empty());
    EXPECT_EQ(std::vector<uint16_t>(t.dev->regs_, t.dev->regs_ + TQ8240R::kRegisterCount),
              std::vector<uint16_t>(TQ8240R::kRegisterCount, 0))
        << "no register was extracted";
    EXPECT_EQ(t.record_bytes(), std::vector<uint8_t>(225, 0));

    EXPECT_EQ(t.dev->process(reply.data(), 1), 0) << "one byte more overflows";
    EXPECT_EQ(t.controller->ops(), std::vector<std::string>{"reset"});

    t.controller->clear();
    t.dev->RefreshStatus();
    testing_support::StdoutCapture quiet;
    EXPECT_EQ(t.dev->process(reply.data(), static_cast<unsigned int>(reply.size())), 0);
    EXPECT_EQ(t.controller->of("publish").size(), 1u);
    EXPECT_EQ(t.dev->regs_[160], regs[160]);
  }
}
