// Client side helpers for the simulator's tests: request frames, loopback connections, and reads
// that always end, by a deadline when nothing more arrives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "tqsim/simulator.h"

namespace tqsim_test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Deadline of every read that expects data.
constexpr int kReadTimeoutMs = 2000;
// How long a read waits to show that nothing (more) arrives.
constexpr int kQuietMs = 150;

// A Modbus TCP read request: MBAP header, function, start address, quantity.
inline Bytes request(uint16_t tid, uint8_t unit, uint16_t start, uint16_t count,
                     uint8_t function = 3) {
  return {static_cast<uint8_t>(tid >> 8),
          static_cast<uint8_t>(tid & 0xFF),
          0,
          0,
          0,
          6,
          unit,
          function,
          static_cast<uint8_t>(start >> 8),
          static_cast<uint8_t>(start & 0xFF),
          static_cast<uint8_t>(count >> 8),
          static_cast<uint8_t>(count & 0xFF)};
}

// The unit's registers with high and low bytes that differ from each other and from register to
// register.
inline tqsim::Registers pattern_registers() {
  tqsim::Registers regs{};
  for (std::size_t i = 0; i < regs.size(); ++i) {
    regs[i] = static_cast<uint16_t>(((i + 1) << 8) | ((0xA0 ^ i) & 0xFF));
  }
  return regs;
}

inline tqsim::Options pattern_options() {
  tqsim::Options opts;
  opts.registers = pattern_registers();
  return opts;
}

inline Bytes expected(const tqsim::Options& opts, const Bytes& req) {
  return tqsim::answer(opts, req.data(), req.size());
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

inline Fd connect_loopback(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fd();
  }
  // Non-blocking like every descriptor of the tests: a write that cannot go out fails by a
  // deadline rather than hang.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// Opens a pty's slave side as a client of the serial path would, but non-blocking.
inline Fd open_terminal(const std::string& path) {
  return Fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
}

// Writes all bytes to a socket or a terminal; false on error, or when the bytes cannot go out
// by the deadline. A socket the server closed is an error here, not a SIGPIPE.
inline bool send_bytes(int fd, const uint8_t* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      n = write(fd, data, len);
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, kReadTimeoutMs) <= 0) {
        return false;
      }
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool send_bytes(int fd, const Bytes& bytes) {
  return send_bytes(fd, bytes.data(), bytes.size());
}

// Each read() result in order, until `want` bytes have arrived, the peer closed, or `timeout_ms`
// passed since the first call.
inline std::vector<Bytes> read_pieces(int fd, std::size_t want, int timeout_ms = kReadTimeoutMs,
                                      bool* eof = nullptr) {
  std::vector<Bytes> pieces;
  std::size_t got = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (eof != nullptr) {
    *eof = false;
  }
  while (got < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      break;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    uint8_t buf[4096];
    const std::size_t room = want - got < sizeof buf ? want - got : sizeof buf;
    const ssize_t n = read(fd, buf, room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      if (eof != nullptr) {
        *eof = true;
      }
      break;
    }
    pieces.emplace_back(buf, buf + n);
    got += static_cast<std::size_t>(n);
  }
  return pieces;
}

// What one read() returns once data is there; empty on timeout or at the end of the stream.
inline Bytes read_some(int fd, int timeout_ms = kReadTimeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) {
    return {};
  }
  uint8_t buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

// Up to `want` bytes, as read_pieces() gathers them.
inline Bytes read_n(int fd, std::size_t want, int timeout_ms = kReadTimeoutMs,
                    bool* eof = nullptr) {
  Bytes all;
  for (const Bytes& piece : read_pieces(fd, want, timeout_ms, eof)) {
    all.insert(all.end(), piece.begin(), piece.end());
  }
  return all;
}

// Whatever arrives within `ms` milliseconds; `eof` tells whether the peer closed.
inline Bytes read_for(int fd, int ms, bool* eof = nullptr) {
  return read_n(fd, static_cast<std::size_t>(-1) / 2, ms, eof);
}

// Waits until `condition()` holds, up to `timeout_ms` (kReadTimeoutMs by default).
using testing_support::eventually;

}  // namespace tqsim_test
