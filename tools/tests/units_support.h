// Fake units for the host tests, on loopback TCP and on a pseudo-terminal: one whose every reply
// the test scripts, one that never answers a connect, one that never stops sending, an RTU unit,
// and a port that refuses connections.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loop/rtu_check.h"
#include "support/eventually.h"
#include "tqsim/simulator.h"

namespace host_testing {

// 127.0.0.1:`port`, for bind() (port 0: any free one) and connect().
inline sockaddr_in loopback_address(uint16_t port = 0) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  return where;
}

// A TCP listener on a free loopback port, with `backlog`: its descriptor, and the port in `port`.
// Throws naming `who` when it cannot listen.
inline int listen_on_loopback(int backlog, uint16_t& port, const char* who) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where = loopback_address();
  socklen_t len = sizeof where;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), len) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  port = ntohs(where.sin_port);
  return fd;
}

// A fake unit's serving thread and the pipe that tells it to stop: start() runs it; stop(), or
// going out of scope, tells it and waits for it.
class ServingThread {
 public:
  ServingThread() {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a stop pipe");
    }
  }
  ~ServingThread() {
    stop();
    close(stop_[0]);
    close(stop_[1]);
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  template <typename Serve>
  void start(Serve serve) {
    thread_ = std::thread(std::move(serve));
  }
  void stop() {
    if (thread_.joinable()) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = write(stop_[1], &byte, 1);
      thread_.join();
    }
  }
  // Readable once the thread is to stop.
  int stop_fd() const { return stop_[0]; }

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// A Modbus TCP unit on loopback whose N-th reply waits steps[N].delay_ms and carries
// steps[N].registers (the last step repeats). A step that holds its reply for the next request
// sends it only once the next request has arrived, just before that request's own reply: a
// reply that is late for sure. It records every request frame.
class ScriptedUnit {
 public:
  struct Step {
    unsigned delay_ms;
    tqsim::Registers registers;
    bool hold_for_next = false;
  };

  explicit ScriptedUnit(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_fd_ = listen_on_loopback(4, port_, "scripted unit");
    serving_.start([this] { serve(); });
  }
  ~ScriptedUnit() {
    serving_.stop();
    close(listen_fd_);
  }
  ScriptedUnit(const ScriptedUnit&) = delete;
  ScriptedUnit& operator=(const ScriptedUnit&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::vector<uint8_t>> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // When each request was taken off the connection, in order.
  std::vector<std::chrono::steady_clock::time_point> request_times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_times_;
  }

 private:
  // Waits for `fd` to be readable; false when stopped first or after `ms` (-1: no limit).
  bool wait(int fd, int ms) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {serving_.stop_fd(), POLLIN, 0}};
    return poll(fds, 2, ms) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }
  // Sleeps `ms`; false when stopped first.
  bool pause(unsigned ms) const {
    pollfd p{serving_.stop_fd(), POLLIN, 0};
    return poll(&p, 1, static_cast<int>(ms)) == 0;
  }

  void serve() {
    if (!wait(listen_fd_, -1)) {
      return;
    }
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    std::vector<uint8_t> pending;
    std::vector<uint8_t> held;  // replies held for the next request
    std::size_t answered = 0;
    while (wait(fd, -1)) {
      uint8_t buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      pending.insert(pending.end(), buf, buf + n);
      // Whole MBAP frames: six bytes, then as many as the length field says.
      while (pending.size() >= 6 &&
             pending.size() >= 6u + static_cast<std::size_t>((pending[4] << 8) | pending[5])) {
        const std::size_t size = 6u + static_cast<std::size_t>((pending[4] << 8) | pending[5]);
        const std::vector<uint8_t> frame(pending.begin(),
                                         pending.begin() + static_cast<long>(size));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(frame);
          request_times_.push_back(std::chrono::steady_clock::now());
        }
        const Step& step = steps_[std::min(answered++, steps_.size() - 1)];
        if (!pause(step.delay_ms)) {
          close(fd);
          return;
        }
        tqsim::Options opts;
        opts.registers = step.registers;
        const std::vector<uint8_t> reply = tqsim::answer(opts, frame.data(), frame.size());
        held.insert(held.end(), reply.begin(), reply.end());
        if (step.hold_for_next) {
          continue;
        }
        if (send(fd, held.data(), held.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(held.size())) {
          close(fd);
          return;
        }
        held.clear();
      }
    }
    close(fd);
  }

  std::vector<Step> steps_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  ServingThread serving_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<std::chrono::steady_clock::time_point> request_times_;
};

// A loopback unit that never answers a connect, like a powered-off unit behind a switch: a
// listener that never accepts, whose accept queue is already full (two connections of its own
// fill a backlog of 0), so that the kernel drops every further SYN and a connect hangs.
class FullAcceptQueue {
 public:
  FullAcceptQueue() {
    listen_fd_ = listen_on_loopback(0, port_, "full accept queue");
    const sockaddr_in where = loopback_address(port_);
    // Connect until one does not complete at once: the queue is full from then on.
    for (int i = 0; i < 8; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) {
        return;
      }
    }
    throw std::runtime_error("full accept queue: the queue did not fill");
  }
  ~FullAcceptQueue() {
    for (int fd : fillers_) {
      close(fd);
    }
    close(listen_fd_);
  }
  FullAcceptQueue(const FullAcceptQueue&) = delete;
  FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

// A loopback unit that sends without pause from the moment a client connects, until the client
// goes or the unit is destroyed; it serves one client after another.
class StreamingUnit {
 public:
  StreamingUnit() {
    listen_fd_ = listen_on_loopback(4, port_, "streaming unit");
    serving_.start([this] { serve(); });
  }
  ~StreamingUnit() {
    serving_.stop();
    close(listen_fd_);
  }
  StreamingUnit(const StreamingUnit&) = delete;
  StreamingUnit& operator=(const StreamingUnit&) = delete;
  uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }

 private:
  void serve() {
    std::vector<uint8_t> noise(4096);
    for (std::size_t i = 0; i < noise.size(); ++i) {
      noise[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    for (;;) {
      pollfd wait[2] = {{listen_fd_, POLLIN, 0}, {serving_.stop_fd(), POLLIN, 0}};
      if (poll(wait, 2, -1) <= 0 || wait[1].revents != 0) {
        return;
      }
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ++connections_;
      for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {serving_.stop_fd(), POLLIN, 0}};
        if (poll(p, 2, 1000) <= 0 || p[1].revents != 0) {
          close(fd);
          if (p[1].revents != 0) {
            return;
          }
          break;
        }
        if (send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) < 0) {
          close(fd);
          break;
        }
      }
    }
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  ServingThread serving_;
};

// A unit on a pseudo-terminal that speaks Modbus RTU: whatever request arrives, it answers with
// one RTU frame (unit id, function 3, two registers, CRC-16), as a unit or converter set to RTU
// framing would.
class RtuUnitPty {
 public:
  explicit RtuUnitPty(uint8_t unit) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("rtu unit: cannot make a pty");
    }
    path_ = ptsname(master_);
    // Held open, so that the master does not see a hang-up between the host's opens.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
    // The CRC as the RTU check computes it, which its own test pins against a known frame.
    frame_ = {unit, 0x03, 0x04, 0x00, 0x2A, 0x01, 0x00};
    const uint16_t crc = znehost::modbus_crc16(frame_.data(), frame_.size());
    frame_.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame_.push_back(static_cast<uint8_t>(crc >> 8));
    serving_.start([this] { serve(); });
  }
  ~RtuUnitPty() {
    serving_.stop();
    close(slave_);
    close(master_);
  }
  RtuUnitPty(const RtuUnitPty&) = delete;
  RtuUnitPty& operator=(const RtuUnitPty&) = delete;
  const std::string& path() const { return path_; }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{master_, POLLIN, 0}, {serving_.stop_fd(), POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || p[1].revents != 0) {
        return;
      }
      uint8_t buf[256];
      if (read(master_, buf, sizeof buf) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // A short pause, as a request's end is seen on a real line by its silence.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      [[maybe_unused]] const ssize_t n = write(master_, frame_.data(), frame_.size());
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::vector<uint8_t> frame_;
  ServingThread serving_;
};

// A loopback port nothing listens on, held (bound, not listening) while this lives, so that a
// connection to it is refused.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where = loopback_address();
    socklen_t len = sizeof where;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&where), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(where.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// A loopback port free now (bound to port 0, then let go).
inline uint16_t free_port() {
  return ClosedPort().port();
}

// One GET of `path` from the metrics endpoint on loopback `port`, on a new connection, with a
// 5 s limit on each read: the whole reply, status line and headers included ("" when none).
inline std::string fetch_metrics(uint16_t port, const std::string& path = "/metrics") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where = loopback_address(port);
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[65536];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        reply.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  return reply;
}

inline std::string tcp_uri(uint16_t port) {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

// Waits until `condition()` holds, up to `timeout_ms`: a server thread counts a request once its
// reply is out, which may be just after the host has already taken the reply.
using testing_support::eventually;

}  // namespace host_testing
