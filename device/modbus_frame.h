// Modbus TCP framing as this driver speaks it: the MBAP header, function 3, byte order helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace modbus {

// MBAP header: transaction id, protocol id, length, unit id.
constexpr std::size_t kTransactionIdOffset = 0;
constexpr std::size_t kProtocolIdOffset = 2;
constexpr std::size_t kLengthOffset = 4;
// The MBAP length field counts the bytes that follow it.
constexpr std::size_t kLengthFieldEnd = 6;
constexpr std::size_t kUnitIdOffset = 6;
constexpr std::size_t kMbapHeaderSize = 7;

// PDU, right after the header.
constexpr std::size_t kFunctionOffset = 7;
// Read request: starting address and quantity of registers.
constexpr std::size_t kStartAddressOffset = 8;
constexpr std::size_t kQuantityOffset = 10;
constexpr std::size_t kReadRequestSize = 12;
// Read reply: byte count, then the registers, two bytes each, high byte first.
constexpr std::size_t kByteCountOffset = 8;
constexpr std::size_t kRegisterDataOffset = 9;
// Exception reply: the function code with this bit set, then one exception code byte.
constexpr uint8_t kExceptionBit = 0x80;
constexpr std::size_t kExceptionCodeOffset = 8;
constexpr std::size_t kExceptionReplySize = 9;

constexpr uint8_t kFc03ReadHoldingRegisters = 3;

// Length of a read reply carrying `count` registers.
constexpr std::size_t read_reply_size(std::size_t count) {
  return kRegisterDataOffset + 2 * count;
}
// Position of register `index` of a read reply.
constexpr std::size_t reply_register_offset(std::size_t index) {
  return kRegisterDataOffset + 2 * index;
}

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xFF);
}

inline uint16_t get_be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline uint16_t get_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace modbus
