// The host's check that what arrives on a port is the answer to the request it just sent, before
// the device sees any of it.
//
// The plug-in takes a reply by its length alone, so a unit answering garbage, or a gateway
// handing over another poller's reply, would be decoded and published. The screen holds the
// first bytes of each reply until its header is in: transaction id and unit id equal to the
// request's, protocol id 0, the request's function code, and a byte count equal to the low
// 8 bits of twice the quantity asked for (a full read's 322 does not fit the byte: 0x42). Only a
// reply whose header passes reaches the device, every byte in arrival order; the held header
// bytes are handed on together, the chunks after them as they came. A reply that fails is
// rejected with the first field at fault, and nothing more of it reaches the device.
//
// A reply to one of the last few requests (a unit or gateway that answered twice, or answered
// late) ahead of the reply is stale: its header is right for that earlier request and its MBAP
// length says where it ends. It is dropped whole, said once (stale()), and the screening goes on
// with the bytes after it, so that the reply to this request still passes.
//
// A passing reply reaches the device up to its own length (the header and the registers asked
// for), no further. What comes behind it in the round is screened the same way, the request
// just answered now being one of the earlier ones: a copy of the reply (a unit that answers
// twice in one send) is stale, dropped whole and said once; bytes that are no copy of a reply
// are counted (surplus()) and nothing more behind the reply is taken.
//
// A reply whose header is right and whose registers are garbage cannot be told from a good one
// here: it passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/reply_fault.h"
#include "modbus_frame.h"

namespace znehost {

class ReplyScreen {
 public:
  enum class State {
    holding,  // the header is not whole yet: its bytes are held here
    passing,  // the header passed: every byte goes on to the device
    rejected  // not the answer to the request: nothing goes on
  };

  // Which check a rejected reply failed.
  using Fault = ReplyFault;
  static constexpr std::size_t kFaultCount = kReplyFaultCount;
  // "transaction id", "exception", ...; "" for none.
  static const char* fault_name(Fault fault) { return reply_fault_name(fault); }
  // What a Modbus exception code means ("illegal data value" for 0x03); "" for a code without a
  // standard meaning.
  static const char* exception_name(uint8_t code);
  // The stable name of why the reply was rejected, for programs: the field at fault
  // ("transaction_id", "unit_id", ...), or for an exception reply its meaning
  // ("illegal_data_value", ...) or "exception_0xNN".
  const char* code() const { return code_; }
  // The exception code of an exception reply; 0 otherwise.
  uint8_t exception() const { return exception_; }

  // A run of bytes for the device: into the chunk given to take(), or into the screen's own
  // copy of the header, valid until the next take(), arm() or reset().
  struct Piece {
    const uint8_t* data;
    std::size_t len;
  };

  // The size of the header the screen holds: MBAP header, function code, byte count.
  static constexpr std::size_t kHeaderSize = modbus::kRegisterDataOffset;

  // A screen with no request to compare against, as reset() leaves it.
  ReplyScreen() { reset(); }

  // Nothing has been requested: whatever arrives is rejected.
  void reset();

  // Screens the reply to `request`, the frame just sent: an MBAP-framed read request (on any
  // port: a serial line carries the same frames), its transaction id, unit id, function code
  // and quantity. A frame too short for one leaves no
  // reply that could be checked against it: every reply is then rejected, saying why.
  void arm(const uint8_t* request, std::size_t len);

  // Takes the next chunk that arrived, and sets `pieces` to what the device is to be given now,
  // in order: nothing while the header is held or once the reply is rejected; on the chunk that
  // completes a passing header, the bytes held from earlier chunks (if any) as one piece, then
  // this chunk whole; after that, each chunk as it is.
  State take(const uint8_t* data, std::size_t len, std::vector<Piece>& pieces);

  // Stale replies dropped by the last take(), and what the i-th of them was: "a late copy
  // of the reply to request 0x0001 (331 bytes)" (past the first kStaleKept, as the last kept).
  std::size_t stale() const { return stale_; }
  std::string stale_reason(std::size_t i) const;
  // Bytes behind the whole reply in the last take() that are no copy of a reply: dropped.
  std::size_t surplus() const { return surplus_; }
  // Whether what came behind the whole reply goes on past the last take(): a copy whose end is
  // still to come, a header not yet whole, or bytes that are no copy. The rest of it is on the
  // port, for the next round to drop before its request.
  bool trailing() const {
    return behind_reply_ && (skip_ > 0 || behind_held_ > 0 || surplus_mode_);
  }

  State state() const { return state_; }
  // Why the reply was rejected: "transaction id 0x0001, expected 0x0002", "exception 0x04"...
  const std::string& reason() const { return texts_ ? texts_->reason : no_text(); }
  Fault fault() const { return fault_; }
  // Bytes of the reply held here, not yet handed on.
  std::size_t held() const { return state_ == State::holding ? held_ : 0; }
  // The rejected reply is an exception reply whose MBAP length says it is whole, and nothing
  // came after its 9 bytes: the unit has answered, and no more of the reply is to come.
  bool answered() const { return answered_; }

 private:
  // take() for one reply: the bytes of `data` it used, all of them unless a stale reply's
  // header, or the passing reply, ended among them.
  std::size_t take_one(const uint8_t* data, std::size_t len, std::vector<Piece>& pieces);
  // The passing reply's bytes of `data` to the device, up to the reply's end: the bytes used.
  std::size_t pass(const uint8_t* data, std::size_t len, std::vector<Piece>& pieces);
  // What comes behind the whole reply: the bytes of `data` used.
  std::size_t take_behind(const uint8_t* data, std::size_t len);
  // The read armed goes among the earlier requests, once.
  void remember_read();
  void check_header();
  // Whether `header` (kHeaderSize bytes) is that of a reply to an earlier request: then it sets
  // skip_ to the rest of that reply.
  bool is_stale(const uint8_t* header);
  // The reads armed before this one (transaction id, unit id, function), each once, newest
  // last, at most kEarlierRequests: requests that are no read leave them as they are.
  static constexpr std::size_t kEarlierRequests = 8;
  // More than any reply this unit sends (331 bytes, a full read): a header whose MBAP length
  // says more is no reply of it, and is not skipped over.
  static constexpr std::size_t kMaxFrame = 512;
  struct Earlier {
    uint16_t transaction_id;
    uint8_t unit_id;
    uint8_t function;
  };
  Earlier earlier_[kEarlierRequests] = {};
  std::size_t earlier_count_ = 0;
  // A read has been armed and is not yet in earlier_: its fields are those of the last one.
  bool armed_read_ = false;
  std::size_t skip_ = 0;  // bytes of a stale reply still to be dropped
  std::size_t stale_ = 0;
  // The stale replies of the last take(): the request each answered, and its size.
  static constexpr std::size_t kStaleKept = 4;
  struct StaleReply {
    uint16_t transaction_id;
    uint16_t size;
  };
  StaleReply stale_kept_[kStaleKept] = {};
  std::size_t surplus_ = 0;
  uint32_t reply_size_ = 0;    // of the reply to the read armed: its header and registers
  uint32_t passed_ = 0;        // bytes of the passing reply handed on
  bool behind_reply_ = false;  // the passing reply is whole: what comes now is behind it
  bool surplus_mode_ = false;  // behind it came bytes that are no copy: the rest is surplus
  // The header of what comes behind the reply, as far as it is in.
  uint8_t behind_[kHeaderSize] = {};
  std::size_t behind_held_ = 0;
  void reject(Fault fault, std::string reason);

  State state_ = State::rejected;
  // Why the reply was rejected: made at the first, so that the screen of a unit that answers
  // well holds no strings.
  struct Texts {
    std::string reason;
  };
  std::unique_ptr<Texts> texts_;
  Texts& texts();
  static const std::string& no_text();
  Fault fault_ = Fault::none;
  const char* code_ = "";
  uint8_t exception_ = 0;
  char exception_code_[16] = {};
  // What the reply is screened against: nothing (every reply is rejected), a request that is
  // not a read (likewise, saying so), or a read.
  enum class Request { none, not_a_read, read };
  Request request_ = Request::none;
  std::size_t request_len_ = 0;
  uint16_t transaction_id_ = 0;
  uint8_t unit_id_ = 0;
  uint8_t function_ = 0;
  uint8_t byte_count_ = 0;
  uint8_t header_[kHeaderSize] = {};
  std::size_t held_ = 0;
  std::size_t received_ = 0;  // every byte of this reply so far
  bool answered_ = false;
};

}  // namespace znehost
