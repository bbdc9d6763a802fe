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
//   exception    a 9-byte exception reply (code exception_code, 04 unless set) instead of the
//                data;
//   short_reply  only the first 100 bytes of the reply (half of a reply shorter than that);
//   silent       no answer at all;
//   garbage      331 bytes of pseudo-random data, the same for the same request number;
//   close        the first 50 bytes of the reply (half of a shorter one), then the connection
//                is closed. A pty has no connection: there the partial reply is sent and any
//                request bytes already buffered are dropped;
//   flood        10,000 bytes of pseudo-random data, the same for the same request number: more
//                than a poller's 4096-byte receive buffer holds, several times over;
//   twice        the reply, then the same reply again, as a unit or gateway that answers twice:
//                in one write, or with chunk set to the reply's size, the copy delay_ms after.
enum class Fault { none, exception, short_reply, silent, garbage, close, flood, twice };

struct Options {
  Registers registers{};      // holding registers 0..160 (all 0 here; see default_registers())
  unsigned chunk = 0;         // 0: send each reply in one write; N: in pieces of N bytes
  unsigned delay_ms = 0;      // delay before a reply (and between pieces when chunked)
  Fault fault = Fault::none;  // what a faulty reply does
  unsigned fault_every = 1;   // every K-th request (1: every one) gets the fault; 0 counts as 1
  // Of the requests fault_every picks, only the first N get the fault, the rest a normal reply
  // (a unit that fails for a while, then recovers); 0: no limit.
  unsigned fault_limit = 0;
  uint8_t exception_code = 0x04;  // of the exception fault: server device failure
  // TCP only. A connection waiting for a request (idle, or with part of one) is closed once this
  // long has passed since it connected or since its last reply went out; so is one whose reply
  // makes no headway for this long (a client that does not read). 0: never.
  unsigned idle_timeout_ms = 60000;
  // TCP only: connections served at once (0 counts as 1). A client connecting while all are
  // taken is served in place of the connection that has waited longest for its next request,
  // among those that are free to go: none with a request being answered or half received, none
  // that connected or sent a request within the last second. When no connection is free to go, the
  // newcomer is closed at once.
  unsigned max_connections = 64;
  // The units on the line, each with its own register image and fault, for a simulator that
  // stands for a bus (several units on one serial line) or a gateway: a request to a unit id
  // that is not among them gets no answer, as on a real line. Empty: one unit answering every
  // unit id from `registers` with `fault`.
  struct Unit {
    uint8_t id = 1;
    Registers registers{};
    Fault fault = Fault::none;  // with fault_every, as the one unit's
    unsigned delay_ms = 0;      // before its replies, in place of the server's delay_ms when set
  };
  std::vector<Unit> units;
  // Pty only: the line's speed, bytes sent at one every 10 bit times (8N1), as a real line
  // carries them; a request is taken to have taken its own time on the line before the reply
  // starts. 0: as fast as the pty takes them.
  unsigned baud = 0;
};

// The register image tq8240r-sim serves unless told otherwise, and zne-host's built-in unit: every
// field of the record has a value of its own and every alarm input is off. What the unit's
// registers hold, by the record field that takes them:
//
//   registers  record field             value    what it shows here
//   0          reg0                     1        unit state: online
//   1          reg1                     2        number of sensors
//   2          reg2                     1        firmware major version
//   3, 4       reg3_4                   100000   running time in seconds
//   13 to 20,  raw13_16, raw17_20,               first sensor block, as the unit sends it
//   23, 24     raw23_24
//   21         reg21                    1        first sensor present
//   22         reg22                    235      first sensor temperature, 0.1 C: 23.5 C
//   25         reg25                    456      first sensor humidity, 0.1 %: 45.6 %
//   26         reg26                    300      over-temperature limit, 30.0 C
//   27         reg27                    50       under-temperature limit, 5.0 C
//   28         reg28                    800      over-humidity limit, 80.0 %
//   42 to 57   raw42_45 ... reg57                second sensor, laid out as the first:
//                                                present, 24.1 C, 47.8 %, the same limits
//   76, 77     reg76_77                 12       event counter
//   71         smoke_alarm              0        smoke: off
//   75         water_alarm              0        water leak: off
//   80         over_temp_alarm          0        temperature too high: off
//   81         under_temp_alarm         0        temperature too low: off
//   82         over_humidity_alarm      0        humidity too high: off
//   160        smoke2_alarm             0        second smoke detector: off
//
// Every other field is served so that its value spells its own name: a low byte field regN holds
// N (reg9 = 9, reg115 = 115), a pair regN_M holds the two numbers written together (reg5_6 =
// 56, reg83_84 = 8384, reg130_131 = 130131), and each register of a raw run carries its own
// number in both bytes (register 13 is 0x0D0D, so raw13_16 reads 0d0d0e0e0f0f1010). A field
// read from the wrong registers shows at a glance. Registers that no field takes (10 to 12, 29
// to 41, 58 to 70, 97, 98, 101, 102, 150, 151) are 0.
Registers default_registers();

// Parses a fault name ("none", "exception", "short", "silent", "garbage", "close", "flood",
// "twice").
bool parse_fault(const std::string& name, Fault& out);

// Loads a register image from a JSON file whose "registers" member is either an object of
// register number to value, {"registers": {"71": 1, "22": 43981}}, or an array of values from
// register 0, {"registers": [v0, v1, ...]}. Values are integers 0..65535; registers not named
// keep their value. The JSON is read strictly: one document with nothing after it, no duplicate
// keys, no comments; a file over 1 MiB or nested deeper than 32 levels is refused. On failure
// returns false, leaves opts untouched and sets error to one line naming the file (and the line
// and column where the text is at fault). Throws nothing but std::bad_alloc.
bool load_registers(const std::string& path, Options& opts, std::string& error);

// Applies "REG=VALUE", each a decimal or 0x hexadecimal number, REG 0..160 and VALUE 0..65535.
// On failure returns false, leaves opts untouched and sets error to one line.
bool apply_set(const std::string& text, Options& opts, std::string& error);

// The normal reply to one complete MBAP request frame (no faults applied), with the request's
// transaction id, protocol id and unit id echoed. Checked in the order a standard Modbus server
// checks them, the first that fails gives the exception:
//   1. a function other than 3: exception 01 (illegal function);
//   2. a PDU other than the 5 bytes of a read request, or a quantity of 0 or above 161:
//      exception 03 (illegal data value);
//   3. registers beyond 160 (start + quantity above 161): exception 02 (illegal data address);
//   otherwise the registers, high byte first, after a byte count byte holding the low 8 bits of
//   2 * quantity (322 does not fit in it).
// The limit is the unit's own 161, not the 125 of a standard server: the unit is polled for all
// its registers in one read.
// A frame too short to hold a function code gets no reply (an empty vector).
std::vector<uint8_t> answer(const Options& opts, const uint8_t* request, std::size_t len);

// A Modbus TCP server on a loopback (or given numeric) address; port 0 picks a free port. One
// thread serves every connection, and several requests per connection in turn. A connection is
// closed when its MBAP length field cannot be a request, when it waits past the idle timeout,
// and as soon as the client closes its end (also while a reply is being delayed: what was still
// to be sent to it is dropped). See Options for the connection limit.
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
  // Connections open now.
  std::size_t connections() const;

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
