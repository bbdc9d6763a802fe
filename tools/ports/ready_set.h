// The open ports' readiness, gathered for the whole loop.
//
// Every open port's descriptor is in one epoll set of the loop's own, registered once
// (edge-triggered) for as long as it is open, not in Asio's reactor: there each wait for
// reading costs an epoll_ctl, and every reply that arrives wakes the loop on its own. While more
// than a few ports expect a reply, the set is read instead (one epoll_wait that does not wait)
// once a tick, a small quantum of time: the replies that came within one tick are all taken in
// one wake-up, which also runs the devices' timers of that tick (they are rounded up to it). A
// reply is then taken up to one tick after it came.
//
// While only a few ports expect a reply (a small site, or a unit that stays silent until its
// reply timeout), and while a device polled back to back runs (it cannot wait for the tick), the
// set's own descriptor is waited on through Asio instead, and the set is read as soon as any port
// in it is readable: a tick would wake the loop hundreds of times a second for nothing.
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

  // Ports expecting a reply at once, at most, for which the set is read as soon as one is
  // readable rather than on the tick.
  static constexpr std::size_t kFewExpecting = 8;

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

  // A port expects a reply from now on, or no longer: while more than kFewExpecting do, the set
  // is read every tick, while fewer do as soon as a port in it is readable.
  void expect();
  void expected();
  // A device that is polled back to back runs from now on, or no longer: while one does, the set
  // is read as soon as a port in it is readable.
  void add_prompt();
  void remove_prompt();

  // Reads what is ready now and tells each port, at most a bounded number of ports at a time
  // (the rest at the next read): a port's waiting() is then true to this moment.
  void read();

  // How many times the set has been read, for the tests.
  uint64_t reads() const { return reads_; }

  // Ends the set's own waits (the run winds down): their handlers run with operation_aborted on
  // the loop's next pass, and do nothing.
  void cancel();

  // Whether the loop has a tick.
  bool ticks() const { return tick_.count() > 0; }
  // `at`, rounded up to the tick (as it is, with no tick).
  Clock::time_point on_tick(Clock::time_point at) const;

 private:
  // Whether the set is read as soon as a port is readable, rather than on the tick.
  bool at_once() const;
  // Waits as the ports now need: at once, on the tick, or not at all.
  void rearm();
  void arm_tick();
  void arm_prompt();
  void disarm_prompt();

  int fd_;
  std::chrono::nanoseconds tick_;
  // Ports expecting a reply; devices polled back to back.
  std::size_t expecting_ = 0;
  std::size_t prompt_ = 0;
  LoopTimer tick_timer_;
  HandlerMemory tick_memory_;
  bool tick_armed_ = false;
  // A duplicate of fd_ in Asio's reactor, made the first time it is needed: while it is waited
  // on, every port's readiness wakes the loop.
  LoopDescriptor prompt_wait_;
  bool prompt_failed_ = false;  // it could not be made: the tick serves every port
  HandlerMemory prompt_memory_;
  bool prompt_armed_ = false;
  uint64_t prompt_generation_ = 0;  // only the latest wait's handler acts
  uint64_t reads_ = 0;
  std::array<epoll_event, 64> events_{};
};

}  // namespace znehost
