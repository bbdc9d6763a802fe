// What the TCP and the pty servers share: the per-server responder that numbers requests and
// applies faults, and the cutting of a byte stream into request frames. Then what the pty server
// alone uses: the stop signal its thread waits on, and the loop that serves the pty.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tqsim/simulator.h"

namespace tqsim::detail {

// Throws std::runtime_error with `what` and the text of errno.
[[noreturn]] void throw_errno(const std::string& what);

// Wakes every thread of a server when it stops: the read end of a pipe that is never drained,
// so that once raised it stays readable for every poll() that includes it.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  int fd() const { return read_fd_; }
  void raise();
  // Waits up to `ms` milliseconds; true when the signal was raised meanwhile.
  bool wait_for(unsigned ms) const;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// What one request gets back.
struct Reply {
  std::vector<uint8_t> bytes;  // sent as they are; empty: no answer
  bool hang_up = false;        // end the connection once they are sent
  unsigned delay_ms = 0;       // before the reply, and between pieces when chunked
};

// One server's unit: the register image, the fault settings and the request counters.
class Responder {
 public:
  explicit Responder(const Options& opts);

  // Numbers the request (from 1) and builds its reply, faulty when its number says so.
  Reply respond(const uint8_t* frame, std::size_t len);
  // Counts a request whose reply has been dealt with.
  void handled() { handled_.fetch_add(1); }
  std::size_t requests() const { return handled_.load(); }
  void set_registers(const Registers& registers);

  unsigned chunk() const { return chunk_; }
  unsigned delay_ms() const { return delay_ms_; }
  unsigned baud() const { return baud_; }

 private:
  // The reply of the unit asked, and its own delay (0 for none).
  Reply respond_unit(const uint8_t* frame, std::size_t len, unsigned& delay);

  mutable std::mutex mutex_;
  Options opts_;  // the register image is guarded by mutex_, the rest is fixed
  unsigned chunk_;
  unsigned delay_ms_;
  unsigned baud_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::uint64_t> faulted_{0};  // requests given the fault so far
  std::atomic<std::size_t> handled_{0};
};

// Cuts a byte stream into MBAP frames: a 6-byte prefix whose length field counts the bytes that
// follow it (unit id and PDU).
class FrameAssembler {
 public:
  enum class Result { frame, need_more, bad_length };

  void feed(const uint8_t* data, std::size_t len) {
    buffer_.insert(buffer_.end(), data, data + len);
  }
  // Takes the next complete frame out of the buffer into `frame`.
  Result next(std::vector<uint8_t>& frame);
  void clear() { buffer_.clear(); }
  // Bytes received and not yet taken as a frame.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
};

enum class StreamEnd { stopped, io_error };

// Serves requests on a pty master `fd` (non-blocking) until the stop signal or a read or write
// error. A hang-up fault or a frame that cannot be a request drops the buffered request bytes,
// and serving goes on: there is no connection to close.
StreamEnd serve_stream(int fd, Responder& responder, const StopSignal& stop);

}  // namespace tqsim::detail
