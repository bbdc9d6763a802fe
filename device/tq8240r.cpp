#include "tq8240r.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace {

using Record = TQ8240R_Data_t;

// Writes register values into the record by the field encodings. Offsets are record offsets.
class RecordWriter {
 public:
  RecordWriter(Record& record, const uint16_t* regs, const uint8_t* reply)
      : out_(reinterpret_cast<unsigned char*>(&record)), regs_(regs), reply_(reply) {}

  // The low 8 bits of register `reg`.
  void low(std::size_t offset, std::size_t reg) const {
    out_[offset] = static_cast<unsigned char>(regs_[reg] & 0xFF);
  }
  // Register `reg`, little-endian.
  void u16(std::size_t offset, std::size_t reg) const {
    modbus::put_le16(out_ + offset, regs_[reg]);
  }
  // Registers `reg` and `reg` + 1 as one 32-bit value, `reg` in the high half, little-endian.
  void pair(std::size_t offset, std::size_t reg) const { do_memcpy(&regs_[reg], out_ + offset); }
  // The reply bytes of registers `reg` onwards, `width` bytes, exactly as received.
  void wire(std::size_t offset, std::size_t reg, std::size_t width) const {
    std::memcpy(out_ + offset, reply_ + modbus::reply_register_offset(reg), width);
  }

 private:
  unsigned char* out_;
  const uint16_t* regs_;
  const uint8_t* reply_;
};

// Writes field `I` of the field table, its position, registers and encoding all constants, so
// the expansion over the table is one store per field with nothing looked up at run time. The
// device id and the time are not made from registers: the framework and stamp() write them.
// Forced inline, so that the compiler sees the same body as for stores written out one by one.
template <std::size_t I>
__attribute__((always_inline)) inline void write_field(const RecordWriter& w) {
  constexpr tq8240r::Encoding encoding = tq8240r::kFields[I].encoding;
  constexpr std::size_t offset = tq8240r::kFields[I].offset;
  constexpr std::size_t reg = tq8240r::kFields[I].first_register;
  if constexpr (encoding == tq8240r::Encoding::low) {
    w.low(offset, reg);
  } else if constexpr (encoding == tq8240r::Encoding::u16) {
    w.u16(offset, reg);
  } else if constexpr (encoding == tq8240r::Encoding::pair) {
    w.pair(offset, reg);
  } else if constexpr (encoding == tq8240r::Encoding::wire) {
    w.wire(offset, reg, tq8240r::kFields[I].width);
  } else {
    static_assert(encoding == tq8240r::Encoding::u32 || encoding == tq8240r::Encoding::time,
                  "every encoding made from registers is written");
  }
}

template <std::size_t... I>
__attribute__((always_inline)) inline void write_fields(const RecordWriter& w,
                                                        std::index_sequence<I...>) {
  (write_field<I>(w), ...);
}

// The alarm table's own copy, with internal linkage: reached without a GOT entry.
constexpr auto kAlarms = tq8240r::kAlarms;
constexpr const char* kAlarmCode = "02401";
// An alarm field reports an active alarm only when it is exactly this value.
constexpr unsigned char kAlarmActive = 1;

}  // namespace

void do_memcpy(const void* src, void* dst) {
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  d[0] = s[2];
  d[1] = s[3];
  d[2] = s[0];
  d[3] = s[1];
}

TQ8240R::TQ8240R() : regs_{} {
  device_type_ = "tq8240r";
  baud_rate_ = kBaudRate;
}

TQ8240R::~TQ8240R() {}

int TQ8240R::RefreshStatus() {
  ZNESPDevice::RefreshStatus();
  cur_tab_ = TAB_HOLDING;
  modbus_read_registers(0, kRegisterCount);
  return 1;
}

int TQ8240R::modbus_read_registers(int start, int count) {
  // The reply is unpacked into regs_, so a longer read could never be taken.
  if (count > kRegisterCount) {
    return 0;
  }
  expect_len_ = static_cast<uint16_t>(2 * count + static_cast<int>(modbus::kRegisterDataOffset));
  return read_registers(modbus::kFc03ReadHoldingRegisters, start, count);
}

int TQ8240R::read_registers(int function, int start, int count) {
  unsigned char frame[modbus::kReadRequestSize] = {};
  const int built = build_request_basis(function, start, count, frame);
  modbus::put_be16(frame + modbus::kLengthOffset,
                   static_cast<uint16_t>(built - static_cast<int>(modbus::kLengthFieldEnd)));
  return SendData(frame, static_cast<unsigned int>(built));
}

int TQ8240R::build_request_basis(int function, int start, int count, unsigned char* out) {
  trans_id_ = static_cast<uint16_t>(trans_id_ + 1);  // 0xFFFF wraps to 0
  modbus::put_be16(out + modbus::kTransactionIdOffset, trans_id_);
  modbus::put_be16(out + modbus::kProtocolIdOffset, 0);
  out[modbus::kUnitIdOffset] = addr_;
  out[modbus::kFunctionOffset] = static_cast<unsigned char>(function & 0xFF);
  modbus::put_be16(out + modbus::kStartAddressOffset, static_cast<uint16_t>(start & 0xFFFF));
  modbus::put_be16(out + modbus::kQuantityOffset, static_cast<uint16_t>(count & 0xFFFF));
  return static_cast<int>(modbus::kReadRequestSize);
}

int TQ8240R::process(unsigned char* data, unsigned int len) {
  // Tested without forming recv_len_ + len, which wraps for a huge chunk. A total of exactly
  // the buffer size is accepted.
  if (recv_len_ > kRecvBufferSize || len > kRecvBufferSize - recv_len_) {
    Reset();
    return 0;
  }
  if (len != 0) {
    std::memcpy(recv_buf_ + recv_len_, data, len);
    recv_len_ += len;
  }
  if (recv_len_ < expect_len_) {
    return 1;
  }

  const int count =
      (static_cast<int>(expect_len_) - static_cast<int>(modbus::kRegisterDataOffset)) / 2;
  // Never more than the register image holds, whatever expect_len_ says; process_payload()
  // still sees the real count and refuses anything but the poll's.
  const int extracted = std::min(count, kRegisterCount);
  for (int i = 0; i < extracted; ++i) {
    regs_[i] =
        modbus::get_be16(recv_buf_ + modbus::reply_register_offset(static_cast<std::size_t>(i)));
  }
  return process_payload(TAB_HOLDING, static_cast<unsigned int>(count));
}

int TQ8240R::process_payload(tab_type table, unsigned int count) {
  if (cur_tab_ != TAB_HOLDING || table != TAB_HOLDING ||
      count != static_cast<unsigned int>(kRegisterCount)) {
    return 1;
  }

  const RecordWriter w(data_, regs_, recv_buf_);
  write_fields(w, std::make_index_sequence<tq8240r::kFields.size()>());

  stamp(boost::posix_time::second_clock::local_time());
  RoundDone();
  return 0;
}

void TQ8240R::RunCheckThreshold() {
  const unsigned char* record = bytes();
  for (const tq8240r::Alarm& check : kAlarms) {
    const bool active = record[check.offset] == kAlarmActive;
    const unsigned short seq = check_seq_;
    check_seq_ = static_cast<uint16_t>(check_seq_ + 1);
    CheckThresholdBool(1, check.signal, kAlarmCode, check.name, check.name, active, seq);
  }
}
