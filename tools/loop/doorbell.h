// An eventfd that another thread rings and the loop waits on.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/errors.h"

namespace znehost {

// An eventfd that the history writer's thread signals and the loop waits on: results cross
// threads without the writer touching the loop.
class Doorbell {
 public:
  explicit Doorbell(boost::asio::io_context& io)
      : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), wait_(io) {
    if (fd_ < 0) {
      throw runtime_failure(std::string("cannot create an eventfd: ") + std::strerror(errno));
    }
    wait_.assign(::dup(fd_));
  }
  ~Doorbell() { ::close(fd_); }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Thread-safe, and never waits.
  void ring() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // Calls `on_ring` on the loop after each ring, until the loop stops.
  template <typename Handler>
  void listen(Handler on_ring) {
    wait_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this, on_ring](const boost::system::error_code& ec) {
                       if (ec) {
                         return;
                       }
                       uint64_t count = 0;
                       [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
                       on_ring();
                       listen(on_ring);
                     });
  }
  void cancel() {
    boost::system::error_code ignored;
    wait_.cancel(ignored);
  }

 private:
  int fd_;
  boost::asio::posix::stream_descriptor wait_;
};

}  // namespace znehost
