// Decoding a complete reply into the 225-byte record: every encoding, the guard, the stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <map>
#include <vector>

#include "support/device_fixture.h"
#include "support/reference_record.h"
#include "support/scripted_clock.h"

using testing_support::Call;
using testing_support::DeviceUnderTest;
using testing_support::distinct_registers;
using testing_support::make_reply;
using testing_support::Registers;
using testing_support::ScriptedClock;
using Bytes = std::vector<uint8_t>;

namespace {

// Polls, then hands the device the reply to `regs` in one chunk; returns process()'s result.
int poll_with(DeviceUnderTest& t, const Registers& regs) {
  // Polling comes first because its own calls on the controller are then dropped by clear(): what
  // the controller holds afterwards belongs to the round the reply completes.
  t.dev->RefreshStatus();
  t.controller->clear();
  Bytes reply = make_reply(regs);
  return t.dev->process(reply.data(), static_cast<unsigned int>(reply.size()));
}

// Copies n bytes starting at from. There is no bounds check, so from + n must not exceed b.size().
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

}  // namespace

// Each case sets a few registers and names the record bytes they must become. Registers 3 and 4
// holding 0x1234 and 0x5678 form 0x12345678, stored little-endian from offset 7 as 78 56 34 12. A
// wire field instead keeps the order in which the bytes were received.
TEST(Decode, ByteVectorsOfEachEncoding) {
  struct Case {
    const char* what;
    // Registers not listed here are sent as zero.
    std::map<std::size_t, uint16_t> regs;
    std::size_t offset;
    Bytes bytes;
  } cases[] = {
      {"pair: reg3 high half, reg4 low half",
       {{3, 0x1234}, {4, 0x5678}},
       7,
       {0x78, 0x56, 0x34, 0x12}},
      {"pair at the end of the ten-pair run",
       {{148, 0xAAAA}, {149, 0x5555}},
       201,
       {0x55, 0x55, 0xAA, 0xAA}},
      {"u16 at an odd offset", {{22, 0xABCD}}, 37, {0xCD, 0xAB}},
      {"u16 in the second block", {{57, 0x0102}}, 80, {0x02, 0x01}},
      {"low byte kept", {{71, 0x0201}}, 82, {0x01}},
      {"high byte dropped", {{71, 0x0100}}, 82, {0x00}},
      {"last low byte", {{160, 0x0001}}, 217, {0x01}},
      {"wire, in received order",
       {{13, 0x3132}, {14, 0x3334}, {15, 0x3536}, {16, 0x3738}},
       20,
       {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}},
      {"wire of four bytes", {{52, 0xC0FF}, {53, 0xEE01}}, 70, {0xC0, 0xFF, 0xEE, 0x01}},
  };
  for (const Case& c : cases) {
    // A fresh device for each case, so that no byte decoded by an earlier case can satisfy a later
    // one.
    DeviceUnderTest t;
    Registers regs{};
    for (const auto& [reg, value] : c.regs)
      regs[reg] = value;
    ASSERT_EQ(poll_with(t, regs), 0) << c.what;
    EXPECT_EQ(slice(t.record_bytes(), c.offset, c.bytes.size()), c.bytes) << c.what;
  }
}

TEST(Decode, WholeRecordMatchesTheLayoutTable) {
  DeviceUnderTest t;
  // Set to a nonzero value before the poll, so that a decoder writing into the first four bytes
  // would show.
  t.dev->data_.dev_id = 0xDEADBEEF;
  const Registers regs = distinct_registers();
  ASSERT_EQ(poll_with(t, regs), 0);
  // The expectation starts as a copy of the decoded record, and the reference decoding then
  // overwrites its fields. Bytes the reference does not write therefore compare equal by
  // construction, which is why dev_id has a check of its own below.
  Bytes expected = t.record_bytes();
  const Bytes reply = make_reply(regs);
  testing_support::reference_decode(reply.data(), expected.data());
  // The first 218 of the 225 bytes: the remaining 7 are the time stamp, which differs between
  // rounds.
  EXPECT_EQ(slice(t.record_bytes(), 0, 218), slice(expected, 0, 218));
  EXPECT_EQ(modbus::get_le32(t.record()), 0xDEADBEEFu) << "dev_id is not touched";
}

TEST(Decode, RegistersWithoutAFieldChangeNothing) {
  std::vector<std::size_t> unused;
  for (std::size_t r = 10; r <= 12; ++r)
    unused.push_back(r);
  for (std::size_t r = 29; r <= 41; ++r)
    unused.push_back(r);
  for (std::size_t r = 58; r <= 70; ++r)
    unused.push_back(r);
  for (std::size_t r : {97u, 98u, 101u, 102u, 150u, 151u})
    unused.push_back(r);
  // 3 + 13 + 13 + 6 registers from the four loops above.
  ASSERT_EQ(unused.size(), 35u);

  DeviceUnderTest base;
  const Registers regs = distinct_registers();
  ASSERT_EQ(poll_with(base, regs), 0);
  Registers changed = regs;
  // Inverting all 16 bits makes a leak of either byte visible. The cast is needed because ~ works
  // on the value promoted to int.
  for (std::size_t r : unused)
    changed[r] = static_cast<uint16_t>(~regs[r]);
  DeviceUnderTest other;
  ASSERT_EQ(poll_with(other, changed), 0);
  EXPECT_EQ(slice(base.record_bytes(), 0, 218), slice(other.record_bytes(), 0, 218));

  // And every register that has a field does show in the record.
  for (std::size_t r = 0; r < regs.size(); ++r) {
    if (std::find(unused.begin(), unused.end(), r) != unused.end())
      continue;
    Registers one = regs;
    // Only the low byte is flipped: single-byte fields drop the high byte, so a change there would
    // not reach the record.
    one[r] = static_cast<uint16_t>(regs[r] ^ 0x00FF);
    DeviceUnderTest probe;
    ASSERT_EQ(poll_with(probe, one), 0);
    EXPECT_NE(slice(probe.record_bytes(), 0, 218), slice(base.record_bytes(), 0, 218))
        << "register " << r;
  }
}

// Each row departs from the accepted combination 1, 1, 161 in exactly one value, so every refusal
// can be put down to that value alone.
TEST(Decode, GuardRefusesAnythingButThePollsTable) {
  struct Case {
    int cur_tab;
    int table;
    unsigned int count;
  } cases[] = {{0, 1, 161}, {2, 1, 161}, {1, 2, 161}, {1, 0, 161},
               {1, 1, 160}, {1, 1, 162}, {1, 1, 0},   {1, 1, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    DeviceUnderTest t;
    const ScriptedClock clock(t.controller.get());
    const Bytes reply = make_reply(distinct_registers());
    // The reply is placed in the receive buffer directly, without a poll. Were the guard to let a
    // call through, there would be nonzero registers to decode and the record would not stay all
    // zeros.
    std::memcpy(t.dev->recv_buf_, reply.data(), reply.size());
    t.dev->cur_tab_ = c.cur_tab;
    EXPECT_EQ(t.dev->process_payload(static_cast<TQ8240R::tab_type>(c.table), c.count), 1)
        << c.cur_tab << " " << c.table << " " << c.count;
    EXPECT_EQ(t.record_bytes(), Bytes(225, 0));
    EXPECT_TRUE(t.controller->calls.empty()) << "not even the clock";
  }
}

// A round takes the time twice: the decoding stamps the record, then RoundDone takes the round's
// local time, keeps it and stamps the record again before anything leaves the device. Only the
// second stamp is ever seen: published, at every alarm check, stored.
TEST(Decode, RecordLeavesWithRoundDonesStampNotTheDecodings) {
  DeviceUnderTest t;
  t.dev->RefreshStatus();
  t.controller->clear();
  std::vector<Bytes> stamp_at_checks;
  t.controller->on_call = [&](const std::string& op, ZNEVDevice&) {
    // The stamp is copied while each check is running, since the record read after the round could
    // not tell what an earlier check saw.
    if (op == "bool")
      stamp_at_checks.push_back(slice(t.record_bytes(), 218, 7));
  };
  // Installed after the poll, so that clock.args holds just the times taken while the reply is
  // processed.
  ScriptedClock clock(t.controller.get());
  // second_clock counts whole seconds, so a quick round often gives equal times; the comparisons
  // below therefore include equality.
  const auto before = boost::posix_time::second_clock::local_time();
  Bytes reply = make_reply(distinct_registers());
  ASSERT_EQ(t.dev->process(reply.data(), static_cast<unsigned int>(reply.size())), 0);
  const auto after = boost::posix_time::second_clock::local_time();

  const std::vector<std::string> order{"ttime", "ttime", "publish", "reset", "bool",  "bool",
                                       "bool",  "bool",  "bool",    "bool",  "batch", "history"};
  EXPECT_EQ(t.controller->ops(), order) << "decoding's stamp, then RoundDone's, then the round";
  // An ASSERT, because args[0] and args[1] are indexed next.
  ASSERT_EQ(clock.args.size(), 2u);
  EXPECT_EQ(clock.args[1], t.dev->last_round_time_) << "RoundDone packs the round's time";
  EXPECT_TRUE(before <= clock.args[0] && clock.args[0] <= clock.args[1] && clock.args[1] <= after);
  EXPECT_EQ(clock.args[1].time_of_day().fractional_seconds(), 0) << "to the whole second";

  // The bytes the scripted clock gives for its second call, the one RoundDone makes.
  const Bytes round_stamp = ScriptedClock::stamp(2);
  const Call publish = t.controller->of("publish").at(0);
  EXPECT_EQ(slice(publish.bytes, 218, 7), round_stamp);
  EXPECT_EQ(stamp_at_checks, std::vector<Bytes>(6, round_stamp));
  EXPECT_EQ(t.controller->of("history").at(0).bytes, publish.bytes);
  // Equality with the record as it stands after the round shows that no field changed once it was
  // published.
  EXPECT_EQ(publish.bytes, t.record_bytes()) << "published after every field";
}

TEST(Decode, SameReplyTwiceGivesTheSameRecordButForTheStamp) {
  DeviceUnderTest t;
  ASSERT_EQ(poll_with(t, distinct_registers()), 0);
  const Bytes first = t.record_bytes();
  // The same device is used again, so a field that accumulated instead of being overwritten would
  // differ here.
  ASSERT_EQ(poll_with(t, distinct_registers()), 0);
  EXPECT_EQ(slice(t.record_bytes(), 0, 218), slice(first, 0, 218));
}

// The two 16-bit halves trade places while the bytes inside each keep their order: 11 22 33 44
// becomes 33 44 11 22.
TEST(DoMemcpy, SwapsHalvesAtAnyAlignment) {
  for (std::size_t misalign = 0; misalign < 4; ++misalign) {
    unsigned char src[8] = {}, dst[8] = {};
    const unsigned char in[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(src + misalign, in, 4);
    // Source and destination offsets run in opposite directions, 0 and 3, 1 and 2, 2 and 1, 3 and
    // 0, so the two pointers are never aligned alike and each takes every alignment modulo 4. The
    // furthest access ends at byte 7 of the 8.
    do_memcpy(src + misalign, dst + (3 - misalign));
    EXPECT_EQ(Bytes(dst + (3 - misalign), dst + (3 - misalign) + 4),
              (Bytes{0x33, 0x44, 0x11, 0x22}));
  }
}
