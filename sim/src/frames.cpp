// The unit's answers to request frames, and the small text parsers of the simulator's settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus_frame.h"
#include "parse_number.h"
#include "tqsim/simulator.h"

namespace tqsim {

namespace {

constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalDataAddress = 0x02;
constexpr uint8_t kIllegalDataValue = 0x03;

// The MBAP header of a reply: the request's transaction and protocol ids, the length of what
// follows the length field, the request's unit id.
void put_header(std::vector<uint8_t>& reply, const uint8_t* request, std::size_t pdu_size) {
  reply[modbus::kTransactionIdOffset] = request[modbus::kTransactionIdOffset];
  reply[modbus::kTransactionIdOffset + 1] = request[modbus::kTransactionIdOffset + 1];
  reply[modbus::kProtocolIdOffset] = request[modbus::kProtocolIdOffset];
  reply[modbus::kProtocolIdOffset + 1] = request[modbus::kProtocolIdOffset + 1];
  modbus::put_be16(reply.data() + modbus::kLengthOffset, static_cast<uint16_t>(1 + pdu_size));
  reply[modbus::kUnitIdOffset] = request[modbus::kUnitIdOffset];
}

std::vector<uint8_t> exception_reply(const uint8_t* request, uint8_t code) {
  std::vector<uint8_t> reply(modbus::kExceptionReplySize);
  put_header(reply, request, modbus::kExceptionReplySize - modbus::kMbapHeaderSize);
  reply[modbus::kFunctionOffset] =
      static_cast<uint8_t>(request[modbus::kFunctionOffset] | modbus::kExceptionBit);
  reply[modbus::kExceptionCodeOffset] = code;
  return reply;
}

}  // namespace

bool parse_fault(const std::string& name, Fault& out) {
  struct Name {
    const char* text;
    Fault fault;
  };
  static constexpr Name kNames[] = {
      {"none", Fault::none},     {"exception", Fault::exception}, {"short", Fault::short_reply},
      {"silent", Fault::silent}, {"garbage", Fault::garbage},     {"close", Fault::close},
      {"flood", Fault::flood},   {"twice", Fault::twice},
  };
  for (const Name& n : kNames) {
    if (name == n.text) {
      out = n.fault;
      return true;
    }
  }
  return false;
}

bool apply_set(const std::string& text, Options& opts, std::string& error) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) {
    error = "bad register setting '" + text + "': expected REG=VALUE";
    return false;
  }
  unsigned long reg = 0;
  unsigned long value = 0;
  if (!detail::parse_number(text.substr(0, eq), reg)) {
    error = "bad register setting '" + text + "': register is not a decimal or 0x number";
    return false;
  }
  if (!detail::parse_number(text.substr(eq + 1), value)) {
    error = "bad register setting '" + text + "': value is not a decimal or 0x number";
    return false;
  }
  if (reg >= static_cast<unsigned long>(kRegisterCount)) {
    error = "bad register setting '" + text + "': register must be 0.." +
            std::to_string(kRegisterCount - 1);
    return false;
  }
  if (value > 0xFFFF) {
    error = "bad register setting '" + text + "': value must be 0..65535";
    return false;
  }
  opts.registers[reg] = static_cast<uint16_t>(value);
  return true;
}

std::vector<uint8_t> answer(const Options& opts, const uint8_t* request, std::size_t len) {
  if (request == nullptr || len <= modbus::kFunctionOffset) {
    return {};
  }
  if (request[modbus::kFunctionOffset] != modbus::kFc03ReadHoldingRegisters) {
    return exception_reply(request, kIllegalFunction);
  }
  if (len != modbus::kReadRequestSize) {
    return exception_reply(request, kIllegalDataValue);
  }
  const std::size_t start = modbus::get_be16(request + modbus::kStartAddressOffset);
  const std::size_t count = modbus::get_be16(request + modbus::kQuantityOffset);
  // A bad quantity is checked before the address range, as a standard server does: a read of 0
  // or of more registers than the unit answers at once is an illegal value whatever its start.
  const auto registers = static_cast<std::size_t>(kRegisterCount);
  if (count == 0 || count > registers) {
    return exception_reply(request, kIllegalDataValue);
  }
  if (start + count > registers) {
    return exception_reply(request, kIllegalDataAddress);
  }

  std::vector<uint8_t> reply(modbus::read_reply_size(count));
  put_header(reply, request, reply.size() - modbus::kMbapHeaderSize);
  reply[modbus::kFunctionOffset] = modbus::kFc03ReadHoldingRegisters;
  // The byte count byte cannot hold more than 255: a full read's 322 leaves its low 8 bits.
  reply[modbus::kByteCountOffset] = static_cast<uint8_t>((2 * count) & 0xFF);
  for (std::size_t i = 0; i < count; ++i) {
    modbus::put_be16(reply.data() + modbus::reply_register_offset(i), opts.registers[start + i]);
  }
  return reply;
}

}  // namespace tqsim
