#include "loop/rtu_check.h"

#include <algorithm>
#include <cstring>

namespace znehost {

uint16_t modbus_crc16(const uint8_t* data, std::size_t len) {
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < len; ++i) {
    crc = static_cast<uint16_t>(crc ^ data[i]);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<uint16_t>(crc >> 1);
    }
  }
  return crc;
}

bool looks_like_rtu(const uint8_t* data, std::size_t len, uint8_t unit) {
  // Unit id, function code, at least one byte of data or exception code, two of CRC.
  if (len < 5 || data[0] != unit) {
    return false;
  }
  const uint16_t crc = modbus_crc16(data, len - 2);
  return data[len - 2] == (crc & 0xFF) && data[len - 1] == (crc >> 8);
}

void RoundBytes::add(const uint8_t* data, std::size_t n) {
  const std::size_t taken = std::min(n, kCapacity - len);
  std::memcpy(bytes + len, data, taken);
  len += taken;
}

}  // namespace znehost
