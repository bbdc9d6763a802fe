#include "ports/ready_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace znehost {

namespace {

// Reads of the set in one go at most (64 ports each); whatever is left is read at the next.
constexpr int kReadsPerTake = 16;

// How often the set is read when the loop has no tick and the set's own wait could not be made.
constexpr std::chrono::milliseconds kReadWithoutTick{1};

}  // namespace

ReadySet::ReadySet(boost::asio::io_context& io, std::chrono::microseconds tick)
    : fd_(epoll_create1(EPOLL_CLOEXEC)),
      tick_(tick),
      tick_timer_(io.get_executor()),
      prompt_wait_(io.get_executor()) {
  if (fd_ < 0) {
    throw runtime_failure(std::string("cannot create an epoll set: ") + std::strerror(errno));
  }
}

ReadySet::~ReadySet() {
  ::close(fd_);
}

bool ReadySet::add(int fd, Member& member, std::string& error) {
  // Edge-triggered: a port hears of bytes that came after its last read, once, and the set holds
  // no port whose bytes wait for a device that is not reading yet.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &member;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void ReadySet::remove(int fd) {
  epoll_event ev{};
  epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &ev);
}

void ReadySet::expect() {
  ++expecting_;
  rearm();
}

void ReadySet::expected() {
  if (expecting_ > 0) {
    --expecting_;
  }
  // A wait now not needed ends by itself: at the next tick, or when a port is next readable.
}

void ReadySet::add_prompt() {
  ++prompt_;
  rearm();
}

void ReadySet::remove_prompt() {
  if (prompt_ > 0) {
    --prompt_;
  }
}

void ReadySet::cancel() {
  tick_timer_.cancel();
  disarm_prompt();
}

bool ReadySet::at_once() const {
  return !prompt_failed_ && (tick_.count() <= 0 || prompt_ > 0 || expecting_ <= kFewExpecting);
}

void ReadySet::rearm() {
  if (at_once()) {
    // Kept waited on between rounds too: a port's other end that closes is then seen before the
    // next request, and an idle port wakes the loop only when that happens.
    arm_prompt();
    return;
  }
  // Many ports expect a reply: each one readable no longer wakes the loop, the tick does.
  disarm_prompt();
  if (expecting_ > 0) {
    arm_tick();
  }
}

ReadySet::Clock::time_point ReadySet::on_tick(Clock::time_point at) const {
  if (tick_.count() <= 0) {
    return at;
  }
  const auto since = at.time_since_epoch();
  const auto ticks = (since + tick_ - Clock::duration(1)) / tick_;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(ticks * tick_));
}

void ReadySet::arm_tick() {
  if (tick_armed_ || (tick_.count() <= 0 && !prompt_failed_)) {
    return;
  }
  tick_armed_ = true;
  // The next tick strictly after now; with no tick, when the set's wait could not be made, soon.
  tick_timer_.expires_at(tick_.count() > 0 ? on_tick(Clock::now() + Clock::duration(1))
                                           : Clock::now() + kReadWithoutTick);
  tick_timer_.async_wait(with_memory(tick_memory_, [this](const boost::system::error_code& ec) {
    tick_armed_ = false;
    if (ec) {
      return;
    }
    read();
    rearm();
  }));
}

void ReadySet::arm_prompt() {
  if (prompt_armed_) {
    return;
  }
  if (!prompt_wait_.is_open()) {
    const int fd = ::dup(fd_);
    boost::system::error_code ec;
    if (fd >= 0) {
      prompt_wait_.assign(fd, ec);
    }
    if (fd < 0 || ec) {
      // Then every port waits for the tick (with no tick, for the next timer of the loop).
      if (fd >= 0) {
        ::close(fd);
      }
      prompt_failed_ = true;
      rearm();
      return;
    }
  }
  prompt_armed_ = true;
  const uint64_t generation = ++prompt_generation_;
  prompt_wait_.async_wait(
      LoopDescriptor::wait_read,
      with_memory(prompt_memory_, [this, generation](const boost::system::error_code& ec) {
        if (generation != prompt_generation_) {
          return;  // given up since: the tick took over, or the run winds down
        }
        prompt_armed_ = false;
        if (ec) {
          return;
        }
        read();
        rearm();
      }));
}

void ReadySet::disarm_prompt() {
  if (!prompt_armed_) {
    return;
  }
  prompt_armed_ = false;
  ++prompt_generation_;  // its handler, cancelled, does nothing
  boost::system::error_code ignored;
  prompt_wait_.cancel(ignored);
}

void ReadySet::read() {
  ++reads_;
  for (int pass = 0; pass < kReadsPerTake; ++pass) {
    const int n = epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), 0);
    if (n <= 0) {
      return;  // nothing ready, or interrupted: the next read sees it
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events_[static_cast<std::size_t>(i)];
      static_cast<Member*>(ev.data.ptr)->became_readable(ev.events);
    }
    if (static_cast<std::size_t>(n) < events_.size()) {
      return;
    }
  }
}

}  // namespace znehost
