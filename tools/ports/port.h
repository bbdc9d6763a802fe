// The ports a device is polled through: a Modbus TCP connection, or a serial line in raw mode,
// both on the host's one Boost.Asio event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/handler_memory.h"
#include "ports/ready_set.h"

namespace znehost {

// A parsed device URI:
//   tcp://HOST:PORT          a Modbus TCP unit or gateway (HOST may be [IPv6])
//   serial:PATH[?OPTIONS]    a serial line; OPTIONS joined by '&': baud=N (default 9600),
//                            parity=none|even|odd (none), stop=1|2 (1), data=7|8 (8), or in
//                            their place mode=8E1 (data bits, parity N|E|O, stop bits)
//   sim                      the built-in simulated unit
struct DeviceUri {
  enum class Kind { sim, tcp, serial };
  enum class Parity { none, even, odd };
  Kind kind = Kind::sim;
  std::string host;
  uint16_t port = 0;
  std::string path;
  unsigned baud = 9600;
  Parity parity = Parity::none;
  unsigned stop_bits = 1;
  unsigned data_bits = 8;
};

// Throws HostError (usage) with a one-line reason when `text` is not a device URI.
DeviceUri parse_device_uri(const std::string& text);

// The URI as text that parse_device_uri() reads back to the same fields: a host with a colon (an
// IPv6 address) in brackets, a serial line's options that are not the default, in the order
// baud, parity, stop, data.
std::string format_device_uri(const DeviceUri& uri);

// Grows the process's table of descriptors to hold at least `count` of them (no further than
// the open-file limit), so that opening that many later does not grow it. The kernel grows the
// table by doubling as descriptors are opened, and in a process with threads every growth waits
// for an RCU grace period: tens of milliseconds in which the loop stands still, which at the
// start of a large site, thousands of devices connecting in one interval, made rounds late.
// Nothing stays open; the table is never shrunk.
void reserve_descriptors(std::size_t count);

// Descriptors no port takes: the last this many that the open-file limit allows are kept for the
// metrics endpoint (so that a scrape is always accepted), the history's files and what a run
// opens now and then (a cache, a reloaded config). A port whose descriptor would be one of them
// is not opened: its device reports a port error that names the limit, and tries again at its
// next round.
constexpr std::size_t kDescriptorsKept = 16;

// What a port tells the device it serves. Called on the loop's thread.
class PortClient {
 public:
  // The port opened (`error` empty) or could not be opened, and why.
  virtual void port_opened(const std::string& error) = 0;
  // Bytes may be waiting (or the port failed: read_some() says which).
  virtual void port_readable() = 0;

 protected:
  ~PortClient() = default;
};

// A device's port, driven by the event loop: opening is asynchronous with its own deadline,
// reads and writes never wait. Every callback goes to the client given at construction. The open
// port is in the loop's ready set (ready_set.h), which tells it when bytes come.
class Port : private ReadySet::Member {
 public:
  virtual ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Starts opening (or reopening) the port; port_opened() follows, unless the port is closed
  // first (which is how the caller gives up on a connect that does not end).
  virtual void open() = 0;
  // Whether opening waits on the other end (a TCP connect), for messages.
  virtual bool opens_by_connecting() const { return false; }
  // Closes the port and abandons whatever it was doing: no callback of an earlier operation
  // follows.
  void close();
  bool is_open() const { return fd_ >= 0; }
  // What the port is, for messages and the summary: its whole URI, "tcp://127.0.0.1:502",
  // "serial:/dev/ttyS0?baud=19200&parity=even". Made when asked for, since only messages need
  // it.
  virtual std::string name() const = 0;

  // port_readable() once bytes are waiting or the port has failed (at once, through the loop,
  // when bytes came since the last read). One wait at a time.
  void wait_readable();
  // Whether that wait is still pending: nothing has arrived since it began, and the other end
  // has not closed.
  bool waiting() const { return waiting_; }

  // Writes `len` bytes without waiting. A request is a few bytes and goes to an empty port
  // buffer; a port that does not take all of them at once is not taking requests: false with
  // `error` set, and the port is closed.
  bool write_now(const uint8_t* data, std::size_t len, std::string& error);

  // Reads what is waiting, up to `cap` bytes, without waiting: the count, 0 when nothing is
  // there, or -1 when the port failed or the peer closed it (`error` says which; the port is
  // then closed).
  long read_some(uint8_t* buf, std::size_t cap, std::string& error);

  // Whether the other end has closed the connection (a socket at end of stream, or reset): a
  // request written now would be lost. Reads nothing. Always false for a serial line.
  bool closed_by_peer() const;

  // Whether bytes written are unacknowledged by the other end's system although they have been
  // sent again: on a TCP connection, a request the kernel is still retransmitting once its reply
  // is overdue means the path to the unit is broken (a slow path acknowledges late but is not
  // retransmitted to), and every further wait on that connection waits out a retransmission
  // back-off that doubles each time. Always false where nothing acknowledges.
  virtual bool retransmitting() const { return false; }

  // Reads and drops what is waiting, at most `budget` bytes into `scratch`: the number of bytes
  // dropped, or -1 as read_some(). Dropping `budget` bytes means the unit did not stop sending.
  long discard_pending(uint8_t* scratch, std::size_t cap, std::size_t budget, std::string& error);

 protected:
  Port(boost::asio::io_context& io, ReadySet& ready_set, PortClient& client,
       HandlerMemory& wait_memory);
  // The open descriptor, or -1.
  int native() const;
  // Whether a read of 0 bytes means the other end has gone (a socket), or only that nothing is
  // there (a serial line in raw mode).
  virtual bool zero_read_is_end() const { return true; }
  // Stops what the port's own opening was doing (a connect, a name lookup); close() calls it.
  virtual void abandon_open() {}
  // Takes `fd`, open, as the port's descriptor, made non-blocking and put in the ready set: false
  // with `error` set (and `fd` closed) when that fails.
  bool take_descriptor(int fd, std::string& error);
  // Opening ended, successfully or not: tells the client.
  void opened(const std::string& error) { client_.port_opened(error); }
  // Tells apart an operation of this opening from one of an earlier opening or a closed port,
  // whose handlers do nothing.
  uint64_t attempt() const { return attempt_; }

  boost::asio::io_context& io_;
  PortClient& client_;
  HandlerMemory& wait_memory_;

 private:
  // ReadySet::Member: bytes came, or the other end closed.
  void became_readable(uint32_t events) override;

  ReadySet& ready_set_;
  // The open port, whatever it is (-1 when closed), in the ready set: readable bytes are waited
  // for without a read buffer of its own pending, so that every device reads into the loop's one
  // buffer.
  int fd_ = -1;
  uint64_t attempt_ = 0;
  bool waiting_ = false;
  // Bytes came (or the other end closed) since the port was last read to the end: the set tells
  // of each arrival once, so a wait that begins now ends at once.
  bool readable_ = false;
  // The other end closed or the port failed, as the set last told: a read of the bytes before
  // it leaves the port readable (its end is still to be seen), as a socket at its end stays.
  bool hung_up_ = false;
};

// Makes the port for `uri` on `io`; it is not opened yet. Not for Kind::sim, which is a TCP
// port to the simulator's address. Its waits for readable bytes take their memory from
// `wait_memory` (the device's, which its other operations never use while the port waits).
std::unique_ptr<Port> make_port(boost::asio::io_context& io, ReadySet& ready_set,
                                const DeviceUri& uri, PortClient& client,
                                HandlerMemory& wait_memory);

// The speeds a serial port may be set to.
bool is_supported_baud(unsigned baud);

}  // namespace znehost
