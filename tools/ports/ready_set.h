// The open ports' readiness, gathered for the whole loop.
//
// Every open port's descriptor is in one epoll set of the loop's own, registered once
// (edge-triggered) for as long as it is open, not in Asio's reactor: there each wait for
// reading costs an epoll_ctl, and every reply that arrives wakes the loop on its own. The set is
// read instead (one epoll_wait that does not wait) once a tick, a small quantum of time, while
// some port expects a reply: the replies that came within one tick are all taken in one
// wake-up, which also runs the devices' timers of that tick (they are rounded up to it). A reply
// is then taken up to one tick after it came.
//
// A device polled back to back cannot wait for the tick: while one such device runs, the set's
// own descriptor is waited on through Asio as well, and the set is read as soon as any port in it
// is readable.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/handler_memory.h"

namespace znehost {

class ReadySet {
 public:
  using Clock = std::chrono::steady_clock;

  // What the set tells a port: bytes came, or the other end closed or failed (`events`: epoll's
  // EPOLLIN, EPOLLRDHUP, EPOLLHUP, EPOLLERR as they stood when the set was read).
  class Member {
   public:
    virtual void became_readable(uint32_t events) = 0;

   protected:
    ~Member() = default;
  };

  // `tick` 0: no tick, the set read as soon as a port in it is readable. Throws HostError
  // when the epoll set cannot be made.
  ReadySet(boost::asio::io_context& io, std::chrono::microseconds tick);
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  // Puts an open descriptor in the set, for `member` until remove(): false with `error` set
  // when epoll does not take it.
  bool add(int fd, Member& member, std::string& error);
  // Takes it out, before it is closed.
  void remove(int fd);

  // A port expects a reply from now on, or no longer: while one does, the set is read every
  // tick.
  void expect();
  void expected();
  // A device that is polled back to back runs from now on, or no longer: while one does, the set
  // is read as soon as a port in it is readable.
  void add_prompt();
  void remove_prompt();

  // Ends the set's own waits (the run winds down): their handlers run with operation_aborted on
  // the loop's next pass, and do nothing.
  void cancel();

  // Whether the loop has a tick.
  bool ticks() const { return tick_.count() > 0; }
  // `at`, rounded up to the tick (as it is, with no tick).
  Clock::time_point on_tick(Clock::time_point at) const;

 private:
  void arm_tick();
  void arm_prompt();
  // Reads what is ready and tells each port, at most a bounded number of ports at a time (the
  // rest at the next read).
  void take_ready();

  int fd_;
  std::chrono::nanoseconds tick_;
  // Ports expecting a reply; devices polled back to back.
  std::size_t expecting_ = 0;
  std::size_t prompt_ = 0;
  LoopTimer tick_timer_;
  HandlerMemory tick_memory_;
  bool tick_armed_ = false;
  // A duplicate of fd_ in Asio's reactor, only while prompt_ > 0: in it, every port's readiness
  // would wake the loop.
  LoopDescriptor prompt_wait_;
  HandlerMemory prompt_memory_;
  bool prompt_armed_ = false;
  uint64_t prompt_generation_ = 0;  // only the latest wait's handler acts
  std::array<epoll_event, 64> events_{};
};

}  // namespace znehost
