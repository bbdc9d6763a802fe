// The service manager's notifications, heard on a datagram socket of the test's own named by
// $NOTIFY_SOCKET: READY=1 after set-up, WATCHDOG=1 from the loop while it turns and none while a
// round-end hook holds it, STOPPING=1 at the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_run.h"
#include "service/notify.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Heard {
  Clock::time_point at;
  std::string message;
};

// A datagram socket bound to `name` ("@..." in the abstract namespace, else a path) that keeps
// what arrives, with the time, until it is destroyed.
class Listener {
 public:
  explicit Listener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length), 0)
        << std::strerror(errno);
    thread_ = std::thread([this] { receive(); });
  }
  ~Listener() {
    done_ = true;
    thread_.join();
    ::close(fd_);
    if (name_[0] == '/') {
      ::unlink(name_.c_str());
    }
  }

  std::vector<Heard> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  // Whether the last message heard is the one a run ends with.
  bool heard_stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !heard_.empty() && heard_.back().message == "STOPPING=1";
  }

 private:
  void receive() {
    char buffer[512];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
      }
    }
  }

  std::string name_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<Heard> heard_;
  std::thread thread_;
};

class NotifyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
};

std::vector<Clock::time_point> pings(const std::vector<Heard>& heard) {
  std::vector<Clock::time_point> at;
  for (const Heard& h : heard) {
    if (h.message == "WATCHDOG=1") {
      at.push_back(h.at);
    }
  }
  return at;
}

// A watchdog of 100 ms: a ping every 50 ms. The 10th round's hook holds the loop for 400 ms.
TEST_F(NotifyTest, ReadyThenPingsThatStopWhileTheLoopIsHeldThenStopping) {
  for (const std::string& name :
       {"@zne-notify-test-" + std::to_string(getpid()),
        ::testing::TempDir() + "zne-notify-" + std::to_string(getpid()) + ".sock"}) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "100000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);

    auto options = host_testing::options({host_testing::device("sim")}, 30, 20);
    Clock::time_point held_from;
    Clock::time_point held_to;
    options.on_round_end = [&](uint32_t, uint64_t round, bool) {
      if (round == 10) {
        held_from = Clock::now();
        std::this_thread::sleep_for(400ms);
        held_to = Clock::now();
      }
    };
    std::ostringstream out;
    znehost::Output output(out, znehost::Format::jsonl);
    const auto summary = znehost::run_host(options, output);
    ASSERT_EQ(summary.devices.at(0).records, 30u);
    // The last datagram has reached the listener's thread.
    EXPECT_TRUE(host_testing::eventually([&] { return listener.heard_stopping(); }));
    const std::vector<Heard> heard = listener.heard();

    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().message, "READY=1");
    EXPECT_EQ(heard.back().message, "STOPPING=1");
    for (std::size_t i = 1; i + 1 < heard.size(); ++i) {
      EXPECT_EQ(heard[i].message, "WATCHDOG=1") << i;
    }
    std::size_t before = 0;
    std::size_t after = 0;
    for (const Clock::time_point at : pings(heard)) {
      // A ping sent just before the hook took the loop may arrive a moment later.
      EXPECT_FALSE(at > held_from + 20ms && at < held_to) << "a ping while the loop was held";
      before += at <= held_from ? 1u : 0u;
      after += at >= held_to ? 1u : 0u;
    }
    // 200 ms of rounds before the hold and 400 ms after it, at a ping per 50 ms.
    EXPECT_GE(before, 2u);
    EXPECT_GE(after, 2u);
  }
}

// A $WATCHDOG_USEC longer than a timer holds (the last two past 64 bits) is taken as the longest
// one, said once at start, and the program pings no more than that allows: once, as it starts
// the watchdog, in its second of polling.
TEST_F(NotifyTest, ProgramTakesAWatchdogLongerThanATimerHoldsAsTheLongest) {
  const std::vector<std::string> values = {"19000000000000000", "9999999999999999999",
                                           "18446744073709551616", std::string(40, '9')};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& value = values[i];
    SCOPED_TRACE(value);
    const std::string name =
        "@zne-notify-long-" + std::to_string(getpid()) + "-" + std::to_string(i);
    Listener listener(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ::setenv("WATCHDOG_USEC", value.c_str(), 1);
    host_testing::Process p({"run", "--interval-ms", "100", "--format", "jsonl"});
    EXPECT_TRUE(p.read_until(
        [](const std::string& out) { return host_testing::count_events(out, "publish") >= 10; },
        10s))
        << p.err();
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.finish(10s), 0) << p.err();
    EXPECT_TRUE(host_testing::eventually([&] { return listener.heard_stopping(); }));

    const std::string said = "zne-host: WATCHDOG_USEC=" + value.substr(0, 24) +
                             (value.size() > 24 ? "..." : "") +
                             " is longer than a timer can hold: taken as 6307200000000000 (200 "
                             "years)\n";
    EXPECT_EQ(p.err().find(said), 0u) << p.err();
    EXPECT_EQ(p.err().find("WATCHDOG_USEC", said.size()), std::string::npos) << p.err();
    const std::vector<Heard> heard = listener.heard();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().message, "READY=1");
    EXPECT_EQ(pings(heard).size(), 1u);
  }
}

TEST_F(NotifyTest, NoWatchdogForAnotherProcessAndNothingWithoutTheSocket) {
  const std::string name = "@zne-notify-test-pid-" + std::to_string(getpid());
  Listener listener(name);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "100000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  std::ostringstream out;
  znehost::Output output(out, znehost::Format::jsonl);
  znehost::run_host(host_testing::options({host_testing::device("sim")}, 10, 20), output);
  EXPECT_TRUE(host_testing::eventually([&] { return listener.heard_stopping(); }));
  std::vector<std::string> messages;
  for (const Heard& h : listener.heard()) {
    messages.push_back(h.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"READY=1", "STOPPING=1"}));

  for (const char* socket : {"", "relative/path", "@"}) {
    znehost::ServiceNotifier notifier(socket, "100000");
    EXPECT_FALSE(notifier.active()) << socket;
    EXPECT_FALSE(notifier.ready()) << socket;
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(znehost::ServiceNotifier::from_environment().active());
}

}  // namespace
