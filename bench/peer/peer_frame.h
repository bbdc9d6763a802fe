// What the peer server and poller share: the register table they agree on, the Modbus TCP frame
// offsets the server's own reply path uses, and strict parsing of the numeric options.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace peer {

// One table of 161 holding registers, 0 to 160: what the unit answers in a single read.
constexpr int kRegisterCount = 161;

// Register i holds (i + 1) * 40503 modulo 2^16. 40503 is odd, so the map is one-to-one on 16-bit
// values: every register differs from every other and none is zero (i + 1 never is), and the
// two bytes of a register differ from register to register, so a byte read from the wrong place
// shows.
constexpr uint16_t register_value(int index) {
  return static_cast<uint16_t>((static_cast<uint32_t>(index) + 1u) * 40503u);
}

// Modbus TCP (MBAP) framing.
constexpr std::size_t kMbapTransactionId = 0;  // u16, echoed in the reply
constexpr std::size_t kMbapProtocolId = 2;     // u16, 0 for Modbus
constexpr std::size_t kMbapLength = 4;         // u16, bytes that follow: unit id onwards
constexpr std::size_t kMbapUnitId = 6;         // u8, echoed in the reply
constexpr std::size_t kMbapHeaderSize = 7;
constexpr std::size_t kFunction = 7;  // u8, the first byte of the PDU
// A read request: start address and quantity after the function code.
constexpr std::size_t kRequestStart = 8;
constexpr std::size_t kRequestQuantity = 10;
constexpr std::size_t kReadRequestSize = 12;
// A read reply: byte count, then the registers, high byte first.
constexpr std::size_t kReplyByteCount = 8;
constexpr std::size_t kReplyFirstRegister = 9;
constexpr std::size_t kMaxReadReplySize = kReplyFirstRegister + 2 * kRegisterCount;  // 331

constexpr uint8_t kFcReadHoldingRegisters = 0x03;

inline uint16_t get_be16(const uint8_t* p) {
  return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

inline void put_be16(uint8_t* p, unsigned value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// A whole decimal number from `min` to `max`, or false.
inline bool parse_number(const char* text, unsigned long long min, unsigned long long max,
                         unsigned long long& out) {
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace peer
