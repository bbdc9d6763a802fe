/*
 * Grants one port to its members in turn. A member asks with take(); if it must wait, it is
 * queued, and schedule_next() and grant_next() later make it the holder and call its line_turn().
 * release() starts the pause and schedules the next grant, and port events go to whoever holds the
 * line at that moment. Requests recorded by sent() are replayed into a member's reply screen by
 * arm_with_earlier(), which has to run before the member arms its own.
 */
#include "loop/shared_line.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

namespace znehost {

namespace {

// A full read: a 12-byte request and the 331-byte reply.
constexpr std::size_t kExchangeBytes = 12 + 331;

// Bits a character takes on the line: start, data, parity, stop.
unsigned bits_per_character(const DeviceUri& uri) {
  return 1 + uri.data_bits + (uri.parity == DeviceUri::Parity::none ? 0 : 1) + uri.stop_bits;
}

}  // namespace

std::chrono::microseconds default_pause(const DeviceUri& uri) {
  if (uri.kind != DeviceUri::Kind::serial) {
    return std::chrono::microseconds(0);
  }
  if (uri.baud > 19200) {
    return std::chrono::microseconds(1750);
  }
  // 3.5 characters in microseconds: at 9600 baud with 8E1, 3500000 * 11 / 9600 gives 4010.
  return std::chrono::microseconds(3500000ull * bits_per_character(uri) / uri.baud);
}

std::chrono::microseconds exchange_time(const DeviceUri& uri) {
  if (uri.kind != DeviceUri::Kind::serial) {
    return std::chrono::microseconds(0);
  }
  // The ull factor keeps the product in 64 bits: with 11-bit characters it is 3,773,000,000, too
  // large for a signed 32-bit int.
  return std::chrono::microseconds(1000000ull * kExchangeBytes * bits_per_character(uri) /
                                   uri.baud);
}

SharedLine::SharedLine(boost::asio::io_context& io, ReadySet& ready, const DeviceUri& uri,
                       std::chrono::microseconds pause)
    : io_(io),
      port_(make_port(io, ready, uri, *this, wait_memory_)),
      pause_(pause),
      pause_timer_(io.get_executor()) {}

SharedLine::~SharedLine() = default;

void SharedLine::leave(LineMember& member) {
  // The queue holds raw pointers, so a member must leave before it is destroyed.
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &member), waiting_.end());
  if (holder_ == &member) {
    release(member, false);
  }
  if (members_ > 0 && --members_ == 0) {
    port_->close();
  }
}

bool SharedLine::take(LineMember& member) {
  if (holder_ == &member) {
    return true;
  }
  // The queue must be empty too, or a newcomer could overtake members waiting between a release
  // and the next grant.
  if (holder_ == nullptr && waiting_.empty() && Clock::now() >= free_at_) {
    holder_ = &member;
    return true;
  }
  if (std::find(waiting_.begin(), waiting_.end(), &member) == waiting_.end()) {
    waiting_.push_back(&member);
  }
  if (holder_ == nullptr) {
    schedule_next();
  }
  return false;
}

void SharedLine::release(LineMember& member, bool clean) {
  if (holder_ != &member) {
    return;
  }
  holder_ = nullptr;
  clean_ = clean && port_->is_open();
  // Set even when nobody waits, so that a later take() still respects the pause.
  free_at_ = Clock::now() + pause_;
  if (!waiting_.empty()) {
    schedule_next();
  }
}

// Always through the loop, never from within the round that ended: rounds on a line never nest.
void SharedLine::schedule_next() {
  if (grant_scheduled_) {
    return;
  }
  grant_scheduled_ = true;
  const uint64_t generation = ++generation_;
  // A pending grant neither keeps the line alive nor touches it once destroyed.
  const std::weak_ptr<SharedLine> self = weak_from_this();
  auto grant = [self, generation] {
    if (const auto line = self.lock()) {
      if (generation == line->generation_) {
        line->grant_next();
      }
    }
  };
  if (pause_.count() == 0 || Clock::now() >= free_at_) {
    boost::asio::post(io_, grant);
    return;
  }
  pause_timer_.expires_at(free_at_);
  pause_timer_.async_wait([grant](const boost::system::error_code& ec) {
    if (!ec) {
      grant();
    }
  });
}

void SharedLine::grant_next() {
  // Cleared before line_turn(), so that a member releasing the line from within it can schedule
  // the next grant.
  grant_scheduled_ = false;
  if (holder_ != nullptr || waiting_.empty()) {
    return;
  }
  LineMember* next = waiting_.front();
  waiting_.pop_front();
  holder_ = next;
  next->line_turn();
}

void SharedLine::sent(const uint8_t* request, std::size_t len) {
  const std::size_t at = request_count_++ % kRequests;
  const std::size_t n = std::min(len, kRequestBytes);
  std::memcpy(requests_[at].data(), request, n);
  request_len_[at] = static_cast<uint8_t>(n);
}

void SharedLine::arm_with_earlier(ReplyScreen& screen) const {
  const std::size_t kept = std::min(request_count_, kRequests);
  // After 10 requests this runs from 2 to 9, reading slots 2 to 7, then 0 and 1.
  for (std::size_t i = request_count_ - kept; i < request_count_; ++i) {
    const std::size_t at = i % kRequests;
    screen.arm(requests_[at].data(), request_len_[at]);
  }
}

void SharedLine::open_failed(const std::string& error, Clock::time_point retry_at) {
  open_error_ = error;
  retry_at_ = retry_at;
}

void SharedLine::port_opened(const std::string& error) {
  if (holder_ != nullptr) {
    holder_->port_opened(error);
  }
}

void SharedLine::port_readable() {
  if (holder_ != nullptr) {
    holder_->port_readable();
  }
}

}  // namespace znehost
