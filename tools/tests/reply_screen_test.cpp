// The host's reply screen on its own: replies fed in the pieces a port may deliver them in,
// headers split anywhere, and a wrong value in each header field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "loop/reply_screen.h"
#include "tqsim/simulator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using znehost::ReplyScreen;
using State = ReplyScreen::State;

// The poll as the device sends it: transaction id 0x1234, unit 0x11, 161 registers from 0.
const Bytes kRequest = {0x12, 0x34, 0, 0, 0, 6, 0x11, 3, 0, 0, 0, 0xA1};

Bytes good_reply() {
  tqsim::Options opts;
  for (std::size_t i = 0; i < opts.registers.size(); ++i) {
    opts.registers[i] = static_cast<uint16_t>(0x0101 * (i + 1));
  }
  return tqsim::answer(opts, kRequest.data(), kRequest.size());
}

// What one take() handed on, as separate pieces, and the state after it.
struct Taken {
  std::vector<Bytes> pieces;
  State state;
};

// Feeds `reply` cut after the given sizes (the rest as a last chunk), recording every take().
std::vector<Taken> feed(ReplyScreen& screen, const Bytes& reply,
                        const std::vector<std::size_t>& cuts) {
  std::vector<Taken> out;
  std::vector<ReplyScreen::Piece> pieces;
  std::size_t at = 0;
  std::vector<std::size_t> sizes = cuts;
  std::size_t sum = 0;
  for (std::size_t c : cuts) {
    sum += c;
  }
  if (sum < reply.size()) {
    sizes.push_back(reply.size() - sum);
  }
  for (std::size_t size : sizes) {
    const State state = screen.take(reply.data() + at, size, pieces);
    Taken t{{}, state};
    for (const ReplyScreen::Piece& p : pieces) {
      t.pieces.emplace_back(p.data, p.data + p.len);
    }
    out.push_back(t);
    at += size;
  }
  return out;
}

struct Split {
  const char* name;
  std::vector<std::size_t> cuts;  // chunk sizes; the rest of the reply follows as one more
  // Sizes of the pieces each chunk is handed on as.
  std::vector<std::vector<std::size_t>> handed;
};

void PrintTo(const Split& s, std::ostream* os) {
  *os << s.name;
}

class ReplyScreenSplit : public ::testing::TestWithParam<Split> {};

// However the reply is cut, the device gets every byte in order: nothing until the header is
// whole, then the held bytes as one piece and the completing chunk as it came, then each chunk.
TEST_P(ReplyScreenSplit, HandsAPassingReplyOnInOrder) {
  const Split& c = GetParam();
  const Bytes reply = good_reply();
  ReplyScreen screen;
  screen.arm(kRequest.data(), kRequest.size());
  const std::vector<Taken> taken = feed(screen, reply, c.cuts);

  ASSERT_EQ(taken.size(), c.handed.size());
  Bytes all;
  std::size_t arrived = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    std::vector<std::size_t> sizes;
    for (const Bytes& p : taken[i].pieces) {
      sizes.push_back(p.size());
      all.insert(all.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sizes, c.handed[i]);
    arrived += i < c.cuts.size() ? c.cuts[i] : reply.size() - arrived;
    EXPECT_EQ(taken[i].state, arrived < ReplyScreen::kHeaderSize ? State::holding : State::passing);
  }
  EXPECT_EQ(all, reply);
  EXPECT_EQ(screen.held(), 0u);
  EXPECT_EQ(screen.reason(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ReplyScreenSplit,
    ::testing::Values(Split{"whole", {}, {{331}}}, Split{"header_1_8", {1, 8}, {{}, {1, 8}, {322}}},
                      Split{"header_3_6", {3, 6}, {{}, {3, 6}, {322}}},
                      Split{"header_3_then_more", {3, 100}, {{}, {3, 100}, {228}}},
                      Split{"header_in_first", {9, 200}, {{9}, {200}, {122}}},
                      Split{"header_and_more_in_first", {20}, {{20}, {311}}},
                      Split{"header_byte_by_byte",
                            {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                            {{}, {}, {}, {}, {}, {}, {}, {}, {8, 1}, {1}, {321}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReplyScreen, HoldsTheHeaderBytesUntilTheyAreAllIn) {
  const Bytes reply = good_reply();
  ReplyScreen screen;
  screen.arm(kRequest.data(), kRequest.size());
  std::vector<ReplyScreen::Piece> pieces;
  EXPECT_EQ(screen.take(reply.data(), 5, pieces), State::holding);
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(screen.held(), 5u);
  EXPECT_EQ(screen.take(reply.data() + 5, 3, pieces), State::holding);
  EXPECT_EQ(screen.held(), 8u);
  EXPECT_EQ(screen.take(reply.data() + 8, 0, pieces), State::holding) << "an empty chunk";
  EXPECT_EQ(screen.take(reply.data() + 8, 1, pieces), State::passing);
  EXPECT_EQ(screen.held(), 0u);
}

struct Mismatch {
  const char* name;
  std::size_t offset;  // the header byte made wrong
  uint8_t value;
  std::string reason;
};

void PrintTo(const Mismatch& m, std::ostream* os) {
  *os << m.name;
}

class ReplyScreenMismatch : public ::testing::TestWithParam<Mismatch> {};

// A wrong value in any header field rejects the reply once its 9th byte is in, however the
// header was split: nothing reaches the device, then or after, and the reason names the field.
TEST_P(ReplyScreenMismatch, RejectsTheReplyAndHandsNothingOn) {
  const Mismatch& c = GetParam();
  Bytes reply = good_reply();
  reply[c.offset] = c.value;
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{}, {1, 8}, {3, 6}, {3, 6, 100}, {8, 1}}) {
    SCOPED_TRACE("cut " + std::to_string(cuts.size()) + " times");
    ReplyScreen screen;
    screen.arm(kRequest.data(), kRequest.size());
    const std::vector<Taken> taken = feed(screen, reply, cuts);
    std::size_t arrived = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      EXPECT_TRUE(taken[i].pieces.empty()) << "chunk " << i << " reached the device";
      arrived += i < cuts.size() ? cuts[i] : reply.size() - arrived;
      EXPECT_EQ(taken[i].state,
                arrived < ReplyScreen::kHeaderSize ? State::holding : State::rejected);
    }
    EXPECT_EQ(screen.reason(), c.reason);
    EXPECT_EQ(screen.held(), 0u);
    EXPECT_FALSE(screen.answered()) << "only an exception reply is a whole answer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReplyScreenMismatch,
    ::testing::Values(
        Mismatch{"transaction_id_high", 0, 0x13, "transaction id 0x1334, expected 0x1234"},
        Mismatch{"transaction_id_low", 1, 0x33, "transaction id 0x1233, expected 0x1234"},
        Mismatch{"protocol_id_high", 2, 0x01, "protocol id 0x0100, expected 0x0000"},
        Mismatch{"protocol_id_low", 3, 0xFF, "protocol id 0x00ff, expected 0x0000"},
        Mismatch{"unit_id", 6, 0x12, "unit id 0x12, expected 0x11"},
        Mismatch{"function", 7, 0x04, "function 0x04, expected 0x03"},
        Mismatch{"function_of_another_exception", 7, 0x84, "function 0x84, expected 0x03"},
        Mismatch{"byte_count_full", 8, 0x00, "byte count 0x00, expected 0x42"},
        Mismatch{"byte_count_one_off", 8, 0x43, "byte count 0x43, expected 0x42"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The first field at fault is the one named: the transaction id before the unit id.
TEST(ReplyScreen, NamesTheFirstFieldAtFault) {
  Bytes reply = good_reply();
  reply[1] = 0x35;
  reply[6] = 0x99;
  reply[7] = 0x10;
  ReplyScreen screen;
  screen.arm(kRequest.data(), kRequest.size());
  feed(screen, reply, {});
  EXPECT_EQ(screen.reason(), "transaction id 0x1235, expected 0x1234");
}

// The byte count expected is the low 8 bits of twice the quantity asked for.
TEST(ReplyScreen, ExpectsTheByteCountOfTheQuantityRequested) {
  tqsim::Options opts;
  const Bytes three = {0, 9, 0, 0, 0, 6, 1, 3, 0, 20, 0, 3};
  ReplyScreen screen;
  screen.arm(three.data(), three.size());
  const Bytes reply = tqsim::answer(opts, three.data(), three.size());
  ASSERT_EQ(reply[8], 6);
  EXPECT_EQ(feed(screen, reply, {}).back().state, State::passing);

  // A full read's reply to that request is not its answer.
  Bytes full = good_reply();
  full[0] = 0;
  full[1] = 9;
  full[6] = 1;
  screen.arm(three.data(), three.size());
  feed(screen, full, {});
  EXPECT_EQ(screen.reason(), "byte count 0x42, expected 0x06");
}

struct ExceptionCase {
  const char* name;
  Bytes reply;
  std::vector<std::size_t> cuts;
  bool answered;
};

void PrintTo(const ExceptionCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyScreenException : public ::testing::TestWithParam<ExceptionCase> {};

// An exception reply is rejected with its code as soon as its 9 bytes are in. It is a whole
// answer only when its length field says 3 and nothing follows it.
TEST_P(ReplyScreenException, IsRejectedWithItsCode) {
  const ExceptionCase& c = GetParam();
  ReplyScreen screen;
  screen.arm(kRequest.data(), kRequest.size());
  const std::vector<Taken> taken = feed(screen, c.reply, c.cuts);
  for (const Taken& t : taken) {
    EXPECT_TRUE(t.pieces.empty());
  }
  EXPECT_EQ(taken.back().state, State::rejected);
  EXPECT_EQ(screen.reason(), "exception 0x04 (server device failure)");
  EXPECT_STREQ(screen.code(), "server_device_failure");
  EXPECT_EQ(screen.answered(), c.answered);
}

// Each exception code is named as Modbus names it, with a stable code for programs; a code
// without a standard meaning is reported by its number.
TEST(ReplyScreenExceptionNames, NameEveryStandardCode) {
  struct Case {
    uint8_t exception;
    const char* reason;
    const char* code;
  };
  const Case cases[] = {
      {0x01, "exception 0x01 (illegal function)", "illegal_function"},
      {0x02, "exception 0x02 (illegal data address)", "illegal_data_address"},
      {0x03, "exception 0x03 (illegal data value)", "illegal_data_value"},
      {0x04, "exception 0x04 (server device failure)", "server_device_failure"},
      {0x06, "exception 0x06 (server device busy)", "server_device_busy"},
      {0x0A, "exception 0x0a (gateway path unavailable)", "gateway_path_unavailable"},
      {0x0B, "exception 0x0b (gateway target device failed to respond)", "gateway_target_failed"},
      {0x05, "exception 0x05", "exception_0x05"},
      {0x7F, "exception 0x7f", "exception_0x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ReplyScreen screen;
    screen.arm(kRequest.data(), kRequest.size());
    Bytes reply = {0x12, 0x34, 0, 0, 0, 3, 0x11, 0x83, c.exception};
    std::vector<ReplyScreen::Piece> pieces;
    EXPECT_EQ(screen.take(reply.data(), reply.size(), pieces), State::rejected);
    EXPECT_EQ(screen.reason(), c.reason);
    EXPECT_STREQ(screen.code(), c.code);
    EXPECT_EQ(screen.exception(), c.exception);
  }
}

const Bytes kException = {0x12, 0x34, 0, 0, 0, 3, 0x11, 0x83, 0x04};

Bytes with_tail(Bytes b, std::size_t extra) {
  b.resize(b.size() + extra, 0xEE);
  return b;
}

Bytes with_length(Bytes b, uint8_t high, uint8_t low) {
  b[4] = high;
  b[5] = low;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyScreenException,
    ::testing::Values(ExceptionCase{"whole", kException, {}, true},
                      ExceptionCase{"split_1_8", kException, {1}, true},
                      ExceptionCase{"split_3_6", kException, {3}, true},
                      ExceptionCase{"more_in_the_same_chunk", with_tail(kException, 4), {}, false},
                      ExceptionCase{"more_in_a_later_chunk", with_tail(kException, 4), {9}, false},
                      ExceptionCase{"length_not_3", with_length(kException, 1, 0x45), {}, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Before a request, or after one the screen cannot read, no reply can be checked: the first
// byte is rejected, saying why.
TEST(ReplyScreen, RejectsWhatArrivesWithoutARequestToCheckAgainst) {
  const Bytes reply = good_reply();
  ReplyScreen fresh;
  feed(fresh, reply, {1});
  EXPECT_EQ(fresh.state(), State::rejected);
  EXPECT_EQ(fresh.reason(), "nothing was requested this round");

  ReplyScreen screen;
  screen.arm(kRequest.data(), 5);
  const std::vector<Taken> taken = feed(screen, reply, {1});
  EXPECT_EQ(taken.front().state, State::rejected);
  EXPECT_TRUE(taken.front().pieces.empty());
  EXPECT_EQ(
      screen.reason(),
      "the request (5 bytes) is not an MBAP-framed Modbus read, so no reply can be checked against "
      "it");

  // A reset screen rejects again, whatever it passed before.
  screen.arm(kRequest.data(), kRequest.size());
  EXPECT_EQ(feed(screen, reply, {}).back().state, State::passing);
  screen.reset();
  EXPECT_EQ(feed(screen, reply, {}).back().state, State::rejected);
}

// Each request arms the screen afresh: after a rejected reply, the next request's answer passes,
// and the answer to the earlier request no longer does.
TEST(ReplyScreen, ChecksEachReplyAgainstTheRequestJustSent) {
  const Bytes first = good_reply();
  Bytes next_request = kRequest;
  next_request[1] = 0x35;
  tqsim::Options opts;
  const Bytes second = tqsim::answer(opts, next_request.data(), next_request.size());

  ReplyScreen screen;
  screen.arm(kRequest.data(), kRequest.size());
  feed(screen, second, {4});
  EXPECT_EQ(screen.reason(), "transaction id 0x1235, expected 0x1234");
  screen.arm(next_request.data(), next_request.size());
  EXPECT_EQ(feed(screen, second, {4}).back().state, State::passing);
  EXPECT_EQ(screen.reason(), "");
  // A reply to a transaction id never asked for is rejected by it.
  Bytes never_asked = first;
  never_asked[1] = 0x33;
  screen.arm(next_request.data(), next_request.size());
  feed(screen, never_asked, {});
  EXPECT_EQ(screen.reason(), "transaction id 0x1233, expected 0x1235");
}

struct StaleCase {
  const char* name;
  // What arrives ahead of the reply to the second request (transaction id 0x1235), after the
  // first (0x1234) was answered.
  Bytes ahead;
  std::vector<std::size_t> cuts;  // how the whole stream is cut
  std::size_t stale;              // stale replies dropped
  State state;                    // after the whole stream
  // Requests armed after the first was answered and before the second.
  std::vector<Bytes> between = {};
};

void PrintTo(const StaleCase& c, std::ostream* os) {
  *os << c.name;
}

Bytes with_byte(Bytes bytes, std::size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

const Bytes kStaleException = {0x12, 0x34, 0, 0, 0, 3, 0x11, 0x83, 0x04};

// `count` reads with transaction ids from 0x2000, then `tail`.
std::vector<Bytes> reads_then(std::size_t count, std::vector<Bytes> tail) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(with_byte(with_byte(kRequest, 0, 0x20), 1, static_cast<uint8_t>(i)));
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

class ReplyScreenStale : public ::testing::TestWithParam<StaleCase> {};

// A late copy of an earlier request's reply ahead of the reply is dropped whole, however the
// stream is cut, and the reply after it passes with every one of its bytes; what only looks like
// one (another unit id, a length that is no reply, a transaction id never asked for, or
// one older than the last eight reads) is rejected.
TEST_P(ReplyScreenStale, DropsALateReplyToAnEarlierRequest) {
  const StaleCase& c = GetParam();
  Bytes next_request = kRequest;
  next_request[1] = 0x35;
  tqsim::Options opts;
  const Bytes reply = tqsim::answer(opts, next_request.data(), next_request.size());
  Bytes stream = c.ahead;
  stream.insert(stream.end(), reply.begin(), reply.end());

  ReplyScreen screen;
  screen.arm(kRequest.data(), kRequest.size());
  feed(screen, good_reply(), {});
  for (const Bytes& request : c.between) {
    screen.arm(request.data(), request.size());
  }
  screen.arm(next_request.data(), next_request.size());
  std::size_t stale = 0;
  Bytes handed;
  std::vector<ReplyScreen::Piece> pieces;
  std::size_t at = 0;
  std::vector<std::size_t> sizes = c.cuts;
  sizes.push_back(stream.size());
  for (std::size_t size : sizes) {
    size = std::min(size, stream.size() - at);
    screen.take(stream.data() + at, size, pieces);
    stale += screen.stale();
    for (const ReplyScreen::Piece& p : pieces) {
      handed.insert(handed.end(), p.data, p.data + p.len);
    }
    at += size;
  }
  EXPECT_EQ(stale, c.stale);
  EXPECT_EQ(screen.state(), c.state) << screen.reason();
  EXPECT_EQ(handed, c.state == State::passing ? reply : Bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyScreenStale,
    ::testing::Values(
        StaleCase{"duplicateInOneChunk", good_reply(), {}, 1, State::passing},
        StaleCase{"duplicateCutInItsHeader", good_reply(), {4, 3}, 1, State::passing},
        StaleCase{"duplicateCutAtItsEnd", good_reply(), {331, 5}, 1, State::passing},
        StaleCase{"duplicateCutAcrossTheReply", good_reply(), {300, 40, 2}, 1, State::passing},
        StaleCase{"staleException", kStaleException, {}, 1, State::passing},
        StaleCase{"twoStaleReplies",
                  [] {
                    Bytes two = good_reply();
                    two.insert(two.end(), kStaleException.begin(), kStaleException.end());
                    return two;
                  }(),
                  {1, 1, 1},
                  2,
                  State::passing},
        StaleCase{"otherUnit", with_byte(good_reply(), 6, 0x12), {}, 0, State::rejected},
        StaleCase{"lengthBelowAHeader", with_byte(kStaleException, 5, 2), {}, 0, State::rejected},
        StaleCase{"lengthBeyondAnyReply",
                  with_byte(with_byte(good_reply(), 4, 0x02), 5, 0x00),
                  {},
                  0,
                  State::rejected},
        StaleCase{"neverAsked", with_byte(good_reply(), 1, 0x33), {}, 0, State::rejected},
        // The first request is the oldest of the last eight reads: two requests that are no
        // read (5 bytes, none) after seven more do not push it out.
        StaleCase{"pastARequestThatIsNoRead",
                  good_reply(),
                  {},
                  1,
                  State::passing,
                  reads_then(7, {Bytes(kRequest.begin(), kRequest.begin() + 5), {}})},
        StaleCase{
            "olderThanTheLastEightReads", good_reply(), {}, 0, State::rejected, reads_then(8, {})}),
    [](const ::testing::TestParamInfo<StaleCase>& param_info) { return param_info.param.name; });

}  // namespace

namespace {

struct BehindCase {
  const char* name;
  Bytes behind;                   // what comes after the whole reply
  std::vector<std::size_t> cuts;  // how the whole stream is cut
  std::size_t stale;              // copies of a reply dropped
  std::size_t surplus;            // bytes behind that are no copy
  bool trailing;                  // what is behind goes on past the stream
};

void PrintTo(const BehindCase& c, std::ostream* os) {
  *os << c.name;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A read armed before kRequest, transaction id 0x1233, and a reply to it.
const Bytes kEarlierRequest = {0x12, 0x33, 0, 0, 0, 6, 0x11, 3, 0, 0, 0, 0xA1};

Bytes earlier_reply() {
  Bytes reply = good_reply();
  reply[1] = 0x33;
  return reply;
}

Bytes first_of(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

class ReplyScreenBehind : public ::testing::TestWithParam<BehindCase> {};

// The device is handed the reply up to its own end and nothing behind it: a copy of the reply
// (a unit answering twice in one send), or of an earlier one, is a stale reply however the
// stream is cut; other bytes are surplus; and what is not all in yet is left for the next round.
TEST_P(ReplyScreenBehind, HandsOnTheReplyAloneAndDropsWhatIsBehindIt) {
  const BehindCase& c = GetParam();
  const Bytes reply = good_reply();
  const Bytes stream = joined(reply, c.behind);
  ReplyScreen screen;
  screen.arm(kEarlierRequest.data(), kEarlierRequest.size());
  screen.arm(kRequest.data(), kRequest.size());
  std::vector<ReplyScreen::Piece> pieces;
  Bytes handed;
  std::size_t stale = 0;
  std::size_t surplus = 0;
  std::size_t at = 0;
  std::vector<std::size_t> sizes = c.cuts;
  sizes.push_back(stream.size());
  for (std::size_t size : sizes) {
    size = std::min(size, stream.size() - at);
    screen.take(stream.data() + at, size, pieces);
    for (const ReplyScreen::Piece& p : pieces) {
      handed.insert(handed.end(), p.data, p.data + p.len);
    }
    for (std::size_t i = 0; i < screen.stale(); ++i) {
      EXPECT_TRUE(std::regex_match(screen.stale_reason(i),
                                   std::regex("a late copy of the reply to request 0x123[34] "
                                              "\\(331 bytes\\)")))
          << screen.stale_reason(i);
    }
    stale += screen.stale();
    surplus += screen.surplus();
    at += size;
  }
  EXPECT_EQ(screen.state(), State::passing);
  EXPECT_EQ(handed, reply);
  EXPECT_EQ(stale, c.stale);
  EXPECT_EQ(surplus, c.surplus);
  EXPECT_EQ(screen.trailing(), c.trailing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyScreenBehind,
    ::testing::Values(
        BehindCase{"nothing", {}, {}, 0, 0, false},
        BehindCase{"aCopyInTheSameChunk", good_reply(), {}, 1, 0, false},
        BehindCase{"aCopyCutInItsHeader", good_reply(), {335, 3}, 1, 0, false},
        // The reply's header held from an earlier chunk, and a late reply to the request before
        // in the chunk that ends it.
        BehindCase{"anEarlierReplyWithTheReplysHeaderCut", earlier_reply(), {4}, 1, 0, false},
        BehindCase{"twoCopies", joined(good_reply(), good_reply()), {}, 2, 0, false},
        BehindCase{"aCopyNotAllIn", first_of(good_reply(), 100), {}, 1, 0, true},
        BehindCase{"aHeaderNotAllIn", first_of(good_reply(), 5), {}, 0, 0, true},
        // Bytes that are no reply to a request made: surplus, the copy after them too.
        BehindCase{"strayBytes", joined(Bytes(20, 0xEE), good_reply()), {}, 0, 351, true}),
    [](const ::testing::TestParamInfo<BehindCase>& param_info) { return param_info.param.name; });

}  // namespace
