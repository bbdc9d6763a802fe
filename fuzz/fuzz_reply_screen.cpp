// Fuzz target: the host's screening of what a port delivers against the request just sent
// (ReplyScreen), with any request and any byte stream cut into any chunks.
//
// What must hold, chunk by chunk: the state goes from holding to passing or to rejected and
// never back; while holding nothing is handed on and every byte so far is held; once passing,
// the pieces handed on are exactly the stream's bytes in order from its first; once rejected
// nothing more is handed on, and nothing was before. At the end the decision (state, fault,
// reason, code, exception, whether the unit has answered) is the one for the whole stream taken
// in one chunk, the one the header's fields call for, and the same again after the screen is
// armed anew.
//
// Input:
//   byte 0     bits 0-4: the request's length; bits 6-7: 0 or 1 armed with that many request
//              bytes, 2 armed with no request (a null pointer), 3 never armed
//   ...        the request bytes
//   next byte  the number of chunks cut from the front of the stream, then one byte per chunk
//              giving its length (0: an empty chunk)
//   the rest   the stream; what the chunks leave of it comes as one last chunk
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_fuzz.h"
#include "loop/reply_screen.h"
#include "modbus_frame.h"

namespace {

constexpr const char* kTarget = "fuzz_reply_screen";

using State = znehost::ReplyScreen::State;
using Fault = znehost::ReplyScreen::Fault;

// Each chunk is handed to the screen from the end of this buffer, the rest of which is poisoned
// under AddressSanitizer: a read before or past the chunk, or of a chunk already returned, is
// caught as with a heap block of the chunk's own size.
constexpr std::size_t kChunkBuffer = 1 << 16;

class ChunkBuffer {
 public:
  ChunkBuffer() : bytes_(new uint8_t[kChunkBuffer]) {
    ASAN_POISON_MEMORY_REGION(bytes_.get(), kChunkBuffer);
  }
  // The chunk's bytes, addressable until release().
  const uint8_t* hold(std::string_view chunk) {
    uint8_t* at = bytes_.get() + kChunkBuffer - chunk.size();
    ASAN_UNPOISON_MEMORY_REGION(at, chunk.size());
    std::memcpy(at, chunk.data(), chunk.size());
    held_ = chunk.size();
    return at;
  }
  void release() { ASAN_POISON_MEMORY_REGION(bytes_.get() + kChunkBuffer - held_, held_); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t held_ = 0;
};

enum class Arming { request, null_request, never };

void arm(znehost::ReplyScreen& screen, Arming arming, std::string_view request) {
  switch (arming) {
    case Arming::request:
      screen.arm(reinterpret_cast<const uint8_t*>(request.data()), request.size());
      break;
    case Arming::null_request:
      screen.arm(nullptr, request.size());
      break;
    case Arming::never:
      screen.reset();
      break;
  }
}

uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                               static_cast<unsigned char>(s[at + 1]));
}
uint8_t byte(std::string_view s, std::size_t at) {
  return static_cast<uint8_t>(s[at]);
}

// What the screen is to decide for `stream` against `request`: the state and, when rejected,
// the field at fault, in the order the fields are checked.
struct Decision {
  State state;
  Fault fault;
};

Decision expected(Arming arming, std::string_view request, std::string_view stream) {
  if (stream.empty()) {
    return {State::holding, Fault::none};
  }
  if (arming != Arming::request || request.size() < modbus::kReadRequestSize) {
    return {State::rejected, Fault::unarmed};
  }
  if (stream.size() < znehost::ReplyScreen::kHeaderSize) {
    return {State::holding, Fault::none};
  }
  namespace mb = modbus;
  const uint8_t function = byte(request, mb::kFunctionOffset);
  const unsigned quantity = be16(request, mb::kQuantityOffset);
  if (be16(stream, mb::kTransactionIdOffset) != be16(request, mb::kTransactionIdOffset)) {
    return {State::rejected, Fault::transaction_id};
  }
  if (be16(stream, mb::kProtocolIdOffset) != 0) {
    return {State::rejected, Fault::protocol_id};
  }
  if (byte(stream, mb::kUnitIdOffset) != byte(request, mb::kUnitIdOffset)) {
    return {State::rejected, Fault::unit_id};
  }
  if (byte(stream, mb::kFunctionOffset) == (function | mb::kExceptionBit)) {
    return {State::rejected, Fault::exception};
  }
  if (byte(stream, mb::kFunctionOffset) != function) {
    return {State::rejected, Fault::function};
  }
  // The byte count holds the low 8 bits of the register bytes asked for.
  if (byte(stream, mb::kByteCountOffset) != ((2 * quantity) & 0xFF)) {
    return {State::rejected, Fault::byte_count};
  }
  return {State::passing, Fault::none};
}

struct Outcome {
  State state;
  Fault fault;
  std::string reason;
  std::string code;
  uint8_t exception;
  bool answered;
  std::size_t held;

  explicit Outcome(const znehost::ReplyScreen& s)
      : state(s.state()),
        fault(s.fault()),
        reason(s.reason()),
        code(s.code()),
        exception(s.exception()),
        answered(s.answered()),
        held(s.held()) {}

  bool operator==(const Outcome& o) const {
    return state == o.state && fault == o.fault && reason == o.reason && code == o.code &&
           exception == o.exception && answered == o.answered && held == o.held;
  }
};

// Feeds `stream` to `screen` in the chunks `cuts` gives (what they leave comes last), checking
// each step; returns how many of its bytes were handed on.
std::size_t feed(znehost::ReplyScreen& screen, std::string_view stream,
                 const std::vector<std::size_t>& cuts, ChunkBuffer& buffer) {
  static std::vector<znehost::ReplyScreen::Piece> pieces;
  std::size_t taken = 0;   // stream bytes given to the screen so far
  std::size_t handed = 0;  // stream bytes handed on so far
  State before = screen.state();
  HOST_CHECK(before == State::holding);
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t len =
        i < cuts.size() ? std::min(cuts[i], stream.size() - taken) : stream.size() - taken;
    const std::string_view chunk = stream.substr(taken, len);
    const uint8_t* data = buffer.hold(chunk);
    const State state = screen.take(data, len, pieces);
    taken += len;
    HOST_CHECK(state == screen.state());
    switch (state) {
      case State::holding:
        HOST_CHECK(before == State::holding);
        HOST_CHECK(pieces.empty());
        HOST_CHECK(screen.held() == taken);
        HOST_CHECK(taken < znehost::ReplyScreen::kHeaderSize);
        break;
      case State::rejected:
        HOST_CHECK(before != State::passing);
        HOST_CHECK(pieces.empty());
        HOST_CHECK(handed == 0);
        HOST_CHECK(screen.held() == 0);
        HOST_CHECK(screen.fault() != Fault::none);
        HOST_CHECK(!screen.reason().empty());
        HOST_CHECK(*screen.code() != '\0');
        break;
      case State::passing:
        HOST_CHECK(before != State::rejected);
        HOST_CHECK(screen.held() == 0);
        HOST_CHECK(screen.fault() == Fault::none);
        for (const auto& piece : pieces) {
          HOST_CHECK(piece.len > 0);
          HOST_CHECK(handed + piece.len <= taken);
          HOST_CHECK(std::memcmp(piece.data, stream.data() + handed, piece.len) == 0);
          handed += piece.len;
        }
        // Whatever arrived has gone on: nothing is kept back once the header passed.
        HOST_CHECK(handed == taken);
        break;
    }
    buffer.release();
    before = state;
  }
  HOST_CHECK(taken == stream.size());
  return handed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static ChunkBuffer buffer;
  static std::vector<std::size_t> cuts;
  host_fuzz::Reader in(data, size);
  const uint8_t head = in.u8();
  const Arming arming = (head >> 6) <= 1   ? Arming::request
                        : (head >> 6) == 2 ? Arming::null_request
                                           : Arming::never;
  const std::string_view request = in.bytes(head & 0x1F);
  cuts.clear();
  for (unsigned n = in.u8(); n > 0; --n) {
    cuts.push_back(in.u8());
  }
  std::string_view stream = in.rest();
  if (stream.size() > kChunkBuffer) {
    stream = stream.substr(0, kChunkBuffer);
  }

  static znehost::ReplyScreen whole;
  arm(whole, arming, request);
  const std::size_t whole_handed = feed(whole, stream, {}, buffer);
  const Outcome decision(whole);

  const Decision model = expected(arming, request, stream);
  HOST_CHECK(decision.state == model.state);
  HOST_CHECK(decision.fault == model.fault);
  HOST_CHECK(whole_handed == (model.state == State::passing ? stream.size() : 0));
  if (model.fault == Fault::exception) {
    namespace mb = modbus;
    HOST_CHECK(decision.exception == byte(stream, mb::kByteCountOffset));
    // A whole exception reply, and nothing after it: the unit has answered.
    HOST_CHECK(decision.answered ==
               (stream.size() == mb::kExceptionReplySize &&
                be16(stream, mb::kLengthOffset) == mb::kExceptionReplySize - mb::kLengthFieldEnd));
  } else {
    HOST_CHECK(decision.exception == 0);
    HOST_CHECK(!decision.answered);
  }

  static znehost::ReplyScreen chunked;
  arm(chunked, arming, request);
  const std::size_t chunked_handed = feed(chunked, stream, cuts, buffer);
  HOST_CHECK(chunked_handed == whole_handed);
  HOST_CHECK(Outcome(chunked) == decision);

  // Armed anew, the screen has forgotten this reply: the same stream is decided the same way.
  arm(chunked, arming, request);
  feed(chunked, stream, {}, buffer);
  HOST_CHECK(Outcome(chunked) == decision);
  return 0;
}
