// The poll request: bytes on the wire, the transaction id, the reply length it expects.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/device_fixture.h"

using testing_support::DeviceUnderTest;
using Bytes = std::vector<uint8_t>;

// A new device's id counter is 0 and is raised before use, so the first request carries 1. Apart
// from the id, both requests are the same.
TEST(PollRequest, FirstAndSecondPollBytes) {
  DeviceUnderTest t(7, 1);
  ASSERT_EQ(t.dev->RefreshStatus(), 1);
  ASSERT_EQ(t.dev->RefreshStatus(), 1);
  const auto sends = t.controller->of("send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].bytes,
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0xA1}));
  EXPECT_EQ(sends[1].bytes,
            (Bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0xA1}));
  // 9 header bytes plus 2 for each of the 161 registers.
  EXPECT_EQ(t.dev->expect_len_, 331);
}

// The table, expected length and buffer fill start with stale values, so the poll has to set each
// one itself.
TEST(PollRequest, HostRefreshRunsFirstThenTableIsSetAndRequestSent) {
  DeviceUnderTest t(7, 0x2A);
  t.dev->cur_tab_ = 5;
  t.dev->expect_len_ = 0;
  t.dev->recv_len_ = 17;
  t.dev->RefreshStatus();
  EXPECT_EQ(t.controller->ops(), (std::vector<std::string>{"refresh", "send"}));
  // calls[1] is the send. Bytes still in the buffer at that point would end up in front of the new
  // reply and shift its registers.
  EXPECT_EQ(t.controller->calls[1].recv_len, 0u) << "the host empties the buffer first";
  EXPECT_EQ(t.dev->cur_tab_, TQ8240R::TAB_HOLDING);
  EXPECT_EQ(t.dev->expect_len_, 331);
  EXPECT_EQ(t.controller->calls[1].bytes[6], 0x2A) << "unit id is the device address";
}

// The counter is raised before each send, so 0xFFFE yields 0xFFFF first. Zero is an ordinary id
// and is not skipped.
TEST(PollRequest, TransactionIdWrapsAfterFFFF) {
  DeviceUnderTest t;
  t.dev->trans_id_ = 0xFFFE;
  for (int i = 0; i < 3; ++i)
    t.dev->RefreshStatus();
  const auto sends = t.controller->of("send");
  ASSERT_EQ(sends.size(), 3u);
  const uint16_t expected[] = {0xFFFF, 0x0000, 0x0001};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(modbus::get_be16(sends[i].bytes.data()), expected[i]) << i;
  }
}

// RefreshStatus returns 1 whatever the send reports, while modbus_read_registers passes the send's
// result on. The three requests take ids 1, 2 and 3, so the last one carries 3 although the
// earlier sends failed.
TEST(PollRequest, FailedSendStillConsumesTheIdAndReturnsOne) {
  DeviceUnderTest t;
  t.controller->send_result = 0;
  EXPECT_EQ(t.dev->RefreshStatus(), 1);
  EXPECT_EQ(t.dev->expect_len_, 331);
  EXPECT_EQ(t.dev->modbus_read_registers(0, 161), 0) << "the send's result is handed up";
  t.controller->send_result = -1;
  t.dev->RefreshStatus();
  const auto sends = t.controller->of("send");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(modbus::get_be16(sends[2].bytes.data()), 3);
}

// The device is built bare, with no Init. The id still advances to 1, and read_registers reports 0
// for a frame that went nowhere.
TEST(PollRequest, WithoutAControllerNothingIsSentButThePollCompletes) {
  TQ8240R dev;
  EXPECT_EQ(dev.RefreshStatus(), 1);
  EXPECT_EQ(dev.trans_id_, 1);
  EXPECT_EQ(dev.read_registers(3, 0, 161), 0);
}

// Oversized arguments are cut to their field: function 0x103 becomes 0x03, start 0x12345 becomes
// 0x2345, count 0x10007 becomes 7, and -1 fills its field with ones. There is no limit on the
// count at this level; modbus_read_registers applies it.
TEST(ReadRegisters, GeneralFramesKeepLowBitsAndLengthSix) {
  struct Case {
    int function, start, count;
    Bytes pdu;  // bytes 7..11
  } cases[] = {
      {3, 0, 161, {0x03, 0x00, 0x00, 0x00, 0xA1}},
      {4, 0x1234, 2, {0x04, 0x12, 0x34, 0x00, 0x02}},
      {0x103, 0x12345, 0x10007, {0x03, 0x23, 0x45, 0x00, 0x07}},
      {-1, -1, -1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  DeviceUnderTest t(1, 0x11);
  for (const Case& c : cases) {
    t.controller->clear();
    EXPECT_EQ(t.dev->read_registers(c.function, c.start, c.count), 12);
    const Bytes sent = t.controller->of("send").at(0).bytes;
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(sent[2], 0);
    EXPECT_EQ(sent[3], 0);
    EXPECT_EQ(modbus::get_be16(&sent[4]), 6) << "length field";
    EXPECT_EQ(sent[6], 0x11);
    EXPECT_EQ(Bytes(sent.begin() + 7, sent.end()), c.pdu) << c.function << " " << c.start;
  }
}

// The 0xEE fill shows which bytes the builder writes: all but 4 and 5, the length field. The
// frames read_registers sends do carry a 6 there, so a caller using the builder directly must fill
// it in.
TEST(ReadRegisters, BuildLeavesTheLengthFieldUntouched) {
  TQ8240R dev;
  dev.addr_ = 3;
  unsigned char frame[12];
  std::memset(frame, 0xEE, sizeof frame);
  EXPECT_EQ(dev.build_request_basis(3, 0, 161, frame), 12);
  EXPECT_EQ(frame[4], 0xEE);
  EXPECT_EQ(frame[5], 0xEE);
  EXPECT_EQ(Bytes(frame, frame + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(frame + 6, frame + 12), (Bytes{0x03, 0x03, 0x00, 0x00, 0x00, 0xA1}));
}

// Ten registers give 9 + 20 = 29, and zero registers leave just the 9 header bytes. The start
// address plays no part.
TEST(ReadRegisters, ExpectedReplyLengthFollowsTheCount) {
  DeviceUnderTest t;
  EXPECT_EQ(t.dev->modbus_read_registers(5, 10), 12);
  EXPECT_EQ(t.dev->expect_len_, 29);
  EXPECT_EQ(t.dev->modbus_read_registers(0, 0), 12);
  EXPECT_EQ(t.dev->expect_len_, 9);
}

// The register image holds 161 entries, so 162 is the first count refused. The refusal comes
// before any state changes: the id stays 1 and the expected length 331, so the poll already under
// way can still take its reply.
TEST(ReadRegisters, MoreRegistersThanTheImageHoldsAreRefusedUnsent) {
  DeviceUnderTest t;
  t.dev->RefreshStatus();
  t.controller->clear();
  for (int count : {162, 200, 0x7FFF}) {
    EXPECT_EQ(t.dev->modbus_read_registers(0, count), 0) << count;
  }
  EXPECT_TRUE(t.controller->calls.empty());
  EXPECT_EQ(t.dev->trans_id_, 1);
  EXPECT_EQ(t.dev->expect_len_, 331);
}
