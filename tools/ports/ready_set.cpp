#include "ports/ready_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace znehost {

namespace {

// Reads of the set in one go at most (64 ports each); whatever is left is read at the next.
constexpr int kReadsPerTake = 16;

}  // namespace

ReadySet::ReadySet(boost::asio::io_context& io, std::chrono::microseconds tick)
    : fd_(epoll_create1(EPOLL_CLOEXEC)),
      tick_(tick),
      tick_timer_(io.get_executor()),
      prompt_wait_(io.get_executor()) {
  if (fd_ < 0) {
    throw runtime_failure(std::string("cannot create an epoll set: ") + std::strerror(errno));
  }
  if (tick_.count() <= 0) {
    // No tick: every port is served as soon as it is readable.
    add_prompt();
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
  if (expecting_++ == 0) {
    arm_tick();
  }
}

void ReadySet::expected() {
  if (expecting_ > 0) {
    --expecting_;
  }
}

void ReadySet::add_prompt() {
  if (prompt_++ > 0) {
    return;
  }
  const int fd = ::dup(fd_);
  boost::system::error_code ec;
  if (fd >= 0) {
    prompt_wait_.assign(fd, ec);
  }
  if (fd < 0 || ec) {
    // Then the back-to-back devices wait for the tick, as the others do.
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }
  arm_prompt();
}

void ReadySet::remove_prompt() {
  if (prompt_ == 0 || --prompt_ > 0) {
    return;
  }
  boost::system::error_code ignored;
  prompt_wait_.close(ignored);
  // The cancelled wait's handler does nothing; a later wait is a new one.
  prompt_armed_ = false;
  ++prompt_generation_;
}

void ReadySet::cancel() {
  tick_timer_.cancel();
  boost::system::error_code ignored;
  prompt_wait_.cancel(ignored);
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
  if (tick_armed_ || tick_.count() <= 0) {
    return;
  }
  tick_armed_ = true;
  // The next tick strictly after now.
  tick_timer_.expires_at(on_tick(Clock::now() + Clock::duration(1)));
  tick_timer_.async_wait(with_memory(tick_memory_, [this](const boost::system::error_code& ec) {
    tick_armed_ = false;
    if (ec) {
      return;
    }
    take_ready();
    if (expecting_ > 0) {
      arm_tick();
    }
  }));
}

void ReadySet::arm_prompt() {
  if (prompt_armed_ || !prompt_wait_.is_open()) {
    return;
  }
  prompt_armed_ = true;
  const uint64_t generation = prompt_generation_;
  prompt_wait_.async_wait(
      LoopDescriptor::wait_read,
      with_memory(prompt_memory_, [this, generation](const boost::system::error_code& ec) {
        if (generation != prompt_generation_) {
          return;  // closed since: no device polled back to back was left
        }
        prompt_armed_ = false;
        if (ec) {
          return;
        }
        take_ready();
        arm_prompt();
      }));
}

void ReadySet::take_ready() {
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
