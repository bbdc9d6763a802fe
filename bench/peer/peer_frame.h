// What the peer server and poller share: the register table they agree on, the Modbus TCP frame
// offsets the server's own reply path uses, and strict parsing of the numeric options.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

// A poller's arguments, --port P --rounds N, both required: 0 once both are read; otherwise one
// line on standard error with the usage of `program`, and 2, the status to exit with.
inline int read_poll_arguments(int argc, char** argv, const char* program, unsigned long long& port,
                               unsigned long long& rounds) {
  const auto usage_error = [program](const std::string& message) {
    std::fprintf(stderr, "%s: %s\nusage: %s --port P --rounds N\n", program, message.c_str(),
                 program);
    return 2;
  };
  port = 0;
  rounds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--port") {
      if (!parse_number(value, 1, 65535, port)) {
        return usage_error("--port takes a number from 1 to 65535");
      }
      ++i;
    } else if (arg == "--rounds") {
      if (!parse_number(value, 1, ~0ull, rounds)) {
        return usage_error("--rounds takes a positive number");
      }
      ++i;
    } else {
      return usage_error("unknown argument '" + arg + "'");
    }
  }
  if (port == 0 || rounds == 0) {
    return usage_error("--port and --rounds are required");
  }
  return 0;
}

}  // namespace peer
