// The unit's replies as bytes, and the parsers of fault names and register settings.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "test_support.h"
#include "tqsim/simulator.h"

namespace {

using tqsim_test::Bytes;
using tqsim_test::pattern_options;
using tqsim_test::request;

// Reads the whole image in one request: 9 header bytes and 161 registers of 2 bytes make 331.
TEST(Answer, FullPollIs331BytesWithEveryRegisterHighByteFirst) {
  const tqsim::Options opts = pattern_options();
  const Bytes req = request(0x1234, 0x2A, 0, 161);
  const Bytes reply = tqsim::answer(opts, req.data(), req.size());

  // Fatal on a mismatch, because the checks below index the reply up to byte 330.
  ASSERT_EQ(reply.size(), 331u);
  // TID echoed, protocol 0, length 325 = unit + function + byte count + 322, unit echoed,
  // function 3, byte count 322 & 0xFF.
  const Bytes header = {0x12, 0x34, 0x00, 0x00, 0x01, 0x45, 0x2A, 0x03, 0x42};
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 9), header);
  // Register i sits at bytes 9 + 2i and 10 + 2i, so the last one, 160, ends the reply at 329 and
  // 330. The expected values come from the same options that fed the answer, hence the literal
  // bytes checked after the loop.
  for (std::size_t i = 0; i < 161; ++i) {
    SCOPED_TRACE("register " + std::to_string(i));
    EXPECT_EQ(reply[9 + 2 * i], opts.registers[i] >> 8);
    EXPECT_EQ(reply[10 + 2 * i], opts.registers[i] & 0xFF);
  }
  // The pattern's first and last registers, as literal bytes.
  EXPECT_EQ(reply[9], 0x01);
  EXPECT_EQ(reply[10], 0xA0);
  EXPECT_EQ(reply[329], 0xA1);
  EXPECT_EQ(reply[330], 0x00);
}

TEST(Answer, ShorterReadsTakeTheirRegisters) {
  const tqsim::Options opts = pattern_options();
  const Bytes three = request(0xFFFF, 0xFF, 20, 3);
  // Three registers take 6 data bytes, so the length field is 9: unit, function, byte count and
  // data. The data starts at register 20 (0x15B4), not at the start of the image.
  EXPECT_EQ(tqsim::answer(opts, three.data(), three.size()),
            (Bytes{0xFF, 0xFF, 0x00, 0x00, 0x00, 0x09, 0xFF, 0x03, 0x06, 0x15, 0xB4, 0x16, 0xB5,
                   0x17, 0xB6}));
  // The last valid address, 160, with the only count that still fits there. Unit 0 is answered and
  // echoed like the others.
  const Bytes last = request(7, 0, 160, 1);
  EXPECT_EQ(tqsim::answer(opts, last.data(), last.size()),
            (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x02, 0xA1, 0x00}));
}

// One refused request and the two reply bytes that depend on it. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct ExceptionCase {
  const char* name;
  Bytes request;
  uint8_t function;  // as answered: the request's function with 0x80 set
  uint8_t code;
};

class AnswerException : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(AnswerException, IsNineBytesEchoingTheHeader) {
  const ExceptionCase& c = GetParam();
  const Bytes reply = tqsim::answer(pattern_options(), c.request.data(), c.request.size());
  // The length 3 counts unit, function and code. Transaction id and unit are taken from the
  // request's bytes 0, 1 and 6, so each case checks its own echo.
  EXPECT_EQ(reply, (Bytes{c.request[0], c.request[1], 0x00, 0x00, 0x00, 0x03, c.request[6],
                          c.function, c.code}));
}

// Cuts or zero-pads the PDU, which starts at byte 7, and makes the length field agree, so that
// only the PDU size is wrong. Size 4 gives 11 bytes and length 5. Only the low length byte is
// written, so size must stay below 255.
Bytes with_pdu_size(Bytes req, std::size_t size) {
  req.resize(7 + size);
  req[5] = static_cast<uint8_t>(1 + size);
  return req;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerException,
    ::testing::Values(
        ExceptionCase{"function4", request(0x0102, 1, 0, 1, 4), 0x84, 0x01},
        ExceptionCase{"function16", request(0x0102, 9, 0, 1, 0x10), 0x90, 0x01},
        // A bad quantity is an illegal value (03), a good quantity beyond the registers an
        // illegal address (02).
        ExceptionCase{"count0", request(3, 1, 0, 0), 0x83, 0x03},
        ExceptionCase{"count162", request(3, 1, 0, 162), 0x83, 0x03},
        ExceptionCase{"countFFFF", request(3, 1, 0, 0xFFFF), 0x83, 0x03},
        ExceptionCase{"start100count100", request(0x0A0B, 1, 100, 100), 0x83, 0x02},
        ExceptionCase{"start161", request(3, 1, 161, 1), 0x83, 0x02},
        ExceptionCase{"start160count2", request(3, 1, 160, 2), 0x83, 0x02},
        ExceptionCase{"start1count161", request(3, 1, 1, 161), 0x83, 0x02},
        // start + count wraps around 16 bits.
        ExceptionCase{"startFFFF", request(3, 1, 0xFFFF, 2), 0x83, 0x02},
        ExceptionCase{"pduTooShort", with_pdu_size(request(3, 1, 0, 1), 4), 0x83, 0x03},
        ExceptionCase{"pduTooLong", with_pdu_size(request(3, 1, 0, 1), 6), 0x83, 0x03},
        // The order of the checks: function, then quantity, then address.
        ExceptionCase{"function4count0", request(3, 1, 0, 0, 4), 0x84, 0x01},
        ExceptionCase{"function4start200", request(3, 1, 200, 1, 4), 0x84, 0x01},
        ExceptionCase{"count0start200", request(3, 1, 200, 0), 0x83, 0x03},
        ExceptionCase{"count200start200", request(3, 1, 200, 200), 0x83, 0x03}),
    [](const ::testing::TestParamInfo<ExceptionCase>& param_info) {
      return param_info.param.name;
    });

// Above the 125 registers of a standard server, up to the unit's 161, is answered.
TEST(Answer, TakesUpTo161RegistersInOneRead) {
  const tqsim::Options opts = pattern_options();
  // 35 + 126 is 161, so the second read ends exactly on the last register.
  for (const auto& [start, count] : {std::pair<uint16_t, uint16_t>{0, 126}, {35, 126}, {0, 160}}) {
    const Bytes req = request(1, 1, start, count);
    const Bytes reply = tqsim::answer(opts, req.data(), req.size());
    ASSERT_EQ(reply.size(), 9u + 2u * count) << start << "+" << count;
    EXPECT_EQ(reply[7], 0x03);
    // The byte count field has 8 bits: 126 registers give 252, which fits, but 160 give 320, sent
    // as 0x40.
    EXPECT_EQ(reply[8], (2 * count) & 0xFF);
    EXPECT_EQ(reply[9], opts.registers[start] >> 8);
    EXPECT_EQ(reply.back(), opts.registers[start + count - 1u] & 0xFF);
  }
}

TEST(Answer, FrameWithoutFunctionCodeGetsNothing) {
  // Length 1 covers the unit id alone. With no function code to echo, not even an exception can be
  // built.
  const Bytes header_only = {0, 1, 0, 0, 0, 1, 1};
  EXPECT_TRUE(tqsim::answer(pattern_options(), header_only.data(), header_only.size()).empty());
}

TEST(ParseFault, NamesEveryFaultAndNothingElse) {
  const std::pair<const char*, tqsim::Fault> known[] = {
      {"none", tqsim::Fault::none},         {"exception", tqsim::Fault::exception},
      {"short", tqsim::Fault::short_reply}, {"silent", tqsim::Fault::silent},
      {"garbage", tqsim::Fault::garbage},   {"close", tqsim::Fault::close},
      {"flood", tqsim::Fault::flood},       {"twice", tqsim::Fault::twice},
  };
  for (const auto& [name, fault] : known) {
    tqsim::Fault out = tqsim::Fault::none;
    EXPECT_TRUE(tqsim::parse_fault(name, out)) << name;
    EXPECT_EQ(out, fault) << name;
  }
  for (const char* bad : {"", "Short", "short_reply", "exceptions", " close", "Flood", "floods"}) {
    tqsim::Fault out = tqsim::Fault::garbage;
    EXPECT_FALSE(tqsim::parse_fault(bad, out)) << bad;
    EXPECT_EQ(out, tqsim::Fault::garbage) << bad;
  }
}

TEST(ApplySet, TakesDecimalAndHex) {
  struct Case {
    const char* text;
    std::size_t reg;
    uint16_t value;
  };
  // Either side of the sign may be decimal or hex, with x in either case. Leading zeros do not
  // mean octal: 010 is 10, not 8.
  for (const Case& c :
       {Case{"22=43981", 22, 43981}, Case{"0x16=0xabcd", 22, 0xABCD}, Case{"0X0=0XFFFF", 0, 0xFFFF},
        Case{"160=0", 160, 0}, Case{"007=010", 7, 10}}) {
    tqsim::Options opts;
    // A non-zero fill, compared as a whole image below, shows a write to any register but the one
    // named.
    opts.registers.fill(0x5555);
    std::string error;
    ASSERT_TRUE(tqsim::apply_set(c.text, opts, error)) << c.text << ": " << error;
    tqsim::Registers want{};
    want.fill(0x5555);
    want[c.reg] = c.value;
    EXPECT_EQ(opts.registers, want) << c.text;
  }
}

TEST(ApplySet, RefusesBadTextAndRangeLeavingTheImage) {
  // Includes the first values out of range, register 161 and value 65536, and a number too long
  // for any integer type.
  for (const char* text :
       {"161=1", "22=65536", "22=0x10000", "22", "=5", "22=", "a=1", "22=-1", "22=0x", "22=1x",
        " 22=1", "22=1 ", "0x=1", "22=5=6", "", "22=99999999999999999999999999"}) {
    tqsim::Options opts;
    opts.registers.fill(0x1111);
    const tqsim::Registers before = opts.registers;
    std::string error;
    EXPECT_FALSE(tqsim::apply_set(text, opts, error)) << text;
    EXPECT_EQ(opts.registers, before) << text;
    EXPECT_FALSE(error.empty()) << text;
    // The message must stay on one line and quote the refused text in full.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("'") + text + "'"), std::string::npos) << error;
  }
}

}  // namespace
