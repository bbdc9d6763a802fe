// The TQ8240R unit simulator: the unit's 161 holding registers served over Modbus TCP framing,
// on a TCP socket or on a pseudo-terminal, with faults that can be switched on to exercise a
// poller's error paths.
//
// The library is embeddable: it keeps no global state and installs no signal handlers. Each
// server runs its own thread and copies its Options when it is built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tqsim {

constexpr int kRegisterCount = 161;
using Registers = std::array<uint16_t, kRegisterCount>;

// What a faulty reply does:
//   exception    a 9-byte exception reply, code 04, instead of the data;
//   short_reply  only the first 100 bytes of the reply (half of a reply shorter than that);
//   silent       no answer at all;
//   garbage      331 bytes of pseudo-random data, the same for the same request number;
//   close        the first 50 bytes of the reply (half of a shorter one), then the connection
//                is closed. A pty has no connection: there the partial reply is sent and any
//                request bytes already buffered are dropped;
//   flood        10,000 bytes of pseudo-random data, the same for the same request number: more
//                than a poller's 4096-byte receive buffer holds, several times over.
enum class Fault { none, exception, short_reply, silent, garbage, close, flood };

struct Options {
  Registers registers{};      // holding registers 0..160
  unsigned chunk = 0;         // 0: send each reply in one write; N: in pieces of N bytes
  unsigned delay_ms = 0;      // delay before a reply (and between pieces when chunked)
  Fault fault = Fault::none;  // what a faulty reply does
  unsigned fault_every = 1;   // every K-th request (1: every one) gets the fault; 0 counts as 1
};

// Parses a fault name ("none", "exception", "short", "silent", "garbage", "close", "flood").
bool parse_fault(const std::string& name, Fault& out);

// Loads a register image from a JSON file whose "registers" member is either an object of
// register number to value, {"registers": {"71": 1, "22": 43981}}, or an array of values from
// register 0, {"registers": [v0, v1, ...]}. Values are integers 0..65535; registers not named
// keep their value. On failure returns false, leaves opts untouched and sets error to one line
// naming the file (and the line and column where the text is at fault).
bool load_registers(const std::string& path, Options& opts, std::string& error);

// Applies "REG=VALUE", each a decimal or 0x hexadecimal number, REG 0..160 and VALUE 0..65535.
// On failure returns false, leaves opts untouched and sets error to one line.
bool apply_set(const std::string& text, Options& opts, std::string& error);

// The normal reply to one complete MBAP request frame (no faults applied), with the request's
// transaction id, protocol id and unit id echoed:
//   function 3 for 1..161 registers within 0..160: the registers, high byte first, after a
//     byte count byte holding the low 8 bits of 2 * count (322 does not fit in it);
//   function 3 whose address or quantity is out of that range: exception 02;
//   function 3 with a PDU other than the 5 bytes of a read request: exception 03;
//   any other function: exception 01.
// A frame too short to hold a function code gets no reply (an empty vector).
std::vector<uint8_t> answer(const Options& opts, const uint8_t* request, std::size_t len);

// A Modbus TCP server on a loopback (or given numeric) address; port 0 picks a free port. Serves
// many connections at once, one thread each, and several requests per connection. A connection
// whose MBAP length field cannot be a request is closed.
class TcpServer {
 public:
  // Throws std::runtime_error naming the address and the reason when it cannot listen.
  explicit TcpServer(Options opts, uint16_t port = 0, const std::string& bind = "127.0.0.1");
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const;
  // Ends every connection and the server's threads; returns once they are gone. Idempotent.
  void stop();
  // Requests answered or faulted so far (a request is counted once its reply has been sent).
  std::size_t requests() const;
  // Replaces the register image for the requests that follow.
  void set_registers(const Registers& registers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same frames over a pseudo-terminal, for the serial path; path() is the slave's path. The
// pty is put in raw mode, 8N1; settings a client makes on the slave are accepted as they are.
class PtyServer {
 public:
  // Throws std::runtime_error naming the step that failed.
  explicit PtyServer(Options opts);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  const std::string& path() const;
  void stop();
  std::size_t requests() const;
  void set_registers(const Registers& registers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tqsim
