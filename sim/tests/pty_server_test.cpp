// The simulator's pty server, through the slave side of a real pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "tqsim/simulator.h"

namespace {

using namespace tqsim_test;

constexpr std::size_t kFullReply = 331;

// Registers whose bytes a terminal left in its default mode would turn into line edits,
// signals, flow control or newline translations.
tqsim::Options control_byte_options() {
  tqsim::Options opts = pattern_options();
  opts.registers[0] = 0x0D0A;  // CR, NL
  opts.registers[1] = 0x0304;  // VINTR, VEOF
  opts.registers[2] = 0x1113;  // XON, XOFF
  opts.registers[3] = 0x7F15;  // VERASE, VKILL
  opts.registers[4] = 0x1A1C;  // VSUSP, VQUIT
  opts.registers[160] = 0xFF0A;
  return opts;
}

TEST(PtyServer, AnswersAClientThatLeavesTheLineSettingsAlone) {
  const tqsim::Options opts = control_byte_options();
  tqsim::PtyServer server(opts);
  EXPECT_EQ(server.path().rfind("/dev/pts/", 0), 0u) << server.path();
  Fd slave = open_terminal(server.path());
  ASSERT_GE(slave.get(), 0);

  // A transaction id and unit id of control bytes, sent in two writes.
  const Bytes req = request(0x0D0A, 0x03, 0, 161);
  ASSERT_TRUE(send_bytes(slave.get(), req.data(), 7));
  EXPECT_TRUE(read_for(slave.get(), 30).empty()) << "answered before the request was whole";
  ASSERT_TRUE(send_bytes(slave.get(), req.data() + 7, req.size() - 7));
  EXPECT_EQ(read_n(slave.get(), kFullReply), expected(opts, req));

  const Bytes few = request(0x0304, 0x11, 0, 5);
  ASSERT_TRUE(send_bytes(slave.get(), few));
  EXPECT_EQ(read_n(slave.get(), 19), expected(opts, few));
  EXPECT_TRUE(read_for(slave.get(), kQuietMs).empty()) << "an echo or extra bytes";
  EXPECT_EQ(server.requests(), 2u);
}

TEST(PtyServer, AnswersAfterTheClientSetsItsOwnLineSettings) {
  const tqsim::Options opts = control_byte_options();
  tqsim::PtyServer server(opts);
  Fd slave = open_terminal(server.path());
  ASSERT_GE(slave.get(), 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(slave.get(), &tio), 0);
  cfmakeraw(&tio);
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &tio), 0);

  const Bytes req = request(1, 1, 0, 161);
  ASSERT_TRUE(send_bytes(slave.get(), req));
  EXPECT_EQ(read_n(slave.get(), kFullReply), expected(opts, req));

  // A second client after the first has gone.
  slave.reset();
  Fd again = open_terminal(server.path());
  ASSERT_GE(again.get(), 0);
  const Bytes next = request(2, 1, 0, 161);
  ASSERT_TRUE(send_bytes(again.get(), next));
  EXPECT_EQ(read_n(again.get(), kFullReply), expected(opts, next));
}

TEST(PtyServer, CloseFaultSendsPartOfTheReplyAndServingGoesOn) {
  tqsim::Options opts = pattern_options();
  opts.fault = tqsim::Fault::close;
  opts.fault_every = 2;
  tqsim::PtyServer server(opts);
  Fd slave = open_terminal(server.path());
  ASSERT_GE(slave.get(), 0);

  for (uint16_t tid = 1; tid <= 3; ++tid) {
    SCOPED_TRACE("request " + std::to_string(tid));
    const Bytes req = request(tid, 1, 0, 161);
    const Bytes normal = expected(opts, req);
    ASSERT_TRUE(send_bytes(slave.get(), req));
    if (tid == 2) {
      EXPECT_EQ(read_for(slave.get(), kQuietMs * 2), Bytes(normal.begin(), normal.begin() + 50));
    } else {
      EXPECT_EQ(read_n(slave.get(), kFullReply), normal);
    }
  }
}

// A flood is more than a pty's buffer holds: it goes out as the client reads, whole, and the
// next request is answered after it.
TEST(PtyServer, FloodArrivesWholeAndServingGoesOn) {
  tqsim::Options opts = pattern_options();
  opts.fault = tqsim::Fault::flood;
  opts.fault_every = 2;
  tqsim::PtyServer server(opts);
  Fd slave = open_terminal(server.path());
  ASSERT_GE(slave.get(), 0);

  for (uint16_t tid = 1; tid <= 3; ++tid) {
    SCOPED_TRACE("request " + std::to_string(tid));
    const Bytes req = request(tid, 1, 0, 161);
    ASSERT_TRUE(send_bytes(slave.get(), req));
    if (tid == 2) {
      const Bytes flood = read_n(slave.get(), 10000);
      EXPECT_EQ(flood.size(), 10000u);
      EXPECT_NE(Bytes(flood.begin(), flood.begin() + kFullReply), expected(opts, req));
    } else {
      EXPECT_EQ(read_n(slave.get(), kFullReply), expected(opts, req));
    }
  }
  EXPECT_TRUE(read_for(slave.get(), kQuietMs).empty());
}

TEST(PtyServer, StopEndsServing) {
  tqsim::PtyServer server(pattern_options());
  Fd slave = open_terminal(server.path());
  ASSERT_GE(slave.get(), 0);
  server.stop();
  ASSERT_TRUE(send_bytes(slave.get(), request(1, 1, 0, 161)));
  EXPECT_TRUE(read_for(slave.get(), kQuietMs).empty());
  EXPECT_EQ(server.requests(), 0u);
  server.stop();
}

}  // namespace
