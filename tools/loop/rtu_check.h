// Telling a Modbus RTU frame from this unit's own framing on a serial line.
//
// The unit carries the same MBAP-framed requests and replies on its serial line as over TCP. A
// unit or converter set to Modbus RTU answers (when it answers at all) with a frame of its own:
// unit id, function code, data, and a CRC-16 over them. Such bytes never pass the reply screen,
// so the host keeps what came back in a round that gave no record and looks at it: a frame
// addressed from the unit asked, whose CRC matches, is RTU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace znehost {

// The Modbus RTU CRC-16 (polynomial 0xA001 reflected, initial value 0xFFFF) of `len` bytes.
uint16_t modbus_crc16(const uint8_t* data, std::size_t len);

// Whether `data` is one whole RTU frame from unit `unit`: at least unit id, function and CRC,
// the unit id the one asked, and the CRC (low byte first) matching the bytes before it.
bool looks_like_rtu(const uint8_t* data, std::size_t len, uint8_t unit);

// The bytes that came back in a round, kept for looks_like_rtu(): the first kCapacity of them.
struct RoundBytes {
  static constexpr std::size_t kCapacity = 400;  // more than this unit's largest RTU reply
  uint8_t bytes[kCapacity] = {};
  std::size_t len = 0;

  void add(const uint8_t* data, std::size_t n);
};

}  // namespace znehost
