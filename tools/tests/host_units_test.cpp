// The host against units as they behave in the field, over loopback TCP: one that closes the
// connection after every reply, one that sends every reply twice.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host_run.h"
#include "support.h"

using host_testing::device;
using host_testing::of;
using host_testing::options;
using host_testing::run;
using host_testing::tcp_uri;

namespace {

// A unit answering every whole request with the default image, on one connection at a time,
// accepting the next when the host reconnects. After each reply it closes the connection
// (close_after_reply), or sends the same reply once more `duplicate_after_ms` later.
class FieldUnit {
 public:
  struct Behaviour {
    bool close_after_reply = false;
    int duplicate_after_ms = -1;  // -1: no second copy
  };

  explicit FieldUnit(Behaviour behaviour) : behaviour_(behaviour) {
    opts_.registers = tqsim::default_registers();
    listen_fd_ = host_testing::listen_on_loopback(4, port_, "field unit");
    serving_.start([this] { serve(); });
  }
  ~FieldUnit() {
    serving_.stop();
    close(listen_fd_);
  }
  FieldUnit(const FieldUnit&) = delete;
  FieldUnit& operator=(const FieldUnit&) = delete;

  uint16_t port() const { return port_; }
  unsigned connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }

 private:
  // Waits up to `ms` (-1: no limit) for `fd`: 1 readable, 0 timed out, -1 stopped.
  int wait(int fd, int ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {serving_.stop_fd(), POLLIN, 0}};
    const int n = poll(fds, 2, ms);
    if (n < 0 || fds[1].revents != 0) {
      return -1;
    }
    return n > 0 ? 1 : 0;
  }

  void serve() {
    while (wait(listen_fd_, -1) == 1) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
      }
      const bool stopped = !serve_connection(fd);
      close(fd);
      if (stopped) {
        return;
      }
    }
  }

  // False when stopped.
  bool serve_connection(int fd) {
    std::vector<uint8_t> pending;
    for (;;) {
      const int ready = wait(fd, -1);
      if (ready < 0) {
        return false;
      }
      uint8_t buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return true;
      }
      pending.insert(pending.end(), buf, buf + n);
      while (pending.size() >= 6 &&
             pending.size() >= 6u + static_cast<std::size_t>((pending[4] << 8) | pending[5])) {
        const std::size_t size = 6u + static_cast<std::size_t>((pending[4] << 8) | pending[5]);
        const std::vector<uint8_t> reply = tqsim::answer(opts_, pending.data(), size);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.size())) {
          return true;
        }
        if (behaviour_.close_after_reply) {
          return true;
        }
        if (behaviour_.duplicate_after_ms >= 0) {
          pollfd p{serving_.stop_fd(), POLLIN, 0};
          if (poll(&p, 1, behaviour_.duplicate_after_ms) != 0) {
            return false;
          }
          if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(reply.size())) {
            return true;
          }
        }
      }
    }
  }

  Behaviour behaviour_;
  tqsim::Options opts_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  host_testing::ServingThread serving_;
  mutable std::mutex mutex_;
  unsigned connections_ = 0;
};

constexpr uint64_t kRounds = 8;

// A unit that closes after each reply is connected to again before each request: every round
// publishes, none waits out its timeout on the closed connection.
TEST(HostFieldUnits, AUnitThatClosesAfterEachReplyLosesNoRound) {
  FieldUnit unit({true, -1});
  // Rounds 100 ms apart, long enough for the close to be in before the next request.
  const auto r = run(options({device(tcp_uri(unit.port()))}, kRounds, 100, 1000));
  EXPECT_EQ(of(r.events, "publish").size(), kRounds);
  EXPECT_TRUE(of(r.events, "no_reply").empty());
  EXPECT_TRUE(of(r.events, "error").empty());
  EXPECT_EQ(unit.connections(), kRounds);
}

struct DuplicateCase {
  const char* name;
  unsigned interval_ms;  // between rounds: the copy comes before or after the next request
};

void PrintTo(const DuplicateCase& c, std::ostream* os) {
  *os << c.name;
}

class HostDuplicateReplies : public ::testing::TestWithParam<DuplicateCase> {};

// Every reply comes twice, the copy 50 ms late: each round still publishes; the copy is either
// dropped as stale bytes before the next request, or, once that request is out, reported as a
// stale reply and dropped, the reply after it published.
TEST_P(HostDuplicateReplies, DropTheCopyAndLoseNoRound) {
  FieldUnit unit({false, 50});
  const auto r =
      run(options({device(tcp_uri(unit.port()))}, kRounds, GetParam().interval_ms, 1000));
  EXPECT_EQ(of(r.events, "publish").size(), kRounds);
  EXPECT_TRUE(of(r.events, "no_reply").empty());
  for (const Json::Value& bad : of(r.events, "bad_reply")) {
    EXPECT_EQ(bad["code"].asString(), "stale_reply") << bad["reason"].asString();
  }
  EXPECT_EQ(unit.connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostDuplicateReplies,
                         ::testing::Values(DuplicateCase{"copyAfterTheNextRequest", 10},
                                           DuplicateCase{"copyBeforeTheNextRequest", 120}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
