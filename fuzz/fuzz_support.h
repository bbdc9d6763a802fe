// Pieces shared by the fuzz targets: reading a fuzz input as a script, failing loudly on a broken
// invariant, keeping the device's std::cout lines out of the fuzzer's output, buffers handed to
// the device without an allocation per input, and the checks of a completed round that every
// target makes the same way.
//
// A target runs millions of inputs: whatever can be set up once is set up once, and the work per
// input is the device's and the checks', not the harness's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "support/recording_controller.h"
#include "tq8240r.h"
#include "unchecked_bytes.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_SUPPORT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(FUZZ_SUPPORT_ASAN)
#define FUZZ_SUPPORT_ASAN 1
#endif
#if defined(FUZZ_SUPPORT_ASAN)
#include <sanitizer/asan_interface.h>
#define FUZZ_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define FUZZ_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define FUZZ_POISON(addr, size) ((void)(addr), (void)(size))
#define FUZZ_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace fuzz_support {

// Reports a broken invariant on one line of standard error and aborts, so that libFuzzer keeps
// the input and the replay run fails.
[[noreturn]] inline void fail(const char* target, const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s: invariant broken at %s:%d: %s\n", target, file, line, what);
  std::abort();
}

// Checks an invariant; a broken one is reported with its text under the target's name, kTarget,
// which every target defines.
#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) {                                              \
      ::fuzz_support::fail(kTarget, #cond, __FILE__, __LINE__); \
    }                                                           \
  } while (0)

// Reads the fuzz input front to back. Past the end every read yields zero bytes, so a script cut
// short still runs to a defined end.
class Script {
 public:
  Script(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::size_t remaining() const { return size_ - at_; }

  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    const uint8_t lo = u8();
    const uint8_t hi = u8();
    return static_cast<uint16_t>(lo | (hi << 8));
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    const uint32_t hi = u16();
    return lo | (hi << 16);
  }
  // Up to `n` further bytes, fewer when the input ends first: where they start in the input, and
  // how many there are in `got`. Nothing is copied.
  const uint8_t* take(std::size_t n, std::size_t& got) {
    got = n < remaining() ? n : remaining();
    const uint8_t* at = data_ + at_;
    at_ += got;
    return at;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A stream buffer that accepts and discards everything.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends std::cout to nowhere from the first call on: the plug-in writes a line every round, and
// the fuzzer reports on standard error. At exit the old buffer is put back before the null one
// goes away, so that the last flush of std::cout finds a live buffer.
inline void quiet_stdout() {
  struct Quiet {
    NullBuffer null;
    std::streambuf* old = std::cout.rdbuf(&null);
    ~Quiet() { std::cout.rdbuf(old); }
  };
  static Quiet quiet;
}

// A buffer handed to the device in place of a new heap block of exactly the chunk's size. Under
// AddressSanitizer only the bytes of the open chunk are addressable, and none once it is closed,
// so a read past either end, or later through a pointer the device kept, is caught as it would
// be with a heap block of that size; without the cost of an allocation for every chunk.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::size_t capacity)
      : capacity_(round_up(capacity)), storage_(new uint8_t[kGuard + capacity_ + kGuard]) {
    FUZZ_POISON(storage_.get(), kGuard + capacity_ + kGuard);
  }
  ~ChunkBuffer() { FUZZ_UNPOISON(storage_.get(), kGuard + capacity_ + kGuard); }
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Makes the first `len` bytes (at most capacity()) addressable and returns them.
  uint8_t* open(std::size_t len) {
    if (len > capacity_) {
      std::fprintf(stderr, "ChunkBuffer: a chunk of %zu bytes exceeds %zu\n", len, capacity_);
      std::abort();
    }
    FUZZ_UNPOISON(data(), len);
    open_ = len;
    return data();
  }
  // Makes the whole buffer unaddressable again: what open() made addressable, in whole shadow
  // granules (the rest has stayed so). Not all 64 KiB each time, which had been a few per cent
  // of a target's time.
  void close() {
    FUZZ_POISON(data(), round_up(open_));
    open_ = 0;
  }

 private:
  // Guard bytes on either side, and a capacity in whole 8-byte shadow granules.
  static constexpr std::size_t kGuard = 64;
  static std::size_t round_up(std::size_t n) { return (n + 7) / 8 * 8; }
  uint8_t* data() { return storage_.get() + kGuard; }

  std::size_t capacity_;
  std::size_t open_ = 0;
  std::unique_ptr<uint8_t[]> storage_;
};

// True when the device made exactly one framework call, `op`.
inline bool only_call(const testing_support::RecordingController& controller, const char* op) {
  return controller.calls.size() == 1 && controller.calls[0].op == op;
}

// The harness's byte helpers (same_bytes(), copy_bytes(), fill_bytes()), in this namespace.
using fuzz_bytes::copy_bytes;
using fuzz_bytes::fill_bytes;
using fuzz_bytes::same_bytes;

// True when each of the `n` bytes at `p` is `value`, by the same comparison.
inline bool all_bytes(const uint8_t* p, std::size_t n, uint8_t value) {
  // Equal neighbours all the way and the first one right: every byte is `value`.
  return n == 0 || (p[0] == value && same_bytes(p, p + 1, n - 1));
}

// A controller for the fuzz targets' devices that keeps, of every framework call, what the
// targets check: which call it was, in order, with the bytes sent, published or stored, the
// publish's data id and flag, each check's kind, state and number, and the receive buffer's
// length at the port's calls. Unlike testing_support::RecordingController it allocates nothing
// per call and needs no type check of the device: a round's ten calls cost a few stores.
class FuzzController : public ZNEController {
 public:
  enum class Op : uint8_t { refresh, reset, send, publish, history, check, batch, other };

  struct Call {
    Op op;
    bool flag;             // publish flag; check state
    unsigned short seq;    // check number
    int kind;              // check kind
    int data_id;           // publish
    uint32_t recv_len;     // the device's recv_len_ at refresh, reset and send
    uint32_t len;          // bytes sent, published or stored
    const uint8_t* bytes;  // where they are kept: the first kBytesKept of them
  };
  static constexpr std::size_t kCallsKept = 32;
  static constexpr std::size_t kBytesKept = 256;

  // Calls since the last clear(); only the first kCallsKept are kept, but all are counted.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Call& operator[](std::size_t i) const { return calls_[i]; }
  void clear() { count_ = 0; }

  // True when the device made exactly one framework call, `op`.
  bool only(Op op) const { return count_ == 1 && calls_[0].op == op; }

  void OnRefreshStatus(ZNESPDevice& d) override { add(Op::refresh).recv_len = d.recv_len_; }
  void OnReset(ZNESPDevice& d) override { add(Op::reset).recv_len = d.recv_len_; }
  int Send(ZNESPDevice& d, const unsigned char* data, unsigned int len) override {
    Call& c = add(Op::send, data, len);
    c.recv_len = d.recv_len_;
    return static_cast<int>(len);
  }
  int Publish(ZNEVDevice&, int data_id, const unsigned char* data, unsigned int len,
              bool flag) override {
    Call& c = add(Op::publish, data, len);
    c.data_id = data_id;
    c.flag = flag;
    return 1;
  }
  int SaveHistory(ZNEVDevice&, const unsigned char* data, unsigned int len) override {
    add(Op::history, data, len);
    return 1;
  }
  int CheckBool(ZNEVDevice&, int kind, const std::string&, const std::string&, const std::string&,
                const std::string&, bool state, unsigned short seq) override {
    Call& c = add(Op::check);
    c.kind = kind;
    c.flag = state;
    c.seq = seq;
    return 1;
  }
  bool CheckAOReport(ZNEVDevice&, const std::string&, float) override {
    add(Op::other);
    return false;
  }
  int CheckThreshold(ZNEVDevice&, const std::string&, const std::string&, const float&,
                     int) override {
    add(Op::other);
    return 1;
  }
  bool BatchCheck(ZNEVDevice&, const std::vector<rule_value>&) override {
    add(Op::batch);
    return false;
  }
  int InitSetting(ZNEVDevice&, const Json::Value&) override {
    add(Op::other);
    return 1;
  }

 private:
  Call& add(Op op, const unsigned char* data = nullptr, unsigned int len = 0) {
    // A call past those kept is counted, and recorded over a spare entry.
    Call& c = calls_[count_ < kCallsKept ? count_ : kCallsKept];
    uint8_t* kept = bytes_[count_ < kCallsKept ? count_ : kCallsKept];
    ++count_;
    c = Call{op, false, 0, 0, 0, 0, len, kept};
    copy_bytes(kept, data, len < kBytesKept ? len : kBytesKept);
    return c;
  }

  std::size_t count_ = 0;
  Call calls_[kCallsKept + 1];
  uint8_t bytes_[kCallsKept + 1][kBytesKept];
};

// Record offsets of the six alarm states, in the order the round checks them.
constexpr std::size_t kAlarmOffsets[] = {
    offsetof(TQ8240R_Data_t, smoke_alarm),         offsetof(TQ8240R_Data_t, water_alarm),
    offsetof(TQ8240R_Data_t, over_temp_alarm),     offsetof(TQ8240R_Data_t, under_temp_alarm),
    offsetof(TQ8240R_Data_t, over_humidity_alarm), offsetof(TQ8240R_Data_t, smoke2_alarm),
};
constexpr std::size_t kRecordSize = sizeof(TQ8240R_Data_t);
// The stamp occupies the record's last bytes; everything before it comes from the reply or cache.
constexpr std::size_t kStampOffset = offsetof(TQ8240R_Data_t, update_time);

// What a completed round must look like from the host's side, given the calls the device made
// during it: the framework calls in their order, one publish under 5101 of the device's current
// record, six alarm checks that agree with the record's alarm bytes and are numbered from 1, one
// history entry equal to what was published, and the record's stamp equal to the round's time.
// Returns a description of the first difference, or null when the round is as it must be.
inline const char* round_fault(const FuzzController& calls, const TQ8240R& dev) {
  using Op = FuzzController::Op;
  static constexpr Op kOrder[] = {Op::publish, Op::reset, Op::check, Op::check, Op::check,
                                  Op::check,   Op::check, Op::check, Op::batch, Op::history};
  constexpr std::size_t kCalls = sizeof kOrder / sizeof kOrder[0];
  if (calls.size() != kCalls) {
    return "a round makes exactly the ten framework calls of a round";
  }
  for (std::size_t i = 0; i < kCalls; ++i) {
    if (calls[i].op != kOrder[i]) {
      return "the framework calls of a round come in their order";
    }
  }
  const auto* record = reinterpret_cast<const unsigned char*>(&dev.data_);
  const FuzzController::Call& publish = calls[0];
  if (publish.data_id != kTQ8240RDataId || publish.flag) {
    return "the record is published under 5101 without the flag";
  }
  if (publish.len != kRecordSize || !same_bytes(publish.bytes, record, kRecordSize)) {
    return "the published bytes are the device's whole record";
  }
  if (calls[9].len != publish.len || !same_bytes(calls[9].bytes, publish.bytes, kRecordSize)) {
    return "history stores exactly what was published";
  }
  for (std::size_t i = 0; i < 6; ++i) {
    const FuzzController::Call& check = calls[2 + i];
    if (check.flag != (record[kAlarmOffsets[i]] == 1) || check.seq != i + 1 || check.kind != 1) {
      return "each alarm check reports its record byte, numbered from 1";
    }
  }
  const ttime stamp = get_ttime(dev.last_round_time_);
  if (!same_bytes(record + kStampOffset, stamp.packed, ttime::kPackedSize)) {
    return "the record's stamp is the round's time";
  }
  if (dev.recv_len_ != 0 || !dev.data_ready_) {
    return "a round leaves the receive buffer empty and the data ready";
  }
  return nullptr;
}

}  // namespace fuzz_support
