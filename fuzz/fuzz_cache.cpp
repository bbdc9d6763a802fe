// Fuzz target: restoring a cached record. The host hands back whatever its cache holds, in the
// byte form (a buffer and a length, which need not agree) or the string form. Exactly a whole
// record is taken: the result is 1 iff the length is 225, the record then holds the cached bytes
// up to the stamp and one round has been run on it (one publish, one history entry); anything
// else is refused with 0 and changes nothing, and the host hears nothing.
//
// Input: bytes 0-3 the device id (little-endian), then restores, each an action byte (its value
// modulo 3 selects the form) followed by its arguments:
//   0 bytes   s16 length L, u16 size S, then up to S bytes: a buffer of exactly S bytes
//             (max(S, L) when L is larger, zero-filled) passed with length L
//   1 string  u16 size S, then up to S bytes: the string form
//   2 null    s16 length L: a null pointer with length L
// Multi-byte arguments are little-endian; an input that ends early reads as zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "fuzz_support.h"
#include "tq8240r.h"

namespace {

constexpr const char* kTarget = "fuzz_cache";
constexpr std::size_t kRecordSize = fuzz_support::kRecordSize;

using fuzz_support::FuzzController;
using fuzz_support::Script;

struct Restore {
  // One controller for the whole run, its log emptied before every restore: the device of each
  // input is wired to it anew.
  static const std::shared_ptr<FuzzController>& shared_controller() {
    static const std::shared_ptr<FuzzController> shared = std::make_shared<FuzzController>();
    return shared;
  }

  FuzzController& controller = *shared_controller();
  std::shared_ptr<TQ8240R> dev = std::make_shared<TQ8240R>();

  explicit Restore(uint32_t id) {
    dev->addr_ = 1;
    dev->Init(shared_controller(), id, Json::Value());
    dev->InitSetting(Json::Value());
  }

  // One restore of `len` bytes at `data` (null allowed), through the string form when `as_string`.
  void restore(const uint8_t* data, int len, bool as_string) {
    uint8_t before[kRecordSize];
    std::memcpy(before, &dev->data_, kRecordSize);
    const bool was_ready = dev->data_ready_;
    const uint32_t recv_len = dev->recv_len_;
    controller.clear();

    int result = 0;
    if (as_string) {
      // The string is the host's own copy, made of exactly the cached bytes.
      const std::string cached(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
      result = dev->LoadFromCache(cached);
    } else {
      result = dev->LoadFromCache(data, len);
    }

    const auto* record = reinterpret_cast<const uint8_t*>(&dev->data_);
    const bool whole = data != nullptr && len == static_cast<int>(kRecordSize);
    if (!whole) {
      FUZZ_CHECK(result == 0);
      FUZZ_CHECK(fuzz_support::same_bytes(record, before, kRecordSize));
      FUZZ_CHECK(dev->data_ready_ == was_ready);
      FUZZ_CHECK(dev->recv_len_ == recv_len);
      FUZZ_CHECK(controller.empty());
      return;
    }
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(fuzz_support::same_bytes(record, data, fuzz_support::kStampOffset));
    if (const char* fault = fuzz_support::round_fault(controller, *dev)) {
      fuzz_support::fail(kTarget, fault, __FILE__, __LINE__);
    }
  }
};

// Set up once for the whole run: the largest buffer is one of 65535 bytes.
fuzz_support::ChunkBuffer& buffers() {
  static fuzz_support::ChunkBuffer buffer(0x10000);
  return buffer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_stdout();
  Script in(data, size);
  Restore r(in.u32());
  while (!in.done()) {
    const uint8_t form = static_cast<uint8_t>(in.u8() % 3);
    if (form == 0) {
      const int len = static_cast<int16_t>(in.u16());
      std::size_t got = 0;
      const uint8_t* given = in.take(in.u16(), got);
      // A length beyond the buffer would be the host's fault: the buffer is made to cover it.
      // Only the buffer's bytes are addressable while the device holds it.
      const std::size_t real =
          len > 0 && static_cast<std::size_t>(len) > got ? static_cast<std::size_t>(len) : got;
      uint8_t* buffer = buffers().open(real);
      if (got != 0) {
        std::memcpy(buffer, given, got);
      }
      std::memset(buffer + got, 0, real - got);
      r.restore(buffer, len, false);
      buffers().close();
    } else if (form == 1) {
      std::size_t got = 0;
      const uint8_t* given = in.take(in.u16(), got);
      r.restore(given, static_cast<int>(got), true);
    } else {
      r.restore(nullptr, static_cast<int16_t>(in.u16()), false);
    }
  }
  return 0;
}
