// The ports a device is polled through: a Modbus TCP connection, or a serial line in raw mode.
// All I/O is non-blocking; the event loop waits on fd().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace znehost {

// A parsed device URI:
//   tcp://HOST:PORT          a Modbus TCP unit or gateway (HOST may be [IPv6])
//   serial:PATH[?baud=N]     a serial line, 8 data bits, no parity, 1 stop bit (default 9600)
//   sim                      the built-in simulated unit
struct DeviceUri {
  enum class Kind { sim, tcp, serial };
  Kind kind = Kind::sim;
  std::string host;
  uint16_t port = 0;
  std::string path;
  unsigned baud = 9600;
};

// Throws HostError (usage) with a one-line reason when `text` is not a device URI.
DeviceUri parse_device_uri(const std::string& text);

class Port {
 public:
  virtual ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens (or reopens) the port. Throws HostError (runtime) naming the port and the reason.
  virtual void open(int timeout_ms) = 0;
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // What the port is, for messages: "tcp://127.0.0.1:502", "serial:/dev/ttyS0".
  const std::string& name() const { return name_; }

  // Writes all of `len` bytes, waiting at most `timeout_ms` for the port to take them. False
  // with `error` set on failure; the port is then closed.
  bool write_all(const uint8_t* data, std::size_t len, int timeout_ms, std::string& error);

  // Reads what is available, up to `cap` bytes: the count, 0 when nothing is pending, or -1
  // when the port failed or the peer closed it (`error` says which; the port is then closed).
  long read_some(uint8_t* buf, std::size_t cap, std::string& error);

  // Reads and discards everything pending: the number of bytes dropped, or -1 as read_some().
  long discard_pending(std::string& error);

 protected:
  explicit Port(std::string name) : name_(std::move(name)) {}

  int fd_ = -1;
  std::string name_;
};

// Makes the port for `uri`; it is not opened yet. Not for Kind::sim, which is a TCP port to the
// simulator's address.
std::unique_ptr<Port> make_port(const DeviceUri& uri);

// The speeds a serial port may be set to.
bool is_supported_baud(unsigned baud);

}  // namespace znehost
