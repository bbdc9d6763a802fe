#include "tq8240r.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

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

// The six alarm states the unit reports, in the order they are checked.
struct AlarmCheck {
  const char* signal;
  const char* name;
  std::size_t offset;
};

constexpr AlarmCheck kAlarmChecks[] = {
    {"TQ8240R_4", "烟感告警", offsetof(Record, smoke_alarm)},
    {"TQ8240R_8", "水浸告警", offsetof(Record, water_alarm)},
    {"TQ8240R_9", "温度过高告警", offsetof(Record, over_temp_alarm)},
    {"TQ8240R_10", "温度过低告警", offsetof(Record, under_temp_alarm)},
    {"TQ8240R_11", "湿度过高告警", offsetof(Record, over_humidity_alarm)},
    {"TQ8240R_26", "烟感2告警", offsetof(Record, smoke2_alarm)},
};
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
  w.low(offsetof(Record, reg0), 0);
  w.low(offsetof(Record, reg1), 1);
  w.low(offsetof(Record, reg2), 2);
  w.pair(offsetof(Record, reg3_4), 3);
  w.pair(offsetof(Record, reg5_6), 5);
  w.pair(offsetof(Record, reg7_8), 7);
  w.low(offsetof(Record, reg9), 9);

  // Two blocks of one layout, 29 registers apart.
  w.wire(offsetof(Record, raw13_16), 13, sizeof data_.raw13_16);
  w.wire(offsetof(Record, raw17_20), 17, sizeof data_.raw17_20);
  w.low(offsetof(Record, reg21), 21);
  w.u16(offsetof(Record, reg22), 22);
  w.wire(offsetof(Record, raw23_24), 23, sizeof data_.raw23_24);
  w.u16(offsetof(Record, reg25), 25);
  w.u16(offsetof(Record, reg26), 26);
  w.u16(offsetof(Record, reg27), 27);
  w.u16(offsetof(Record, reg28), 28);

  w.wire(offsetof(Record, raw42_45), 42, sizeof data_.raw42_45);
  w.wire(offsetof(Record, raw46_49), 46, sizeof data_.raw46_49);
  w.low(offsetof(Record, reg50), 50);
  w.u16(offsetof(Record, reg51), 51);
  w.wire(offsetof(Record, raw52_53), 52, sizeof data_.raw52_53);
  w.u16(offsetof(Record, reg54), 54);
  w.u16(offsetof(Record, reg55), 55);
  w.u16(offsetof(Record, reg56), 56);
  w.u16(offsetof(Record, reg57), 57);

  w.low(offsetof(Record, smoke_alarm), 71);
  w.low(offsetof(Record, reg72), 72);
  w.low(offsetof(Record, reg73), 73);
  w.low(offsetof(Record, reg74), 74);
  w.low(offsetof(Record, water_alarm), 75);
  w.pair(offsetof(Record, reg76_77), 76);
  w.pair(offsetof(Record, reg78_79), 78);
  w.low(offsetof(Record, over_temp_alarm), 80);
  w.low(offsetof(Record, under_temp_alarm), 81);
  w.low(offsetof(Record, over_humidity_alarm), 82);
  w.pair(offsetof(Record, reg83_84), 83);
  w.pair(offsetof(Record, reg85_86), 85);
  w.pair(offsetof(Record, reg87_88), 87);
  w.low(offsetof(Record, reg89), 89);
  w.low(offsetof(Record, reg90), 90);
  w.low(offsetof(Record, reg91), 91);
  w.low(offsetof(Record, reg92), 92);
  w.pair(offsetof(Record, reg93_94), 93);
  w.pair(offsetof(Record, reg95_96), 95);
  w.pair(offsetof(Record, reg99_100), 99);

  // Six pairs from register 103.
  w.pair(offsetof(Record, reg103_104), 103);
  w.pair(offsetof(Record, reg105_106), 105);
  w.pair(offsetof(Record, reg107_108), 107);
  w.pair(offsetof(Record, reg109_110), 109);
  w.pair(offsetof(Record, reg111_112), 111);
  w.pair(offsetof(Record, reg113_114), 113);

  // Fifteen low bytes from register 115.
  w.low(offsetof(Record, reg115), 115);
  w.low(offsetof(Record, reg116), 116);
  w.low(offsetof(Record, reg117), 117);
  w.low(offsetof(Record, reg118), 118);
  w.low(offsetof(Record, reg119), 119);
  w.low(offsetof(Record, reg120), 120);
  w.low(offsetof(Record, reg121), 121);
  w.low(offsetof(Record, reg122), 122);
  w.low(offsetof(Record, reg123), 123);
  w.low(offsetof(Record, reg124), 124);
  w.low(offsetof(Record, reg125), 125);
  w.low(offsetof(Record, reg126), 126);
  w.low(offsetof(Record, reg127), 127);
  w.low(offsetof(Record, reg128), 128);
  w.low(offsetof(Record, reg129), 129);

  // Ten pairs from register 130.
  w.pair(offsetof(Record, reg130_131), 130);
  w.pair(offsetof(Record, reg132_133), 132);
  w.pair(offsetof(Record, reg134_135), 134);
  w.pair(offsetof(Record, reg136_137), 136);
  w.pair(offsetof(Record, reg138_139), 138);
  w.pair(offsetof(Record, reg140_141), 140);
  w.pair(offsetof(Record, reg142_143), 142);
  w.pair(offsetof(Record, reg144_145), 144);
  w.pair(offsetof(Record, reg146_147), 146);
  w.pair(offsetof(Record, reg148_149), 148);

  w.low(offsetof(Record, reg152), 152);
  w.low(offsetof(Record, reg153), 153);
  w.low(offsetof(Record, reg154), 154);
  w.low(offsetof(Record, reg155), 155);
  w.pair(offsetof(Record, reg156_157), 156);
  w.pair(offsetof(Record, reg158_159), 158);
  w.low(offsetof(Record, smoke2_alarm), 160);

  stamp(boost::posix_time::second_clock::local_time());
  RoundDone();
  return 0;
}

void TQ8240R::RunCheckThreshold() {
  const unsigned char* record = bytes();
  for (const AlarmCheck& check : kAlarmChecks) {
    const bool active = record[check.offset] == kAlarmActive;
    const unsigned short seq = check_seq_;
    check_seq_ = static_cast<uint16_t>(check_seq_ + 1);
    CheckThresholdBool(1, check.signal, kAlarmCode, check.name, check.name, active, seq);
  }
}
