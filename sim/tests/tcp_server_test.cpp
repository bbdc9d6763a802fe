// The simulator's TCP server over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tqsim/simulator.h"

namespace {

using namespace tqsim_test;

constexpr std::size_t kFullReply = 331;
constexpr std::size_t kFloodBytes = 10000;

TEST(TcpServer, AnswersRequestsOneAfterAnotherOnOneConnection) {
  const tqsim::Options opts = pattern_options();
  tqsim::TcpServer server(opts);
  ASSERT_NE(server.port(), 0);
  Fd c = connect_loopback(server.port());
  ASSERT_GE(c.get(), 0);

  for (const Bytes& req : {request(1, 1, 0, 161), request(2, 7, 20, 3), request(3, 1, 100, 100),
                           request(4, 1, 0, 1, 4), request(5, 0xFF, 0, 161)}) {
    const Bytes want = expected(opts, req);
    ASSERT_TRUE(send_bytes(c.get(), req));
    EXPECT_EQ(read_n(c.get(), want.size()), want);
  }
  EXPECT_TRUE(read_for(c.get(), kQuietMs).empty()) << "nothing beyond the replies";
  EXPECT_EQ(server.requests(), 5u);
}

TEST(TcpServer, AnswersRequestsSplitAcrossWritesAndSentTogether) {
  const tqsim::Options opts = pattern_options();
  tqsim::TcpServer server(opts);
  Fd c = connect_loopback(server.port());
  ASSERT_GE(c.get(), 0);

  // Split inside the length field, right after it, after the unit id, before the last byte.
  uint16_t tid = 0x0100;
  for (const std::size_t split : {1u, 5u, 6u, 7u, 11u}) {
    SCOPED_TRACE("split after " + std::to_string(split));
    const Bytes req = request(++tid, 1, 0, 161);
    ASSERT_TRUE(send_bytes(c.get(), req.data(), split));
    EXPECT_TRUE(read_for(c.get(), 30).empty()) << "answered before the request was whole";
    ASSERT_TRUE(send_bytes(c.get(), req.data() + split, req.size() - split));
    EXPECT_EQ(read_n(c.get(), kFullReply), expected(opts, req));
  }

  // Two requests and half of a third in one write: two replies, in order, then the third once
  // its rest arrives.
  const Bytes a = request(0x0A0A, 1, 0, 161);
  const Bytes b = request(0x0B0B, 2, 5, 2);
  const Bytes d = request(0x0D0D, 3, 0, 161);
  Bytes together = a;
  together.insert(together.end(), b.begin(), b.end());
  together.insert(together.end(), d.begin(), d.begin() + 4);
  ASSERT_TRUE(send_bytes(c.get(), together));
  Bytes both = expected(opts, a);
  const Bytes second = expected(opts, b);
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(read_n(c.get(), both.size()), both);
  ASSERT_TRUE(send_bytes(c.get(), d.data() + 4, d.size() - 4));
  EXPECT_EQ(read_n(c.get(), kFullReply), expected(opts, d));
}

TEST(TcpServer, ServesTwoConnectionsAtOnce) {
  const tqsim::Options opts = pattern_options();
  tqsim::TcpServer server(opts);
  Fd first = connect_loopback(server.port());
  Fd second = connect_loopback(server.port());
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);

  // The first connection holds half a request while the second is answered in full.
  const Bytes req1 = request(0x1111, 1, 0, 161);
  const Bytes req2 = request(0x2222, 2, 0, 161);
  ASSERT_TRUE(send_bytes(first.get(), req1.data(), 5));
  ASSERT_TRUE(send_bytes(second.get(), req2));
  EXPECT_EQ(read_n(second.get(), kFullReply), expected(opts, req2));
  ASSERT_TRUE(send_bytes(first.get(), req1.data() + 5, req1.size() - 5));
  EXPECT_EQ(read_n(first.get(), kFullReply), expected(opts, req1));
}

TEST(TcpServer, ChunkedReplyArrivesInSeveralReads) {
  tqsim::Options opts = pattern_options();
  opts.chunk = 100;
  opts.delay_ms = 20;
  tqsim::TcpServer server(opts);
  Fd c = connect_loopback(server.port());
  ASSERT_GE(c.get(), 0);
  const Bytes req = request(9, 1, 0, 161);
  ASSERT_TRUE(send_bytes(c.get(), req));

  const std::vector<Bytes> pieces = read_pieces(c.get(), kFullReply);
  Bytes all;
  for (const Bytes& p : pieces) {
    all.insert(all.end(), p.begin(), p.end());
  }
  EXPECT_EQ(all, expected(opts, req));
  EXPECT_GE(pieces.size(), 2u) << "a reply in 100-byte pieces, 20 ms apart, came in one read";
}

TEST(TcpServer, DelayHoldsBackTheReply) {
  tqsim::Options opts = pattern_options();
  opts.delay_ms = 120;
  tqsim::TcpServer server(opts);
  Fd c = connect_loopback(server.port());
  ASSERT_GE(c.get(), 0);
  const Bytes req = request(9, 1, 0, 161);
  const auto sent = Clock::now();
  ASSERT_TRUE(send_bytes(c.get(), req));
  EXPECT_EQ(read_n(c.get(), kFullReply), expected(opts, req));
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(120));
}

TEST(TcpServer, SetRegistersChangesTheFollowingReplies) {
  tqsim::Options opts = pattern_options();
  tqsim::TcpServer server(opts);
  Fd c = connect_loopback(server.port());
  ASSERT_GE(c.get(), 0);
  const Bytes req = request(1, 1, 0, 161);
  ASSERT_TRUE(send_bytes(c.get(), req));
  EXPECT_EQ(read_n(c.get(), kFullReply), expected(opts, req));

  opts.registers[71] = 1;
  opts.registers[160] = 0xBEEF;
  server.set_registers(opts.registers);
  ASSERT_TRUE(send_bytes(c.get(), req));
  const Bytes reply = read_n(c.get(), kFullReply);
  EXPECT_EQ(reply, expected(opts, req));
  ASSERT_EQ(reply.size(), kFullReply);
  EXPECT_EQ(reply[9 + 2 * 71 + 1], 1);
  EXPECT_EQ(reply[329], 0xBE);
}

TEST(TcpServer, ClosesAConnectionWhoseLengthFieldCannotBeARequest) {
  const tqsim::Options opts = pattern_options();
  tqsim::TcpServer server(opts);
  for (const Bytes& bad :
       {Bytes{0, 1, 0, 0, 0, 0}, Bytes{0, 1, 0, 0, 0, 1, 1}, Bytes{0, 1, 0, 0, 0x01, 0x00}}) {
    Fd c = connect_loopback(server.port());
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(send_bytes(c.get(), bad));
    bool eof = false;
    EXPECT_TRUE(read_for(c.get(), kReadTimeoutMs, &eof).empty());
    EXPECT_TRUE(eof) << "length " << int(bad[4] << 8 | bad[5]);
  }
  // The server itself goes on.
  Fd c = connect_loopback(server.port());
  const Bytes req = request(1, 1, 0, 161);
  ASSERT_TRUE(send_bytes(c.get(), req));
  EXPECT_EQ(read_n(c.get(), kFullReply), expected(opts, req));
}

TEST(TcpServer, StopEndsConnectionsAndAPendingDelay) {
  tqsim::Options opts = pattern_options();
  opts.delay_ms = 5000;
  tqsim::TcpServer server(opts);
  const uint16_t port = server.port();
  Fd c = connect_loopback(port);
  ASSERT_GE(c.get(), 0);
  ASSERT_TRUE(send_bytes(c.get(), request(1, 1, 0, 161)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server is in its delay

  const auto before = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(2000))
      << "stop() waited for the reply delay";
  bool eof = false;
  EXPECT_TRUE(read_for(c.get(), kReadTimeoutMs, &eof).empty());
  EXPECT_TRUE(eof);
  EXPECT_LT(connect_loopback(port).get(), 0) << "still listening after stop()";
  server.stop();  // again: nothing left to do
}

// Whether the server has closed the connection: the end of the stream (or a reset) within `ms`,
// after whatever bytes were still on their way.
bool closed_by_server(int fd, int ms = kReadTimeoutMs) {
  bool eof = false;
  read_for(fd, ms, &eof);
  return eof;
}

// A connection that waits for a request is closed once the idle timeout has passed since it
// connected or since its last reply; bytes of a request that never completes do not keep it.
TEST(TcpServerIdle, ClosesConnectionsThatWaitTooLong) {
  tqsim::Options opts = pattern_options();
  opts.idle_timeout_ms = 200;
  tqsim::TcpServer server(opts);
  const Bytes req = request(1, 1, 0, 161);

  Fd silent = connect_loopback(server.port());
  Fd answered = connect_loopback(server.port());
  Fd dribbling = connect_loopback(server.port());
  ASSERT_TRUE(send_bytes(answered.get(), req));
  EXPECT_EQ(read_n(answered.get(), kFullReply), expected(opts, req));
  // One byte of a request every 60 ms, 11 of its 12: closed well before the last one would go.
  bool cut_off = false;
  for (std::size_t i = 0; i + 1 < req.size() && !cut_off; ++i) {
    cut_off =
        !send_bytes(dribbling.get(), req.data() + i, 1) || closed_by_server(dribbling.get(), 60);
  }
  EXPECT_TRUE(cut_off) << "every byte of a request restarted the timeout";
  for (int fd : {silent.get(), answered.get()}) {
    EXPECT_TRUE(closed_by_server(fd)) << "fd " << fd;
  }
  EXPECT_TRUE(eventually([&] { return server.connections() == 0; }));
}

// A client polling more often than the timeout is never cut off, however long it stays.
TEST(TcpServerIdle, KeepsAConnectionThatKeepsAsking) {
  tqsim::Options opts = pattern_options();
  opts.idle_timeout_ms = 300;
  tqsim::TcpServer server(opts);
  Fd c = connect_loopback(server.port());
  for (uint16_t tid = 1; tid <= 12; ++tid) {
    const Bytes req = request(tid, 1, 0, 161);
    ASSERT_TRUE(send_bytes(c.get(), req)) << "request " << tid;
    ASSERT_EQ(read_n(c.get(), kFullReply), expected(opts, req)) << "request " << tid;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(server.requests(), 12u);
}

// A client that asks and never reads: once its replies fill the socket buffers, the one that
// cannot go out counts as waiting too, and the connection is closed.
TEST(TcpServerIdle, ClosesAConnectionWhoseRepliesAreNotRead) {
  tqsim::Options opts = pattern_options();
  opts.idle_timeout_ms = 300;
  tqsim::TcpServer server(opts);
  Fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int small = 4096;
  setsockopt(c.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  pollfd pfd{c.get(), POLLOUT, 0};
  ASSERT_EQ(poll(&pfd, 1, kReadTimeoutMs), 1);
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));

  // Requests until they no longer go out for a while: both directions are full.
  const Bytes req = request(1, 1, 0, 161);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto last_sent = Clock::now();
  while (Clock::now() - last_sent < std::chrono::milliseconds(100) && Clock::now() < deadline) {
    if (send(c.get(), req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      last_sent = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_LT(Clock::now(), deadline) << "the server read without end";
  EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, 3000));
}

// At the limit, a new client takes the place of the connection that has waited longest for a
// request, among those free to go; one with a request under way (being answered or half
// received) or one made or asked within the last second is never the one closed.
TEST(TcpServerLimit, MakesRoomFromTheLongestWaitingConnection) {
  tqsim::Options opts = pattern_options();
  opts.max_connections = 2;
  tqsim::TcpServer server(opts);
  const Bytes req = request(7, 1, 0, 161);

  Fd first = connect_loopback(server.port());  // connects, sends nothing
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
  Fd second = connect_loopback(server.port());  // half a request
  ASSERT_TRUE(send_bytes(second.get(), req.data(), 5));
  ASSERT_TRUE(eventually([&] { return server.connections() == 2; }));
  // Made within the last second, either is about to ask: a newcomer is turned away.
  Fd early = connect_loopback(server.port());
  EXPECT_TRUE(closed_by_server(early.get())) << "a connection just made was closed for a newcomer";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  Fd third = connect_loopback(server.port());
  ASSERT_TRUE(send_bytes(third.get(), req));
  EXPECT_EQ(read_n(third.get(), kFullReply), expected(opts, req));
  EXPECT_TRUE(closed_by_server(first.get())) << "the longest waiting connection stays";
  EXPECT_EQ(server.connections(), 2u);

  // The second holds half a request, the third has just asked: a fourth is turned away.
  Fd fourth = connect_loopback(server.port());
  EXPECT_TRUE(closed_by_server(fourth.get())) << "a connection in use was closed for a newcomer";
  ASSERT_TRUE(send_bytes(third.get(), req));
  EXPECT_EQ(read_n(third.get(), kFullReply), expected(opts, req));

  // A second on, the third is free to go (the second still is not): a fifth takes its place.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Fd fifth = connect_loopback(server.port());
  ASSERT_TRUE(send_bytes(fifth.get(), req));
  EXPECT_EQ(read_n(fifth.get(), kFullReply), expected(opts, req));
  EXPECT_TRUE(closed_by_server(third.get()));
  ASSERT_TRUE(send_bytes(second.get(), req.data() + 5, req.size() - 5));
  EXPECT_EQ(read_n(second.get(), kFullReply), expected(opts, req)) << "second closed in its place";
}

// Pollers at the limit go on being answered, every request, while other clients keep coming
// and going: a connection that asked within the last second is never the one closed.
TEST(TcpServerLimit, PollersLoseNoRequestToClientsComingAndGoing) {
  tqsim::Options opts = pattern_options();
  constexpr int kPollers = 4;
  constexpr int kRounds = 30;
  opts.max_connections = kPollers;
  tqsim::TcpServer server(opts);
  std::vector<Fd> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.push_back(connect_loopback(server.port()));
    ASSERT_GE(pollers.back().get(), 0);
  }
  ASSERT_TRUE(eventually([&] { return server.connections() == kPollers; }));

  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      Fd passing = connect_loopback(server.port());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPollers; ++i) {
      const Bytes req = request(static_cast<uint16_t>(round * kPollers + i), 1, 0, 161);
      if (send_bytes(pollers[static_cast<std::size_t>(i)].get(), req) &&
          read_n(pollers[static_cast<std::size_t>(i)].get(), kFullReply, 1000) ==
              expected(opts, req)) {
        ++answered;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  churn.join();
  EXPECT_EQ(answered, kPollers * kRounds);
}

TEST(TcpServerLimit, ClosesANewcomerWhenEveryConnectionIsBusy) {
  tqsim::Options opts = pattern_options();
  opts.max_connections = 1;
  opts.delay_ms = 800;
  tqsim::TcpServer server(opts);
  const Bytes req = request(7, 1, 0, 161);
  Fd busy = connect_loopback(server.port());
  ASSERT_TRUE(send_bytes(busy.get(), req));
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reply is being delayed

  Fd late = connect_loopback(server.port());
  ASSERT_GE(late.get(), 0);
  bool eof = false;
  EXPECT_TRUE(read_for(late.get(), 500, &eof).empty());
  EXPECT_TRUE(eof) << "a newcomer was kept beyond the limit";
  EXPECT_EQ(read_n(busy.get(), kFullReply), expected(opts, req));
}

// A client that goes away while its reply is delayed frees its place at once, not when the
// delay is over.
TEST(TcpServerLimit, AClientThatLeavesDuringTheDelayFreesItsPlaceAtOnce) {
  tqsim::Options opts = pattern_options();
  opts.max_connections = 1;
  opts.delay_ms = 5000;
  tqsim::TcpServer server(opts);
  const Bytes req = request(7, 1, 0, 161);
  {
    Fd gone = connect_loopback(server.port());
    ASSERT_TRUE(send_bytes(gone.get(), req));
    ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(eventually([&] { return server.connections() == 0; }, 1000));
  EXPECT_EQ(server.requests(), 0u) << "a reply to nobody counted as sent";

  // The place is free: a new client is kept and waits for its own delayed reply.
  Fd next = connect_loopback(server.port());
  ASSERT_TRUE(send_bytes(next.get(), req));
  bool eof = false;
  EXPECT_TRUE(read_for(next.get(), 300, &eof).empty());
  EXPECT_FALSE(eof);
}

TEST(TcpServer, ThrowsWhenThePortIsTaken) {
  tqsim::TcpServer first(pattern_options());
  try {
    tqsim::TcpServer second(pattern_options(), first.port());
    FAIL() << "two servers listen on port " << first.port();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                         ": Address already in use");
  }
}

TEST(TcpServer, ThrowsOnAnAddressThatIsNotNumeric) {
  try {
    tqsim::TcpServer server(pattern_options(), 0, "localhost");
    FAIL() << "listening on a host name";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on localhost:0: 'localhost' is not a numeric IPv4 or IPv6 address");
  }
}

// Faults, each on every second request: the first and the third are answered normally.
struct FaultCase {
  const char* name;
  tqsim::Fault fault;
  // Checks what the second request got; true when the server hung up.
  std::function<bool(int fd, const Bytes& req, const Bytes& normal, tqsim::TcpServer&)> check;
};

class TcpServerFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TcpServerFault, HitsEverySecondRequestOnly) {
  const FaultCase& c = GetParam();
  tqsim::Options opts = pattern_options();
  opts.fault = c.fault;
  opts.fault_every = 2;
  tqsim::TcpServer server(opts);
  Fd conn = connect_loopback(server.port());
  ASSERT_GE(conn.get(), 0);

  const Bytes first = request(1, 1, 0, 161);
  ASSERT_TRUE(send_bytes(conn.get(), first));
  EXPECT_EQ(read_n(conn.get(), kFullReply), expected(opts, first));

  const Bytes second = request(2, 1, 0, 161);
  ASSERT_TRUE(send_bytes(conn.get(), second));
  const bool hung_up = c.check(conn.get(), second, expected(opts, second), server);
  EXPECT_TRUE(eventually([&] { return server.requests() == 2; }));

  if (hung_up) {
    conn = connect_loopback(server.port());
    ASSERT_GE(conn.get(), 0);
  }
  const Bytes third = request(3, 1, 0, 161);
  ASSERT_TRUE(send_bytes(conn.get(), third));
  EXPECT_EQ(read_n(conn.get(), kFullReply), expected(opts, third));
  EXPECT_TRUE(read_for(conn.get(), kQuietMs).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TcpServerFault,
    ::testing::Values(
        FaultCase{"exception", tqsim::Fault::exception,
                  [](int fd, const Bytes&, const Bytes&, tqsim::TcpServer&) {
                    EXPECT_EQ(read_n(fd, 9), (Bytes{0, 2, 0, 0, 0, 3, 1, 0x83, 0x04}));
                    return false;
                  }},
        FaultCase{"short", tqsim::Fault::short_reply,
                  [](int fd, const Bytes&, const Bytes& normal, tqsim::TcpServer&) {
                    EXPECT_EQ(read_for(fd, kQuietMs * 2),
                              Bytes(normal.begin(), normal.begin() + 100));
                    return false;
                  }},
        FaultCase{"silent", tqsim::Fault::silent,
                  [](int fd, const Bytes&, const Bytes&, tqsim::TcpServer& server) {
                    EXPECT_TRUE(eventually([&] { return server.requests() == 2; }));
                    EXPECT_TRUE(read_for(fd, kQuietMs).empty());
                    return false;
                  }},
        FaultCase{"garbage", tqsim::Fault::garbage,
                  [](int fd, const Bytes&, const Bytes& normal, tqsim::TcpServer&) {
                    const Bytes got = read_n(fd, kFullReply);
                    EXPECT_EQ(got.size(), kFullReply);
                    EXPECT_NE(got, normal);
                    return false;
                  }},
        FaultCase{"flood", tqsim::Fault::flood,
                  [](int fd, const Bytes&, const Bytes& normal, tqsim::TcpServer&) {
                    const Bytes got = read_n(fd, kFloodBytes);
                    EXPECT_EQ(got.size(), kFloodBytes);
                    EXPECT_NE(Bytes(got.begin(), got.begin() + kFullReply), normal);
                    EXPECT_TRUE(read_for(fd, kQuietMs).empty()) << "more than the flood";
                    return false;
                  }},
        FaultCase{"twice", tqsim::Fault::twice,
                  [](int fd, const Bytes&, const Bytes& normal, tqsim::TcpServer&) {
                    EXPECT_EQ(read_n(fd, kFullReply), normal);
                    EXPECT_EQ(read_n(fd, kFullReply), normal);
                    EXPECT_TRUE(read_for(fd, kQuietMs).empty()) << "more than two copies";
                    return false;
                  }},
        FaultCase{"close", tqsim::Fault::close,
                  [](int fd, const Bytes&, const Bytes& normal, tqsim::TcpServer&) {
                    bool eof = false;
                    EXPECT_EQ(read_for(fd, kReadTimeoutMs, &eof),
                              Bytes(normal.begin(), normal.begin() + 50));
                    EXPECT_TRUE(eof);
                    return true;
                  }}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return param_info.param.name; });

TEST(TcpServerFaults, CountRequestsAcrossConnections) {
  tqsim::Options opts = pattern_options();
  opts.fault = tqsim::Fault::exception;
  opts.fault_every = 2;
  tqsim::TcpServer server(opts);
  Fd a = connect_loopback(server.port());
  Fd b = connect_loopback(server.port());
  const Bytes req = request(5, 1, 0, 161);
  ASSERT_TRUE(send_bytes(a.get(), req));
  EXPECT_EQ(read_n(a.get(), kFullReply), expected(opts, req));
  ASSERT_TRUE(send_bytes(b.get(), req));
  EXPECT_EQ(read_for(b.get(), kQuietMs), (Bytes{0, 5, 0, 0, 0, 3, 1, 0x83, 0x04}));
}

// A fault limit: the first N requests the fault picks get it, those after a normal reply.
TEST(TcpServerFaults, StopAfterTheirLimit) {
  tqsim::Options opts = pattern_options();
  opts.fault = tqsim::Fault::exception;
  opts.fault_every = 2;
  opts.fault_limit = 2;
  tqsim::TcpServer server(opts);
  Fd conn = connect_loopback(server.port());
  for (uint16_t tid = 1; tid <= 6; ++tid) {
    const Bytes req = request(tid, 1, 0, 161);
    ASSERT_TRUE(send_bytes(conn.get(), req));
    if (tid == 2 || tid == 4) {
      EXPECT_EQ(read_n(conn.get(), 9),
                (Bytes{0, static_cast<uint8_t>(tid), 0, 0, 0, 3, 1, 0x83, 0x04}))
          << "request " << tid;
    } else {
      EXPECT_EQ(read_n(conn.get(), kFullReply), expected(opts, req)) << "request " << tid;
    }
  }
}

struct RandomFault {
  const char* name;
  tqsim::Fault fault;
  std::size_t size;
};

class TcpServerRandomFault : public ::testing::TestWithParam<RandomFault> {};

// Garbage and floods: the same bytes for the same request number on every run, other bytes for
// the next request.
TEST_P(TcpServerRandomFault, IsTheSameForTheSameRequestNumber) {
  const RandomFault& c = GetParam();
  tqsim::Options opts = pattern_options();
  opts.fault = c.fault;
  std::vector<Bytes> runs;
  for (int run = 0; run < 2; ++run) {
    tqsim::TcpServer server(opts);
    Fd conn = connect_loopback(server.port());
    Bytes got;
    for (uint16_t tid = 1; tid <= 2; ++tid) {
      ASSERT_TRUE(send_bytes(conn.get(), request(tid, 1, 0, 161)));
      const Bytes reply = read_n(conn.get(), c.size);
      ASSERT_EQ(reply.size(), c.size);
      got.insert(got.end(), reply.begin(), reply.end());
    }
    runs.push_back(got);
  }
  EXPECT_EQ(runs[0], runs[1]);
  const auto second = runs[0].begin() + static_cast<std::ptrdiff_t>(c.size);
  EXPECT_NE(Bytes(runs[0].begin(), second), Bytes(second, runs[0].end()))
      << "every request got the same bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TcpServerRandomFault,
    ::testing::Values(RandomFault{"garbage", tqsim::Fault::garbage, kFullReply},
                      RandomFault{"flood", tqsim::Fault::flood, kFloodBytes}),
    [](const ::testing::TestParamInfo<RandomFault>& param_info) { return param_info.param.name; });

}  // namespace
