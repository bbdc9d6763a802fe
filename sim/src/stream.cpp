#include "stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

#include "modbus_frame.h"

namespace tqsim::detail {

namespace {

// How much of the reply a short or a closing fault sends. A reply no longer than that gets
// half its bytes, so that it is still cut short.
constexpr std::size_t kShortReplyBytes = 100;
constexpr std::size_t kCloseReplyBytes = 50;
// Garbage is as long as the reply to a full poll; a flood is longer than a poller's 4096-byte
// receive buffer, twice over and then some.
constexpr std::size_t kGarbageBytes = modbus::read_reply_size(kRegisterCount);
constexpr std::uint32_t kGarbageSeed = 0x8240;
constexpr std::size_t kFloodBytes = 10000;
constexpr std::uint32_t kFloodSeed = 0xF100D;
// The MBAP length field of a request: at least a unit id and a function code, at most a unit id
// and the largest PDU.
constexpr std::size_t kMinLength = 2;
constexpr std::size_t kMaxLength = 254;

// `count` pseudo-random bytes from `seed`: the same bytes for the same seed on every run.
std::vector<uint8_t> random_bytes(std::uint32_t seed, std::size_t count) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(random() & 0xFF);
  }
  return bytes;
}

std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& reply, std::size_t wanted) {
  const std::size_t keep = reply.size() > wanted ? wanted : reply.size() / 2;
  return std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(keep));
}

// Waits for `events` on fd or for the stop signal. nullopt with fd's poll result in `revents`,
// or stopped, or io_error when poll itself fails.
std::optional<StreamEnd> wait_for(int fd, short events, const StopSignal& stop, short& revents) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return StreamEnd::io_error;
    }
    if (fds[1].revents != 0) {
      return StreamEnd::stopped;
    }
    revents = fds[0].revents;
    return std::nullopt;
  }
}

// Waits until fd is writable (nullopt), the stop signal (stopped) or a hang-up (io_error).
std::optional<StreamEnd> wait_writable(int fd, const StopSignal& stop) {
  short revents = 0;
  if (const auto end = wait_for(fd, POLLOUT, stop, revents)) {
    return end;
  }
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (revents & POLLOUT) == 0) {
    return StreamEnd::io_error;
  }
  return std::nullopt;
}

std::optional<StreamEnd> write_all(int fd, const uint8_t* data, std::size_t len,
                                   const StopSignal& stop) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const auto end = wait_writable(fd, stop)) {
        return end;
      }
      continue;
    }
    return StreamEnd::io_error;
  }
  return std::nullopt;
}

// The time `bytes` bytes take on a line of `baud` bit/s, 10 bits a byte.
std::chrono::microseconds line_time(std::size_t bytes, unsigned baud) {
  return std::chrono::microseconds(static_cast<int64_t>(bytes) * 10 * 1000000 / baud);
}

// Sends a reply as a line of `baud` bit/s carries it: each byte when the line has carried the
// ones before, starting at `start`. Waits in steps of a millisecond or more, writing what has
// come due meanwhile.
std::optional<StreamEnd> deliver_paced(int fd, const std::vector<uint8_t>& bytes, unsigned baud,
                                       const StopSignal& stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    // The bytes whose last bit has gone out by now.
    const std::size_t due =
        std::min(bytes.size(), static_cast<std::size_t>(elapsed.count() * baud / 10 / 1000000));
    if (due > sent) {
      if (const auto end = write_all(fd, bytes.data() + sent, due - sent, stop)) {
        return end;
      }
      sent = due;
      continue;
    }
    const auto next = line_time(sent + 1, baud) - elapsed;
    const auto ms =
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(next).count());
    if (stop.wait_for(static_cast<unsigned>(ms))) {
      return StreamEnd::stopped;
    }
  }
  return std::nullopt;
}

// Sends a reply after the configured delay, in pieces when chunked, waiting the delay again
// between pieces.
std::optional<StreamEnd> deliver(int fd, const Reply& reply, const Responder& responder,
                                 const StopSignal& stop) {
  const std::vector<uint8_t>& bytes = reply.bytes;
  if (bytes.empty()) {
    return std::nullopt;
  }
  const unsigned delay = reply.delay_ms;
  if (responder.baud() != 0) {
    if (delay != 0 && stop.wait_for(delay)) {
      return StreamEnd::stopped;
    }
    return deliver_paced(fd, bytes, responder.baud(), stop);
  }
  const std::size_t piece = responder.chunk() == 0 ? bytes.size() : responder.chunk();
  for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
    if (delay != 0 && stop.wait_for(delay)) {
      return StreamEnd::stopped;
    }
    const std::size_t len = bytes.size() - offset < piece ? bytes.size() - offset : piece;
    if (const auto end = write_all(fd, bytes.data() + offset, len, stop)) {
      return end;
    }
  }
  return std::nullopt;
}

}  // namespace

void throw_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

StopSignal::StopSignal() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw_errno("cannot create the stop pipe");
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StopSignal::~StopSignal() {
  close(read_fd_);
  close(write_fd_);
}

void StopSignal::raise() {
  const uint8_t byte = 1;
  // One byte is enough and the pipe is never drained; a full pipe means it is raised already.
  while (write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool StopSignal::wait_for(unsigned ms) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    // Rounded up, so that the wait is never shorter than asked.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{read_fd_, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left));
    if (r > 0) {
      return true;
    }
    if (r < 0 && errno != EINTR) {
      return false;
    }
  }
}

Responder::Responder(const Options& opts)
    : opts_(opts), chunk_(opts.chunk), delay_ms_(opts.delay_ms), baud_(opts.baud) {
  if (opts_.fault_every == 0) {
    opts_.fault_every = 1;
  }
}

void Responder::set_registers(const Registers& registers) {
  const std::lock_guard<std::mutex> lock(mutex_);
  opts_.registers = registers;
  for (Options::Unit& unit : opts_.units) {
    unit.registers = registers;
  }
}

Reply Responder::respond(const uint8_t* frame, std::size_t len) {
  unsigned delay = 0;
  Reply reply = respond_unit(frame, len, delay);
  reply.delay_ms = delay != 0 ? delay : delay_ms_;
  return reply;
}

Reply Responder::respond_unit(const uint8_t* frame, std::size_t len, unsigned& delay) {
  const std::uint64_t number = sequence_.fetch_add(1) + 1;
  std::vector<uint8_t> normal;
  Fault fault = opts_.fault;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (opts_.units.empty()) {
      normal = answer(opts_, frame, len);
    } else {
      // A unit on a line: only the one asked answers, from its own image.
      const Options::Unit* unit = nullptr;
      for (const Options::Unit& u : opts_.units) {
        if (len > modbus::kUnitIdOffset && u.id == frame[modbus::kUnitIdOffset]) {
          unit = &u;
        }
      }
      if (unit == nullptr) {
        return {{}, false};
      }
      Options one;
      one.registers = unit->registers;
      normal = answer(one, frame, len);
      fault = unit->fault;
      delay = unit->delay_ms;
    }
  }
  if (fault == Fault::none || number % opts_.fault_every != 0 ||
      (opts_.fault_limit != 0 && faulted_.fetch_add(1) >= opts_.fault_limit)) {
    return {std::move(normal), false};
  }
  switch (fault) {
    case Fault::exception: {
      std::vector<uint8_t> reply(frame, frame + modbus::kMbapHeaderSize);
      modbus::put_be16(reply.data() + modbus::kLengthOffset, 3);
      reply.push_back(static_cast<uint8_t>(frame[modbus::kFunctionOffset] | modbus::kExceptionBit));
      reply.push_back(opts_.exception_code);
      return {std::move(reply), false};
    }
    case Fault::short_reply:
      return {first_bytes(normal, kShortReplyBytes), false};
    case Fault::silent:
      return {{}, false};
    // Seeded by the request's number: the same run of requests gets the same bytes.
    case Fault::garbage:
      return {random_bytes(kGarbageSeed + static_cast<std::uint32_t>(number), kGarbageBytes),
              false};
    case Fault::flood:
      return {random_bytes(kFloodSeed + static_cast<std::uint32_t>(number), kFloodBytes), false};
    case Fault::close:
      return {first_bytes(normal, kCloseReplyBytes), true};
    case Fault::twice: {
      std::vector<uint8_t> both = normal;
      both.insert(both.end(), normal.begin(), normal.end());
      return {std::move(both), false};
    }
    case Fault::none:
      break;
  }
  return {std::move(normal), false};
}

FrameAssembler::Result FrameAssembler::next(std::vector<uint8_t>& frame) {
  if (buffer_.size() < modbus::kLengthFieldEnd) {
    return Result::need_more;
  }
  const std::size_t length = modbus::get_be16(buffer_.data() + modbus::kLengthOffset);
  if (length < kMinLength || length > kMaxLength) {
    return Result::bad_length;
  }
  const std::size_t total = modbus::kLengthFieldEnd + length;
  if (buffer_.size() < total) {
    return Result::need_more;
  }
  const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(total);
  frame.assign(buffer_.begin(), end);
  buffer_.erase(buffer_.begin(), end);
  return Result::frame;
}

StreamEnd serve_stream(int fd, Responder& responder, const StopSignal& stop) {
  FrameAssembler frames;
  std::vector<uint8_t> frame;
  uint8_t buf[4096];
  for (;;) {
    short revents = 0;
    if (const auto end = wait_for(fd, POLLIN, stop, revents)) {
      return *end;
    }
    if (revents == 0) {
      continue;
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) {
      return StreamEnd::io_error;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return StreamEnd::io_error;
    }
    frames.feed(buf, static_cast<std::size_t>(n));

    for (;;) {
      const FrameAssembler::Result result = frames.next(frame);
      if (result == FrameAssembler::Result::need_more) {
        break;
      }
      if (result == FrameAssembler::Result::bad_length) {
        frames.clear();
        break;
      }
      const Reply reply = responder.respond(frame.data(), frame.size());
      if (responder.baud() != 0 &&
          stop.wait_for(static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(
                                                  line_time(frame.size(), responder.baud()))
                                                  .count()))) {
        // The request itself took its time on the line before the unit could answer.
        return StreamEnd::stopped;
      }
      if (const auto end = deliver(fd, reply, responder, stop)) {
        return *end;
      }
      responder.handled();
      if (reply.hang_up) {
        frames.clear();
        break;
      }
    }
  }
}

}  // namespace tqsim::detail
