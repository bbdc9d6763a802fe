// Fuzz target: a host driving one device through several polls, the input read as a script of
// host actions. Reply bytes arrive in chunks of any length, well-formed or not, with polls and
// resets in between. After every action the device is compared with a model of what the host
// handed it: the receive buffer holds exactly the bytes fed since it was last emptied, it never
// holds more than 4096, a record is published only once 331 bytes have been gathered after a poll
// and is then the decoding of those 331 bytes, and the transaction id and expected reply length
// change only when a poll starts.
//
// Input: byte 0 the unit address, whose lowest bit is also the table the host's framework leaves
// in cur_tab_ before the first poll (bytes before it must not be decoded, whichever it is),
// bytes 1-4 the device id (little-endian), then actions, each an action byte (its low 3 bits
// select the action) followed by its arguments:
//   0 poll         RefreshStatus()
//   1 reset        Reset()
//   2 raw chunk    u16 length L, then up to L bytes; the chunk is a buffer of exactly L bytes,
//                  those the input does not supply are zero
//   3 reply part   u8 length L: the next L bytes of an endless run of well-formed replies to the
//                  poll, each with new register values, so whole and split replies are common
//   4 reply start  u8 salt: the run of replies starts over with a new reply
//   5 fill         u8 k: the receive buffer is made to hold 4096 - k bytes, its current contents,
//                  as after a long run of bytes; the next chunk meets the overflow guard
//   6 big chunk    u8 n: a chunk of 4096 + n bytes of 0xA5
//   7 empty chunk  process() with a length of 0
// Multi-byte arguments are little-endian; an input that ends early reads as zeros.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "fuzz_support.h"
#include "modbus_frame.h"
#include "support/device_fixture.h"
#include "support/reference_record.h"
#include "tq8240r.h"

namespace {

constexpr const char* kTarget = "fuzz_process";
constexpr std::size_t kBufferSize = ZNESPDevice::kRecvBufferSize;
constexpr std::size_t kReplySize = TQ8240R::kPollReplySize;

using fuzz_support::FuzzController;
using fuzz_support::Script;
using Op = FuzzController::Op;

// An endless run of well-formed replies to the poll. Each reply's registers are a Weyl sequence
// from a start that a mixing function makes of a reply counter, so consecutive replies differ in
// nearly every byte and stale bytes show; the six alarm registers take 0, 1, 0x100 or 0x101.
class ReplyRun {
 public:
  // The frame's header comes from testing_support::make_reply() once; each new reply then
  // changes its transaction id and registers in place.
  explicit ReplyRun(uint8_t unit) {
    const std::vector<uint8_t> frame =
        testing_support::make_reply(testing_support::Registers{}, 0, unit);
    FUZZ_CHECK(frame.size() == kReplySize);
    std::memcpy(reply_, frame.data(), kReplySize);
    start(0);
  }

  FUZZ_UNCHECKED void start(uint8_t salt) {
    ++counter_;
    // Plain arrays and arithmetic only: a call to an instrumented helper could not be inlined
    // here and would cost more than the loop.
    uint8_t* frame = reply_;
    frame[modbus::kTransactionIdOffset] = static_cast<uint8_t>(counter_ >> 8);
    frame[modbus::kTransactionIdOffset + 1] = static_cast<uint8_t>(counter_);
    const uint32_t base = mix(counter_ * 1000003u + salt * 7919u);
    uint8_t* regs = frame + modbus::kRegisterDataOffset;
    for (uint32_t i = 0; i < TQ8240R::kRegisterCount; ++i) {
      const uint32_t reg = (base + i * 0x9E3779B1u) >> 16;
      // High byte first.
      regs[2 * i] = static_cast<uint8_t>(reg >> 8);
      regs[2 * i + 1] = static_cast<uint8_t>(reg);
    }
    for (std::size_t alarm : kAlarmRegisters) {
      regs[2 * alarm] &= 1;
      regs[2 * alarm + 1] &= 1;
    }
    at_ = 0;
  }

  // Writes the next `n` bytes of the run to `out`.
  FUZZ_UNCHECKED void next(uint8_t* out, std::size_t n) {
    while (n != 0) {
      if (at_ == kReplySize) {
        start(0);
      }
      const std::size_t take = n < kReplySize - at_ ? n : kReplySize - at_;
      fuzz_support::copy_bytes(out, reply_ + at_, take);
      out += take;
      n -= take;
      at_ += take;
    }
  }

 private:
  FUZZ_UNCHECKED static uint32_t mix(std::size_t v) {
    uint32_t x = static_cast<uint32_t>(v) * 0x9E3779B1u;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    x ^= x >> 13;
    return x;
  }

  static constexpr std::size_t kAlarmRegisters[] = {71, 75, 80, 81, 82, 160};
  std::size_t counter_ = 0;
  uint8_t reply_[kReplySize] = {};
  std::size_t at_ = 0;
};

// testing_support::reference_decode() as a table, worked out from it once. That decoding writes
// every record byte it fills from exactly one reply byte, so the expected record is record byte
// o = reply byte source[o], or 0 where the decoding writes nothing. The table is derived by
// decoding replies that number their own bytes, and then checked against the decoding itself on
// pseudo-random replies: a decoding that is not such a copy of bytes stops the target at once.
class ReferenceDecoding {
 public:
  ReferenceDecoding() {
    using testing_support::reference_decode;
    // Which bytes it writes: those that come out the same over a record of 0x00 and of 0xFF.
    std::array<uint8_t, kReplySize> reply{};
    fill_pseudo_random(reply, 1);
    std::array<uint8_t, fuzz_support::kRecordSize> zeros{}, ones{};
    ones.fill(0xFF);
    reference_decode(reply.data(), zeros.data());
    reference_decode(reply.data(), ones.data());
    // Which byte it takes: replies whose byte k holds the low, then the high bits of k.
    std::array<uint8_t, kReplySize> low{}, high{};
    for (std::size_t k = 0; k < kReplySize; ++k) {
      low[k] = static_cast<uint8_t>(k & 0xFF);
      high[k] = static_cast<uint8_t>(k >> 8);
    }
    std::array<uint8_t, fuzz_support::kRecordSize> from_low{}, from_high{};
    reference_decode(low.data(), from_low.data());
    reference_decode(high.data(), from_high.data());
    for (std::size_t o = 0; o < fuzz_support::kStampOffset; ++o) {
      written_[o] = zeros[o] == ones[o];
      source_[o] = static_cast<uint16_t>(from_low[o] | (from_high[o] << 8));
      if (written_[o] && source_[o] >= kReplySize) {
        fuzz_support::fail(kTarget, "the reference decoding reads a byte beyond the reply",
                           __FILE__, __LINE__);
      }
    }
    for (uint32_t seed = 2; seed < 10; ++seed) {
      fill_pseudo_random(reply, seed);
      std::array<uint8_t, fuzz_support::kRecordSize> direct{}, tabled{};
      reference_decode(reply.data(), direct.data());
      decode(reply.data(), tabled.data());
      if (std::memcmp(direct.data(), tabled.data(), fuzz_support::kStampOffset) != 0) {
        fuzz_support::fail(kTarget, "the reference decoding is not a copy of reply bytes", __FILE__,
                           __LINE__);
      }
    }
  }

  // Record bytes 0 to the stamp for `reply`, as reference_decode() writes them into a record of
  // zeros.
  FUZZ_UNCHECKED void decode(const uint8_t* reply, uint8_t* record) const {
    for (std::size_t o = 0; o < fuzz_support::kStampOffset; ++o) {
      record[o] = written_[o] ? reply[source_[o]] : 0;
    }
  }

 private:
  static void fill_pseudo_random(std::array<uint8_t, kReplySize>& bytes, uint32_t seed) {
    uint32_t x = seed * 0x9E3779B1u;
    for (uint8_t& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x >> 24);
    }
  }

  bool written_[fuzz_support::kStampOffset] = {};
  uint16_t source_[fuzz_support::kStampOffset] = {};
};

// The host and its model of the device's receive buffer.
class Host {
 public:
  Host(uint8_t addr, uint32_t id) : addr_(addr), id_(id), replies_(addr) {
    dev_->addr_ = addr;
    dev_->cur_tab_ = addr & 1;
    dev_->Init(controller(), id, Json::Value());
    dev_->InitSetting(Json::Value());
    controller_.clear();
    FUZZ_CHECK(dev_->data_.dev_id == id);
    std::memset(model_buf_, 0, sizeof model_buf_);
  }

  void act(Script& in) {
    const uint16_t trans_id = dev_->trans_id_;
    const uint16_t expect_len = dev_->expect_len_;
    const uint8_t action = static_cast<uint8_t>(in.u8() & 0x07);
    controller_.clear();
    switch (action) {
      case 0:
        poll(trans_id);
        break;
      case 1:
        reset();
        break;
      case 2: {
        const std::size_t len = in.u16();
        std::size_t got = 0;
        const uint8_t* given = in.take(len, got);
        feed(given, got, len, 0);
        break;
      }
      case 3: {
        const std::size_t len = in.u8();
        replies_.next(part_, len);
        feed(part_, len, len, 0);
        break;
      }
      case 4:
        replies_.start(in.u8());
        break;
      case 5:
        fill(in.u8());
        break;
      case 6:
        feed(nullptr, 0, kBufferSize + in.u8(), 0xA5);
        break;
      default:
        feed(nullptr, 0, 0, 0);
        break;
    }
    if (action != 0) {
      FUZZ_CHECK(dev_->trans_id_ == trans_id);
      FUZZ_CHECK(dev_->expect_len_ == expect_len);
    }
    FUZZ_CHECK(dev_->recv_len_ <= kBufferSize);
    FUZZ_CHECK(dev_->recv_len_ == model_len_);
    FUZZ_CHECK(fuzz_support::same_bytes(dev_->recv_buf_, model_buf_, kBufferSize));
  }

 private:
  void poll(uint16_t trans_id) {
    FUZZ_CHECK(dev_->RefreshStatus() == 1);
    const uint16_t tid = static_cast<uint16_t>(trans_id + 1);
    FUZZ_CHECK(dev_->trans_id_ == tid);
    FUZZ_CHECK(dev_->expect_len_ == kReplySize);
    const FuzzController& calls = controller_;
    FUZZ_CHECK(calls.size() == 2 && calls[0].op == Op::refresh && calls[1].op == Op::send);
    FUZZ_CHECK(calls[0].recv_len == 0);
    // The 12-byte read of 161 registers from 0: TID, protocol 0, length 6, unit, function 3,
    // start 0, quantity 0x00A1.
    const auto tid_hi = static_cast<uint8_t>(tid >> 8);
    const auto tid_lo = static_cast<uint8_t>(tid & 0xFF);
    const uint8_t request[] = {tid_hi, tid_lo, 0x00, 0x00, 0x00, 0x06,
                               addr_,  0x03,   0x00, 0x00, 0x00, 0xA1};
    FUZZ_CHECK(calls[1].len == sizeof request &&
               fuzz_support::same_bytes(calls[1].bytes, request, sizeof request));
    model_len_ = 0;
    polled_ = true;
  }

  void reset() {
    FUZZ_CHECK(dev_->Reset() == 1);
    FUZZ_CHECK(controller_.only(Op::reset));
    model_len_ = 0;
  }

  void fill(uint8_t k) {
    model_len_ = static_cast<uint32_t>(kBufferSize - k);
    dev_->recv_len_ = model_len_;
  }

  // Hands the device a chunk of exactly `len` bytes: the `given_len` bytes at `given` (at most
  // `len`), then `pad`. The chunk is addressable only while the device holds it, so that a read
  // past it, or a pointer kept into it, is caught.
  void feed(const uint8_t* given, std::size_t given_len, std::size_t len, uint8_t pad) {
    uint8_t* chunk = chunks().open(len);
    fuzz_support::copy_bytes(chunk, given, given_len);
    fuzz_support::fill_bytes(chunk + given_len, pad, len - given_len);

    const int result = dev_->process(chunk, static_cast<unsigned int>(len));
    // The chunk is the host's: the device only reads it.
    FUZZ_CHECK(fuzz_support::same_bytes(chunk, given, given_len));
    FUZZ_CHECK(fuzz_support::all_bytes(chunk + given_len, len - given_len, pad));

    if (len > kBufferSize - model_len_) {
      // Too much for the buffer: dropped, and the buffer emptied through Reset().
      chunks().close();
      FUZZ_CHECK(result == 0);
      FUZZ_CHECK(controller_.only(Op::reset));
      model_len_ = 0;
      return;
    }
    fuzz_support::copy_bytes(model_buf_ + model_len_, chunk, len);
    chunks().close();
    model_len_ += static_cast<uint32_t>(len);
    if (model_len_ < kReplySize || !polled_) {
      // Incomplete, or gathered before any poll: held, and nothing reaches the host. Before
      // the first poll not even a register is extracted.
      FUZZ_CHECK(result == 1);
      FUZZ_CHECK(controller_.empty());
      FUZZ_CHECK(polled_ || registers_are(dev_->regs_, nullptr));
      return;
    }

    FUZZ_CHECK(result == 0);
    if (const char* fault = fuzz_support::round_fault(controller_, *dev_)) {
      fuzz_support::fail(kTarget, fault, __FILE__, __LINE__);
    }
    // The record is the decoding of the first 331 bytes gathered, under this device's id.
    std::array<uint8_t, fuzz_support::kRecordSize> expected{};
    reference().decode(model_buf_, expected.data());
    std::memcpy(expected.data(), &id_, sizeof id_);
    // round_fault() has found the published record to be the device's whole record.
    const uint8_t* published = controller_[0].bytes;
    FUZZ_CHECK(fuzz_support::same_bytes(published, expected.data(), fuzz_support::kStampOffset));
    FUZZ_CHECK(registers_are(dev_->regs_, model_buf_));
    model_len_ = 0;
  }

  // Whether the device's register image `regs` holds the registers of `reply` (high byte first
  // from byte 9), or all zeros when `reply` is null. Plain arithmetic, as in ReplyRun::start().
  FUZZ_UNCHECKED static bool registers_are(const uint16_t* regs, const uint8_t* reply) {
    bool same = true;
    for (std::size_t i = 0; i < TQ8240R::kRegisterCount; ++i) {
      const std::size_t at = modbus::kRegisterDataOffset + 2 * i;
      const unsigned want = reply == nullptr ? 0u : (unsigned{reply[at]} << 8 | reply[at + 1]);
      same &= regs[i] == want;
    }
    return same;
  }

  // Set up once for the whole run: the largest chunk is a raw one of 65535 bytes.
  static fuzz_support::ChunkBuffer& chunks() {
    static fuzz_support::ChunkBuffer buffer(0x10000);
    return buffer;
  }
  static const ReferenceDecoding& reference() {
    static const ReferenceDecoding decoding;
    return decoding;
  }
  // One controller for the whole run, its log emptied before every action: the device of each
  // input is wired to it anew.
  static const std::shared_ptr<FuzzController>& controller() {
    static const std::shared_ptr<FuzzController> shared = std::make_shared<FuzzController>();
    return shared;
  }

  uint8_t addr_;
  uint32_t id_;
  FuzzController& controller_ = *controller();
  std::shared_ptr<TQ8240R> dev_ = std::make_shared<TQ8240R>();
  ReplyRun replies_;
  uint8_t part_[0x100];
  // What the receive buffer must hold: every byte ever written to it, and how many count.
  uint8_t model_buf_[kBufferSize];
  uint32_t model_len_ = 0;
  bool polled_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_stdout();
  Script in(data, size);
  const uint8_t addr = in.u8();
  const uint32_t id = in.u32();
  Host host(addr, id);
  while (!in.done()) {
    host.act(in);
  }
  return 0;
}
