// Fuzz target: the host's screening of what a port delivers against the request just sent
// (ReplyScreen), with any request after any earlier ones, and any byte stream cut into any
// chunks.
//
// The screen remembers the last 8 reads armed before this one. A reply to one of them ahead of
// this request's reply (its transaction id and unit id, not both this request's, protocol id 0,
// its function code or that code's exception form, and an MBAP length giving a frame of 9 to
// 512 bytes) is stale: dropped whole, by that length, and the screening starts again after it.
// A passing reply goes on up to its size (its header and the registers asked for); behind it,
// a reply to this request or one of the 7 remembered before it is stale likewise, and from the
// first header that is none the rest is surplus.
//
// What must hold, chunk by chunk: the state goes from holding to passing or to rejected and
// never back, and is the one the stream so far calls for; each stale reply is reported by the
// take() in which its header ends, with its transaction id and size; while holding nothing is
// handed on, and the bytes of the reply's header so far are held (none while a stale reply is
// being dropped); once passing, the pieces handed on are exactly the stream's bytes in order
// from the reply's first to its end, after the stale replies; what came behind the reply and is
// no copy is counted as surplus once its header is in; once rejected nothing more is handed on,
// and
// nothing was before. At the end the decision (state, fault, reason, code, exception, whether
// the unit has answered) is the one for the whole stream taken in one chunk, the one the
// header's fields call for, and the same again after the screen is armed anew, unless that
// arming pushed a stale reply's request out of the 8 remembered.
//
// Input:
//   byte 0     bits 0-4: the request's length; bit 5: earlier armings come first; bits 6-7: 0 or
//              1 armed with that many request bytes, 2 armed with no request (a null pointer),
//              3 never armed
//   if bit 5   a byte whose bits 0-3 give the number of earlier armings, then each as byte 0
//              gives the last one (bit 5 unused) with its request bytes
//   ...        the request bytes
//   next byte  the number of chunks cut from the front of the stream, then one byte per chunk
//              giving its length (0: an empty chunk)
//   the rest   the stream; what the chunks leave of it comes as one last chunk
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

constexpr std::size_t kHeader = znehost::ReplyScreen::kHeaderSize;

// What a reply is checked against: a read request's transaction id, unit id and function.
struct Read {
  uint16_t transaction_id;
  uint8_t unit_id;
  uint8_t function;
};

bool is_read(Arming arming, std::string_view request) {
  return arming == Arming::request && request.size() >= modbus::kReadRequestSize;
}

Read read_of(std::string_view request) {
  return {be16(request, modbus::kTransactionIdOffset), byte(request, modbus::kUnitIdOffset),
          byte(request, modbus::kFunctionOffset)};
}

// The reads armed before, oldest first; the screen remembers the last kRemembered of them.
constexpr std::size_t kRemembered = 8;
constexpr std::size_t kLargestStale = 512;

struct History {
  std::vector<Read> reads;

  void armed(Arming arming, std::string_view request) {
    if (is_read(arming, request)) {
      reads.push_back(read_of(request));
    }
  }
  // Whether `header` is that of a reply to one of the remembered reads.
  bool answers_one(std::string_view header) const {
    const std::size_t from = reads.size() > kRemembered ? reads.size() - kRemembered : 0;
    const uint8_t function = byte(header, modbus::kFunctionOffset);
    for (std::size_t i = from; i < reads.size(); ++i) {
      const Read& r = reads[i];
      if (r.transaction_id == be16(header, modbus::kTransactionIdOffset) &&
          r.unit_id == byte(header, modbus::kUnitIdOffset) &&
          (function == r.function || function == (r.function | modbus::kExceptionBit))) {
        return true;
      }
    }
    return false;
  }
};

// A stale reply in the stream: where it starts, and its size by its MBAP length.
struct Stale {
  std::size_t at;
  std::size_t size;
  uint16_t transaction_id;
  bool operator==(const Stale& o) const {
    return at == o.at && size == o.size && transaction_id == o.transaction_id;
  }
};

// What the screen is to decide for `stream` against `request` after the reads of `history`:
// the stale replies dropped ahead of the reply, where the reply starts, and the state and, when
// rejected, the field at fault, in the order the fields are checked.
struct Decision {
  State state = State::holding;
  Fault fault = Fault::none;
  std::vector<Stale> stale;
  std::size_t reply = 0;      // where the reply starts in the stream (its end when none has)
  std::size_t reply_end = 0;  // where a passing reply ends (past the stream, when it is cut)
  // Behind a passing reply: where the first header that is no copy starts (npos: none), and
  // where the copies behind it end.
  std::size_t surplus_from = std::string_view::npos;
  std::size_t behind_end = 0;
  // What the screen has left behind the reply once the whole stream is in.
  bool trailing(std::size_t size) const {
    return state == State::passing && size >= reply_end &&
           (surplus_from != std::string_view::npos || behind_end != size);
  }

  // The state once `taken` bytes of the stream are in.
  State state_at(bool read, std::size_t taken) const {
    if (!read) {
      return taken == 0 ? State::holding : state;
    }
    return taken >= reply + kHeader ? state : State::holding;
  }
};

void expect(Arming arming, std::string_view request, std::string_view stream,
            const History& history, Decision& d) {
  d = Decision{};
  if (stream.empty()) {
    return;
  }
  if (!is_read(arming, request)) {
    d.state = State::rejected;
    d.fault = Fault::unarmed;
    return;
  }
  namespace mb = modbus;
  const uint16_t tid = be16(request, mb::kTransactionIdOffset);
  std::size_t at = 0;
  while (at + kHeader <= stream.size()) {
    const std::string_view header = stream.substr(at, kHeader);
    // The MBAP length counts what follows it: the unit id and the PDU.
    const std::size_t size = mb::kLengthFieldEnd + be16(header, mb::kLengthOffset);
    // The reply under way is the request's transaction id at the request's unit.
    const bool answers_this = be16(header, mb::kTransactionIdOffset) == tid &&
                              byte(header, mb::kUnitIdOffset) == byte(request, mb::kUnitIdOffset);
    if (answers_this || be16(header, mb::kProtocolIdOffset) != 0 || size < kHeader ||
        size > kLargestStale || !history.answers_one(header)) {
      break;
    }
    d.stale.push_back({at, size, be16(header, mb::kTransactionIdOffset)});
    at += size;
  }
  d.reply = std::min(at, stream.size());
  if (stream.size() - d.reply < kHeader) {
    return;
  }
  const std::string_view reply = stream.substr(d.reply);
  const uint8_t function = byte(request, mb::kFunctionOffset);
  const unsigned quantity = be16(request, mb::kQuantityOffset);
  d.state = State::rejected;
  if (be16(reply, mb::kTransactionIdOffset) != tid) {
    d.fault = Fault::transaction_id;
  } else if (be16(reply, mb::kProtocolIdOffset) != 0) {
    d.fault = Fault::protocol_id;
  } else if (byte(reply, mb::kUnitIdOffset) != byte(request, mb::kUnitIdOffset)) {
    d.fault = Fault::unit_id;
  } else if (byte(reply, mb::kFunctionOffset) == (function | mb::kExceptionBit)) {
    d.fault = Fault::exception;
  } else if (byte(reply, mb::kFunctionOffset) != function) {
    d.fault = Fault::function;
  } else if (byte(reply, mb::kByteCountOffset) != ((2 * quantity) & 0xFF)) {
    // The byte count holds the low 8 bits of the register bytes asked for.
    d.fault = Fault::byte_count;
  } else {
    d.state = State::passing;
  }
  if (d.state != State::passing) {
    return;
  }
  d.reply_end = d.reply + kHeader + 2 * std::size_t{quantity};
  // Behind the whole reply the request answered is one of the earlier ones.
  History behind = history;
  behind.reads.push_back(read_of(request));
  at = d.reply_end;
  while (at + kHeader <= stream.size()) {
    const std::string_view header = stream.substr(at, kHeader);
    const std::size_t size = mb::kLengthFieldEnd + be16(header, mb::kLengthOffset);
    if (be16(header, mb::kProtocolIdOffset) != 0 || size < kHeader || size > kLargestStale ||
        !behind.answers_one(header)) {
      d.surplus_from = at;
      break;
    }
    d.stale.push_back({at, size, be16(header, mb::kTransactionIdOffset)});
    at += size;
  }
  d.behind_end = at;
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
// each step against `d` (`read`: a read is armed); returns how many of its bytes were handed on.
std::size_t feed(znehost::ReplyScreen& screen, std::string_view stream,
                 const std::vector<std::size_t>& cuts, bool read, const Decision& d,
                 ChunkBuffer& buffer) {
  static std::vector<znehost::ReplyScreen::Piece> pieces;
  std::size_t taken = 0;    // stream bytes given to the screen so far
  std::size_t handed = 0;   // stream bytes handed on so far
  std::size_t surplus = 0;  // bytes behind the reply counted as surplus so far
  std::size_t dropped = 0;  // stale replies whose header is in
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
    HOST_CHECK(state == d.state_at(read, taken));

    // Each stale reply is said by the take() its header ends in.
    const std::size_t first = dropped;
    while (dropped < d.stale.size() && d.stale[dropped].at + kHeader <= taken) {
      ++dropped;
    }
    HOST_CHECK(screen.stale() == dropped - first);
    for (std::size_t k = first; k < dropped && k - first < 4; ++k) {
      char text[96];
      std::snprintf(text, sizeof text, "a late copy of the reply to request 0x%04x (%zu bytes)",
                    static_cast<unsigned>(d.stale[k].transaction_id), d.stale[k].size);
      HOST_CHECK(screen.stale_reason(k - first) == text);
    }
    surplus += screen.surplus();
    HOST_CHECK(surplus ==
               (d.surplus_from != std::string_view::npos && taken >= d.surplus_from + kHeader
                    ? taken - d.surplus_from
                    : 0));

    switch (state) {
      case State::holding: {
        HOST_CHECK(before == State::holding);
        HOST_CHECK(pieces.empty());
        // The reply's header starts after the last stale reply whose header is in; while that
        // one is still being dropped, nothing is held.
        const std::size_t start =
            dropped == 0 ? 0 : d.stale[dropped - 1].at + d.stale[dropped - 1].size;
        HOST_CHECK(screen.held() == (taken > start ? taken - start : 0));
        HOST_CHECK(screen.held() < kHeader);
        break;
      }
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
          HOST_CHECK(d.reply + handed + piece.len <= taken);
          HOST_CHECK(std::memcmp(piece.data, stream.data() + d.reply + handed, piece.len) == 0);
          handed += piece.len;
        }
        // Whatever of the reply arrived has gone on, up to its end: nothing is kept back once
        // the header passed.
        HOST_CHECK(d.reply + handed == std::min(taken, d.reply_end));
        break;
    }
    buffer.release();
    before = state;
  }
  HOST_CHECK(taken == stream.size());
  HOST_CHECK(dropped == d.stale.size());
  HOST_CHECK(screen.trailing() == d.trailing(stream.size()));
  return handed;
}

struct Arm {
  Arming arming;
  std::string_view request;
};

Arm read_arming(host_fuzz::Reader& in, uint8_t head) {
  const Arming arming = (head >> 6) <= 1   ? Arming::request
                        : (head >> 6) == 2 ? Arming::null_request
                                           : Arming::never;
  return {arming, in.bytes(head & 0x1F)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static ChunkBuffer buffer;
  static std::vector<std::size_t> cuts;
  static std::vector<Arm> earlier;
  static History history;
  static Decision model;
  static Decision again;
  host_fuzz::Reader in(data, size);
  const uint8_t head = in.u8();
  earlier.clear();
  if ((head & 0x20) != 0) {
    for (unsigned n = in.u8() & 0x0F; n > 0; --n) {
      earlier.push_back(read_arming(in, in.u8()));
    }
  }
  const Arm current = read_arming(in, head);
  const Arming arming = current.arming;
  const std::string_view request = current.request;
  cuts.clear();
  for (unsigned n = in.u8(); n > 0; --n) {
    cuts.push_back(in.u8());
  }
  std::string_view stream = in.rest();
  if (stream.size() > kChunkBuffer) {
    stream = stream.substr(0, kChunkBuffer);
  }

  // Two screens with the same past: one takes the stream whole, the other in chunks.
  znehost::ReplyScreen whole;
  znehost::ReplyScreen chunked;
  history.reads.clear();
  for (const Arm& a : earlier) {
    arm(whole, a.arming, a.request);
    arm(chunked, a.arming, a.request);
    history.armed(a.arming, a.request);
  }
  const bool read = is_read(arming, request);
  expect(arming, request, stream, history, model);

  arm(whole, arming, request);
  const std::size_t whole_handed = feed(whole, stream, {}, read, model, buffer);
  const Outcome decision(whole);
  HOST_CHECK(decision.state == model.state);
  HOST_CHECK(decision.fault == model.fault);
  HOST_CHECK(
      whole_handed ==
      (model.state == State::passing ? std::min(stream.size(), model.reply_end) - model.reply : 0));
  if (model.fault == Fault::exception) {
    namespace mb = modbus;
    const std::string_view reply = stream.substr(model.reply);
    HOST_CHECK(decision.exception == byte(reply, mb::kByteCountOffset));
    // A whole exception reply, and nothing after it: the unit has answered.
    HOST_CHECK(decision.answered ==
               (reply.size() == mb::kExceptionReplySize &&
                be16(reply, mb::kLengthOffset) == mb::kExceptionReplySize - mb::kLengthFieldEnd));
  } else {
    HOST_CHECK(decision.exception == 0);
    HOST_CHECK(!decision.answered);
  }

  arm(chunked, arming, request);
  const std::size_t chunked_handed = feed(chunked, stream, cuts, read, model, buffer);
  HOST_CHECK(chunked_handed == whole_handed);
  HOST_CHECK(Outcome(chunked) == decision);

  // Armed anew, the screen has forgotten this reply, and remembers this request as an earlier
  // one: the same stream is decided the same way unless that pushed a stale reply's request out.
  history.armed(arming, request);
  expect(arming, request, stream, history, again);
  arm(chunked, arming, request);
  feed(chunked, stream, {}, read, again, buffer);
  if (again.stale == model.stale) {
    HOST_CHECK(Outcome(chunked) == decision);
  } else {
    HOST_CHECK(Outcome(chunked).state == again.state && Outcome(chunked).fault == again.fault);
  }
  return 0;
}
