// A TQ8240R wired to a recording controller, as the host would set it up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <json/value.h>

#include "modbus_frame.h"
#include "recording_controller.h"
#include "tq8240r.h"

namespace testing_support {

using Registers = std::array<uint16_t, TQ8240R::kRegisterCount>;

struct DeviceUnderTest {
  explicit DeviceUnderTest(uint32_t id = 7, uint8_t addr = 1) {
    dev->addr_ = addr;
    dev->Init(controller, id, Json::Value());
  }
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  std::shared_ptr<TQ8240R> dev = std::make_shared<TQ8240R>();

  const unsigned char* record() const {
    return reinterpret_cast<const unsigned char*>(&dev->data_);
  }
  std::vector<uint8_t> record_bytes() const { return {record(), record() + sizeof dev->data_}; }
};

// The unit's reply to the poll: MBAP header, function 3, byte count, registers big-endian.
inline std::vector<uint8_t> make_reply(const Registers& regs, uint16_t tid = 1, uint8_t unit = 1) {
  std::vector<uint8_t> reply(TQ8240R::kPollReplySize);
  modbus::put_be16(&reply[modbus::kTransactionIdOffset], tid);
  modbus::put_be16(&reply[modbus::kProtocolIdOffset], 0);
  modbus::put_be16(&reply[modbus::kLengthOffset],
                   static_cast<uint16_t>(reply.size() - modbus::kLengthFieldEnd));
  reply[modbus::kUnitIdOffset] = unit;
  reply[modbus::kFunctionOffset] = modbus::kFc03ReadHoldingRegisters;
  reply[modbus::kByteCountOffset] = static_cast<uint8_t>((2 * regs.size()) & 0xFF);
  for (std::size_t i = 0; i < regs.size(); ++i) {
    modbus::put_be16(&reply[modbus::reply_register_offset(i)], regs[i]);
  }
  return reply;
}

// Registers whose every byte differs, so a misplaced byte shows.
inline Registers distinct_registers() {
  Registers regs{};
  for (std::size_t i = 0; i < regs.size(); ++i) {
    regs[i] = static_cast<uint16_t>(((2 * i + 1) << 8) | (2 * i + 2));
  }
  return regs;
}

}  // namespace testing_support
