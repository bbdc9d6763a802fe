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
    case ReplyScreen::Fault::stale_reply:
      return "stale_reply";
  }
  return "";
}

}  // namespace

ReplyScreen::Texts& ReplyScreen::texts() {
  if (!texts_) {
    texts_ = std::make_unique<Texts>();
  }
  return *texts_;
}

const std::string& ReplyScreen::no_text() {
  static const std::string none;
  return none;
}

void ReplyScreen::reset() {
  request_ = Request::none;
  state_ = State::holding;
  if (texts_) {
    texts_->reason.clear();
  }
  fault_ = Fault::none;
  code_ = "";
  exception_ = 0;
  held_ = 0;
  received_ = 0;
  answered_ = false;
  skip_ = 0;
  stale_ = 0;
  surplus_ = 0;
  passed_ = 0;
  behind_reply_ = false;
  surplus_mode_ = false;
  behind_held_ = 0;
}

void ReplyScreen::remember_read() {
  if (!armed_read_) {
    return;
  }
  if (earlier_count_ == kEarlierRequests) {
    std::memmove(earlier_, earlier_ + 1, sizeof earlier_ - sizeof earlier_[0]);
    --earlier_count_;
  }
  earlier_[earlier_count_++] = {transaction_id_, unit_id_, function_};
  armed_read_ = false;
}

void ReplyScreen::arm(const uint8_t* request, std::size_t len) {
  // The read armed before becomes an earlier request, whose late replies are stale (unless its
  // whole reply made it one already). reset() leaves its fields, and the flag, as they are. It
  // is remembered once: a request that is no read, armed after it, leaves its fields in place
  // but must not push it in again, which would crowd an older read out of the ones remembered.
  remember_read();
  reset();
  if (request == nullptr || len < modbus::kReadRequestSize) {
    request_ = Request::not_a_read;
    request_len_ = len;
    return;
  }
  request_ = Request::read;
  armed_read_ = true;
  transaction_id_ = modbus::get_be16(request + modbus::kTransactionIdOffset);
  unit_id_ = request[modbus::kUnitIdOffset];
  function_ = request[modbus::kFunctionOffset];
  // The byte count byte holds the low 8 bits of the register bytes that follow.
  const unsigned quantity = modbus::get_be16(request + modbus::kQuantityOffset);
  byte_count_ = static_cast<uint8_t>((2 * quantity) & 0xFF);
  reply_size_ = static_cast<uint32_t>(kHeaderSize + 2 * quantity);
}

ReplyScreen::State ReplyScreen::take(const uint8_t* data, std::size_t len,
                                     std::vector<Piece>& pieces) {
  pieces.clear();
  stale_ = 0;
  surplus_ = 0;
  for (;;) {
    const std::size_t skipped = std::min(skip_, len);
    skip_ -= skipped;
    data += skipped;
    len -= skipped;
    if (len == 0) {
      return state_;
    }
    const std::size_t consumed = take_one(data, len, pieces);
    if (consumed == len) {
      return state_;
    }
    // A stale reply's header, or the reply, ended in this chunk: what follows it is screened
    // afresh.
    data += consumed;
    len -= consumed;
  }
}

std::size_t ReplyScreen::take_one(const uint8_t* data, std::size_t len,
                                  std::vector<Piece>& pieces) {
  received_ += len;
  switch (state_) {
    case State::passing:
      return behind_reply_ ? take_behind(data, len) : pass(data, len, pieces);
    case State::rejected:
      // More came after the reply: it was not a whole exception reply after all.
      answered_ = false;
      return len;
    case State::holding:
      break;
  }
  if (request_ == Request::none) {
    reject(Fault::unarmed, "nothing was requested this round");
    return len;
  }
  if (request_ == Request::not_a_read) {
    reject(Fault::unarmed,
           "the request (" + std::to_string(request_len_) +
               " bytes) is not an MBAP-framed Modbus read, so no reply can be checked "
               "against it");
    return len;
  }
  const std::size_t earlier = held_;
  const std::size_t copied = std::min(kHeaderSize - held_, len);
  std::memcpy(header_ + held_, data, copied);
  held_ += copied;
  if (held_ < kHeaderSize) {
    return len;
  }
  if (is_stale(header_)) {
    // Dropped whole: the screen starts again on the bytes after its header.
    held_ = 0;
    received_ = 0;
    return copied;
  }
  check_header();
  if (state_ == State::rejected) {
    return len;
  }
  state_ = State::passing;
  if (earlier > 0) {
    pieces.push_back({header_, earlier});
  }
  passed_ = static_cast<uint32_t>(earlier);
  return pass(data, len, pieces);
}

std::size_t ReplyScreen::pass(const uint8_t* data, std::size_t len, std::vector<Piece>& pieces) {
  const std::size_t n = std::min<std::size_t>(len, reply_size_ - passed_);
  if (n > 0) {
    pieces.push_back({data, n});
  }
  passed_ += static_cast<uint32_t>(n);
  if (passed_ == reply_size_) {
    // Whole: the request is answered, and a copy of its reply behind it is stale.
    behind_reply_ = true;
    remember_read();
  }
  return n;
}

std::size_t ReplyScreen::take_behind(const uint8_t* data, std::size_t len) {
  if (surplus_mode_) {
    surplus_ += len;
    return len;
  }
  // A header of its own: the reply's may still be one of the pieces of this take().
  const std::size_t copied = std::min(kHeaderSize - behind_held_, len);
  std::memcpy(behind_ + behind_held_, data, copied);
  behind_held_ += copied;
  if (behind_held_ < kHeaderSize) {
    return len;
  }
  if (is_stale(behind_)) {
    behind_held_ = 0;
    return copied;
  }
  // No copy of a reply: nothing more behind the reply is taken.
  surplus_mode_ = true;
  surplus_ += behind_held_ + (len - copied);
  behind_held_ = 0;
  return len;
}

std::string ReplyScreen::stale_reason(std::size_t i) const {
  if (stale_ == 0) {
    return {};
  }
  const StaleReply& r = stale_kept_[std::min({i, stale_ - 1, kStaleKept - 1})];
  char text[96];
  std::snprintf(text, sizeof text, "a late copy of the reply to request 0x%04x (%u bytes)",
                static_cast<unsigned>(r.transaction_id), static_cast<unsigned>(r.size));
  return text;
}

bool ReplyScreen::is_stale(const uint8_t* header) {
  const uint16_t tid = modbus::get_be16(header + modbus::kTransactionIdOffset);
  // Ahead of the reply, the request now asked is its transaction id at its unit (on a shared
  // line another unit's late reply may carry the same transaction id); behind the whole reply,
  // the request is among the earlier ones.
  if ((tid == transaction_id_ && header[modbus::kUnitIdOffset] == unit_id_ && !behind_reply_) ||
      modbus::get_be16(header + modbus::kProtocolIdOffset) != 0) {
    return false;
  }
  const uint8_t function = header[modbus::kFunctionOffset];
  const Earlier* match = nullptr;
  for (std::size_t i = earlier_count_; i-- > 0;) {
    const Earlier& e = earlier_[i];
    if (e.transaction_id == tid && e.unit_id == header[modbus::kUnitIdOffset] &&
        (function == e.function || function == (e.function | modbus::kExceptionBit))) {
      match = &e;
      break;
    }
  }
  // The MBAP length counts the unit id and the PDU: a whole reply is at least the header, at
  // most kMaxFrame.
  const std::size_t size =
      modbus::kLengthFieldEnd + modbus::get_be16(header + modbus::kLengthOffset);
  if (match == nullptr || size < kHeaderSize || size > kMaxFrame) {
    return false;
  }
  skip_ = size - kHeaderSize;
  if (stale_ < kStaleKept) {
    stale_kept_[stale_] = {tid, static_cast<uint16_t>(size)};
  }
  ++stale_;
  return true;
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
  texts().reason = std::move(reason);
  answered_ = false;
}

}  // namespace znehost
