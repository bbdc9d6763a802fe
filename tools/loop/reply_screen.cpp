#include "loop/reply_screen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace znehost {

namespace {

// "NAME 0xVALUE, expected 0xWANTED", with as many hex digits as the field has.
std::string mismatch(const char* name, unsigned value, unsigned wanted, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%s 0x%0*x, expected 0x%0*x", name, digits, value, digits,
                wanted);
  return text;
}

}  // namespace

const char* ReplyScreen::exception_name(uint8_t code) {
  switch (code) {
    case 0x01:
      return "illegal function";
    case 0x02:
      return "illegal data address";
    case 0x03:
      return "illegal data value";
    case 0x04:
      return "server device failure";
    case 0x06:
      return "server device busy";
    case 0x0A:
      return "gateway path unavailable";
    case 0x0B:
      return "gateway target device failed to respond";
    default:
      return "";
  }
}

namespace {

// The machine-readable names of the exception codes: their meaning, underscored.
const char* exception_code_name(uint8_t code) {
  switch (code) {
    case 0x01:
      return "illegal_function";
    case 0x02:
      return "illegal_data_address";
    case 0x03:
      return "illegal_data_value";
    case 0x04:
      return "server_device_failure";
    case 0x06:
      return "server_device_busy";
    case 0x0A:
      return "gateway_path_unavailable";
    case 0x0B:
      return "gateway_target_failed";
    default:
      return nullptr;
  }
}

const char* fault_code(ReplyScreen::Fault fault) {
  switch (fault) {
    case ReplyScreen::Fault::none:
      return "";
    case ReplyScreen::Fault::unarmed:
      return "no_request";
    case ReplyScreen::Fault::transaction_id:
      return "transaction_id";
    case ReplyScreen::Fault::protocol_id:
      return "protocol_id";
    case ReplyScreen::Fault::unit_id:
      return "unit_id";
    case ReplyScreen::Fault::exception:
      return "exception";
    case ReplyScreen::Fault::function:
      return "function";
    case ReplyScreen::Fault::byte_count:
      return "byte_count";
  }
  return "";
}

}  // namespace

void ReplyScreen::reset() {
  request_ = Request::none;
  state_ = State::holding;
  reason_.clear();
  fault_ = Fault::none;
  code_ = "";
  exception_ = 0;
  held_ = 0;
  received_ = 0;
  answered_ = false;
}

void ReplyScreen::arm(const uint8_t* request, std::size_t len) {
  reset();
  if (request == nullptr || len < modbus::kReadRequestSize) {
    request_ = Request::not_a_read;
    request_len_ = len;
    return;
  }
  request_ = Request::read;
  transaction_id_ = modbus::get_be16(request + modbus::kTransactionIdOffset);
  unit_id_ = request[modbus::kUnitIdOffset];
  function_ = request[modbus::kFunctionOffset];
  // The byte count byte holds the low 8 bits of the register bytes that follow.
  const unsigned quantity = modbus::get_be16(request + modbus::kQuantityOffset);
  byte_count_ = static_cast<uint8_t>((2 * quantity) & 0xFF);
}

ReplyScreen::State ReplyScreen::take(const uint8_t* data, std::size_t len,
                                     std::vector<Piece>& pieces) {
  pieces.clear();
  if (len == 0) {
    return state_;
  }
  received_ += len;
  switch (state_) {
    case State::passing:
      pieces.push_back({data, len});
      return state_;
    case State::rejected:
      // More came after the reply: it was not a whole exception reply after all.
      answered_ = false;
      return state_;
    case State::holding:
      break;
  }
  if (request_ == Request::none) {
    reject(Fault::unarmed, "nothing was requested this round");
    return state_;
  }
  if (request_ == Request::not_a_read) {
    reject(Fault::unarmed, "the request (" + std::to_string(request_len_) +
                               " bytes) is not a Modbus TCP read, so no reply can be checked "
                               "against it");
    return state_;
  }
  const std::size_t earlier = held_;
  const std::size_t copied = std::min(kHeaderSize - held_, len);
  std::memcpy(header_ + held_, data, copied);
  held_ += copied;
  if (held_ < kHeaderSize) {
    return state_;
  }
  check_header();
  if (state_ == State::rejected) {
    return state_;
  }
  state_ = State::passing;
  if (earlier > 0) {
    pieces.push_back({header_, earlier});
  }
  pieces.push_back({data, len});
  return state_;
}

void ReplyScreen::check_header() {
  const unsigned tid = modbus::get_be16(header_ + modbus::kTransactionIdOffset);
  const unsigned protocol = modbus::get_be16(header_ + modbus::kProtocolIdOffset);
  const uint8_t unit = header_[modbus::kUnitIdOffset];
  const uint8_t function = header_[modbus::kFunctionOffset];
  const uint8_t count = header_[modbus::kByteCountOffset];
  if (tid != transaction_id_) {
    reject(Fault::transaction_id, mismatch("transaction id", tid, transaction_id_, 4));
  } else if (protocol != 0) {
    reject(Fault::protocol_id, mismatch("protocol id", protocol, 0, 4));
  } else if (unit != unit_id_) {
    reject(Fault::unit_id, mismatch("unit id", unit, unit_id_, 2));
  } else if (function == (function_ | modbus::kExceptionBit)) {
    // An exception reply: the byte after the function code is its exception code.
    const char* name = exception_name(count);
    char text[80];
    std::snprintf(text, sizeof text, *name != '\0' ? "exception 0x%02x (%s)" : "exception 0x%02x",
                  count, name);
    reject(Fault::exception, text);
    exception_ = count;
    if (const char* known = exception_code_name(count)) {
      code_ = known;
    } else {
      std::snprintf(exception_code_, sizeof exception_code_, "exception_0x%02x", count);
      code_ = exception_code_;
    }
    answered_ = received_ == modbus::kExceptionReplySize &&
                modbus::get_be16(header_ + modbus::kLengthOffset) ==
                    modbus::kExceptionReplySize - modbus::kLengthFieldEnd;
  } else if (function != function_) {
    reject(Fault::function, mismatch("function", function, function_, 2));
  } else if (count != byte_count_) {
    reject(Fault::byte_count, mismatch("byte count", count, byte_count_, 2));
  }
}

void ReplyScreen::reject(Fault fault, std::string reason) {
  state_ = State::rejected;
  fault_ = fault;
  code_ = fault_code(fault);
  reason_ = std::move(reason);
  answered_ = false;
}

}  // namespace znehost
