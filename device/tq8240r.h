// The TQ8240R environmental monitoring unit: one Modbus read of 161 holding registers per poll,
// decoded into a TQ8240R_Data_t record published under data id 5101.
#pragma once

#include <cstdint>

#include "modbus_frame.h"
#include "tq8240r_data.h"
#include "tq8240r_fields.h"
#include "uni_data_device.h"
#include "zne_device.h"

constexpr int kTQ8240RDataId = tq8240r::kDataId;

class TQ8240R : public UniDataDevice<TQ8240R_Data_t, ZNESPDevice, kTQ8240RDataId> {
 public:
  // Register tables of the unit. The one table read is the holding registers 0 to 160.
  enum tab_type { TAB_HOLDING = 1 };

  static constexpr int kRegisterCount = static_cast<int>(tq8240r::kRegisterCount);
  static constexpr uint16_t kPollReplySize =
      static_cast<uint16_t>(modbus::read_reply_size(kRegisterCount));
  static constexpr int kBaudRate = 9600;

  TQ8240R();
  ~TQ8240R() override;

  // Starts a poll: one read of all 161 registers. Always 1.
  int RefreshStatus() override;
  // Gathers one chunk of the reply; decodes and ends the round once the reply is complete.
  // 1 while the reply is incomplete, 0 when a chunk would overflow the receive buffer (it is
  // dropped after Reset()), otherwise the result of process_payload().
  int process(unsigned char* data, unsigned int len) override;
  // The unit's six alarm states, reported to the host's boolean checks.
  void RunCheckThreshold() override;

  // Sends a function-3 read of `count` registers from `start` and records the reply length it
  // must bring. A read of more registers than the register image holds is refused: nothing is
  // sent or changed and the result is 0. Otherwise the result of SendData().
  int modbus_read_registers(int start, int count);
  // Builds the 12-byte request and sends it; the result of SendData().
  int read_registers(int function, int start, int count);
  // Advances the transaction id and writes every byte of the request into `out` (at least 12
  // bytes) except the length field. Returns the request length.
  int build_request_basis(int function, int start, int count, unsigned char* out);
  // Decodes a complete reply of table `table` with `count` registers into the record, stamps it
  // and ends the round. 0 when done, 1 when the table or count is not the poll's.
  int process_payload(tab_type table, unsigned int count);

  // Register image of the last complete reply, host order: entry N is holding register N.
  uint16_t regs_[kRegisterCount];
  uint16_t trans_id_ = 0;
  // Length of the reply the pending request must bring. Before the first poll none is pending,
  // and it holds a length the receive buffer never reaches: bytes that arrive before the first
  // RefreshStatus() are gathered and bounded by the overflow guard, but never extracted or
  // decoded, whatever table the framework left in cur_tab_.
  static constexpr uint16_t kNoReplyPending = 0xFFFF;
  static_assert(kNoReplyPending > kRecvBufferSize, "no reply can complete before the first poll");
  uint16_t expect_len_ = kNoReplyPending;
};

// Copies 4 bytes from `src` to `dst` with their two 16-bit halves exchanged. No alignment is
// assumed at either end.
void do_memcpy(const void* src, void* dst);
