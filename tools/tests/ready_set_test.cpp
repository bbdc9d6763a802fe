// The loop's ready set on real sockets: while only a few ports expect a reply it is read as soon
// as one is readable and never on a tick (a silent unit must not wake the loop every tick until
// its timeout); while more do, it is read once a tick; and a port nobody expects a reply from is
// still seen when its other end closes.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ports/ready_set.h"

namespace {

using namespace std::chrono_literals;
using znehost::ReadySet;

struct Heard final : ReadySet::Member {
  std::vector<uint32_t> events;
  void became_readable(uint32_t e) override { events.push_back(e); }
};

// A connected pair of stream sockets: `ours` in the set, `theirs` the other end.
struct Pair {
  int ours = -1;
  int theirs = -1;
  Pair() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    ::close(ours);
    if (theirs >= 0) {
      ::close(theirs);
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
};

// Runs the loop until `heard` has an event or a second has passed.
void run_until_heard(boost::asio::io_context& io, const Heard& heard) {
  const auto give_up = std::chrono::steady_clock::now() + 1s;
  while (heard.events.empty() && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(10ms);
  }
}

constexpr auto kTick = 20ms;

// A set with a long tick and one port of a socket pair in it.
class ReadySetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(set.add(pair.ours, heard, error)) << error;
  }
  // Ends the set's waits and runs their handlers, as the host does when it winds down, so that
  // none is left holding the set's memory when the set goes before the loop.
  void TearDown() override {
    set.remove(pair.ours);
    set.cancel();
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  ReadySet set{io, std::chrono::duration_cast<std::chrono::microseconds>(kTick)};
  Pair pair;
  Heard heard;
};

TEST_F(ReadySetTest, AFewPortsExpectingAreReadWhenOneIsReadableManyOnTheTick) {
  // One port expects a reply that does not come: nothing reads the set meanwhile.
  set.expect();
  io.run_for(6 * kTick);
  EXPECT_EQ(set.reads(), 0u);
  ASSERT_EQ(::write(pair.theirs, "r", 1), 1);
  run_until_heard(io, heard);
  ASSERT_EQ(heard.events.size(), 1u);
  EXPECT_NE(heard.events[0] & EPOLLIN, 0u);
  EXPECT_EQ(set.reads(), 1u);  // the one read the reply woke
  char drained[8];
  ASSERT_EQ(::read(pair.ours, drained, sizeof drained), 1);
  set.expected();

  // More than a few expect: the set is read on every tick, whatever is readable.
  for (std::size_t i = 0; i <= ReadySet::kFewExpecting; ++i) {
    set.expect();
  }
  const uint64_t before_ticks = set.reads();
  io.run_for(6 * kTick);
  EXPECT_GE(set.reads() - before_ticks, 3u);

  // Back to a few: the tick ends at its next read, and an idle set is read no more.
  for (std::size_t i = 0; i <= ReadySet::kFewExpecting; ++i) {
    set.expected();
  }
  io.run_for(2 * kTick);
  const uint64_t after_ticks = set.reads();
  io.run_for(6 * kTick);
  EXPECT_EQ(set.reads(), after_ticks);
}

TEST_F(ReadySetTest, APortNoOneExpectsAReplyFromIsSeenWhenItsOtherEndCloses) {
  // A round's reply was taken and the round ended.
  set.expect();
  set.expected();
  io.run_for(2 * kTick);
  ASSERT_TRUE(heard.events.empty());

  ::close(pair.theirs);
  pair.theirs = -1;
  run_until_heard(io, heard);
  ASSERT_EQ(heard.events.size(), 1u);
  EXPECT_NE(heard.events[0] & (EPOLLRDHUP | EPOLLHUP), 0u);
}

}  // namespace
