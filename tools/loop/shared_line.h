// A port that several devices share: units at their own addresses on one serial line, or behind
// one Modbus TCP gateway. The port is opened once for all of them, and carries one exchange at a
// time: a device takes the line for its round (request, then the reply, its timeout or its
// refusal) and gives it back when the round ends; after a pause (the gap a slow unit or gateway
// needs between frames) the next device waiting gets it. Devices wait their turn in the order
// they came due, each at most once, so the order on the line is round robin among those due and
// the wait is bounded by the others' timeouts. A device alone on its port has a port of its own
// and no line.
//
// The line keeps what every device's reply screen needs to know of the others: the last requests
// sent on it, so that a late reply of one unit, arriving in another's round, is dropped as stale
// rather than taken for garbage; and whether the last exchange took its whole reply, so that what
// may still be on the port from the one before is dropped before the next request. A port that
// could not be opened is tried again once for all its devices, after the failing device's
// back-off: the devices due meanwhile are told of the failure without an attempt of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/handler_memory.h"
#include "loop/reply_screen.h"
#include "ports/port.h"
#include "ports/ready_set.h"

namespace znehost {

// A device on a shared line: told of the port as a device with a port of its own is, and when
// its turn on the line has come.
class LineMember : public PortClient {
 public:
  virtual void line_turn() = 0;

 protected:
  ~LineMember() = default;
};

class SharedLine final : private PortClient, public std::enable_shared_from_this<SharedLine> {
 public:
  using Clock = std::chrono::steady_clock;

  SharedLine(boost::asio::io_context& io, ReadySet& ready, const DeviceUri& uri,
             std::chrono::microseconds pause);
  ~SharedLine();
  SharedLine(const SharedLine&) = delete;
  SharedLine& operator=(const SharedLine&) = delete;

  Port& port() { return *port_; }
  std::chrono::microseconds pause() const { return pause_; }

  void join() { ++members_; }
  // Out of the queue, the line given back if the member held it; the last member to leave closes
  // the port.
  void leave(LineMember& member);
  std::size_t members() const { return members_; }

  // True when the line is free now: it is the member's until release(). Otherwise the member
  // waits its turn (once, however often it asks) and line_turn() tells it.
  bool take(LineMember& member);
  // The member's exchange is over; `clean` when it took its whole reply.
  void release(LineMember& member, bool clean);
  bool holds(const LineMember& member) const { return holder_ == &member; }
  // Whether the last exchange on the line took its whole reply: nothing is due on the port.
  bool clean() const { return clean_; }

  // A request went out on the line.
  void sent(const uint8_t* request, std::size_t len);
  // Arms `screen` with the line's last requests, oldest first, so that a late reply to any of
  // them is stale to it; the member then arms it with its own request.
  void arm_with_earlier(ReplyScreen& screen) const;

  // The port failed to open; no member tries again before `retry_at`.
  void open_failed(const std::string& error, Clock::time_point retry_at);
  void opened() { retry_at_ = {}; }
  // The error of the last failed open while the line waits to try again; null otherwise.
  const std::string* open_held_off(Clock::time_point now) const {
    return now < retry_at_ ? &open_error_ : nullptr;
  }

 private:
  // PortClient: to the member that holds the line.
  void port_opened(const std::string& error) override;
  void port_readable() override;
  // The next member waiting gets the line once the pause since the last exchange has passed.
  void schedule_next();
  void grant_next();

  boost::asio::io_context& io_;
  HandlerMemory wait_memory_;
  std::unique_ptr<Port> port_;
  std::chrono::microseconds pause_;
  std::size_t members_ = 0;
  LineMember* holder_ = nullptr;
  std::deque<LineMember*> waiting_;  // each member at most once
  Clock::time_point free_at_{};      // the end of the pause after the last exchange
  LoopTimer pause_timer_;
  bool grant_scheduled_ = false;
  uint64_t generation_ = 0;  // a grant scheduled before the line changed hands does nothing
  bool clean_ = false;
  Clock::time_point retry_at_{};
  std::string open_error_;
  static constexpr std::size_t kRequests = 8;
  static constexpr std::size_t kRequestBytes = 16;
  std::array<std::array<uint8_t, kRequestBytes>, kRequests> requests_{};
  std::array<uint8_t, kRequests> request_len_{};
  std::size_t request_count_ = 0;  // requests sent, the last kRequests kept
};

// The pause a line needs between exchanges when its config names none: on a serial line the
// 3.5 characters of silence that end a frame (1.75 ms above 19200 bit/s), on TCP none.
std::chrono::microseconds default_pause(const DeviceUri& uri);

// How long one exchange of this unit takes on a serial line, request and full reply, at the
// line's speed and framing; zero for TCP, whose line behind the gateway is not known.
std::chrono::microseconds exchange_time(const DeviceUri& uri);

}  // namespace znehost
