// Fuzz target: the simulator's request path, the cutting of a client's byte stream into MBAP
// frames and the unit's answer to each, as a connection of tq8240r-sim runs them.
//
// The stream comes in chunks of any size. Each reply is held against the documented answers,
// worked out here from the stream's own bytes and the register image, not from the simulator's
// code: a 6-byte MBAP prefix whose length field (2 to 254) counts the bytes after it makes a
// frame; any other length ends the connection, and nothing is answered from that point. A read
// of holding registers (function 3, a 5-byte PDU) for 1 to 161 registers within 0..160 gets the
// image's bytes, high byte first, after the byte count (the low 8 bits of twice the quantity);
// another function gets exception 01; a PDU of another size, a quantity of 0 or above 161
// exception 03; registers beyond 160 exception 02. Every reply echoes the transaction id, the
// protocol id and the unit id. What the chunks leave unanswered is what the stream holds after
// its last whole frame.
//
// Input:
//   byte 0     the seed of the register image
//   byte 1     the number of chunks cut from the front of the stream, then one byte per chunk
//              giving its length (0: an empty chunk)
//   the rest   the stream; what the chunks leave of it comes as one last chunk
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_fuzz.h"
#include "stream.h"
#include "tqsim/simulator.h"

namespace {

constexpr const char* kTarget = "fuzz_sim_requests";

using Bytes = std::vector<uint8_t>;
using Result = tqsim::detail::FrameAssembler::Result;

unsigned be16(const uint8_t* p) {
  return static_cast<unsigned>(p[0] << 8 | p[1]);
}

// The documented answer to the whole frame `f` (its MBAP prefix, unit id and PDU).
Bytes documented_answer(const tqsim::Registers& image, const Bytes& f) {
  const std::size_t pdu = f.size() - 7;
  const uint8_t function = f[7];
  uint8_t exception = 0;
  unsigned start = 0;
  unsigned quantity = 0;
  if (function != 3) {
    exception = 0x01;
  } else if (pdu != 5) {
    exception = 0x03;
  } else {
    start = be16(&f[8]);
    quantity = be16(&f[10]);
    if (quantity == 0 || quantity > 161) {
      exception = 0x03;
    } else if (start + quantity > 161) {
      exception = 0x02;
    }
  }
  Bytes reply = {f[0], f[1], f[2], f[3], 0, 0, f[6]};
  if (exception != 0) {
    reply.push_back(static_cast<uint8_t>(function | 0x80));
    reply.push_back(exception);
  } else {
    reply.push_back(3);
    reply.push_back(static_cast<uint8_t>((2 * quantity) & 0xFF));
    for (unsigned r = start; r < start + quantity; ++r) {
      reply.push_back(static_cast<uint8_t>(image[r] >> 8));
      reply.push_back(static_cast<uint8_t>(image[r] & 0xFF));
    }
  }
  const std::size_t after_length = reply.size() - 6;
  reply[4] = static_cast<uint8_t>(after_length >> 8);
  reply[5] = static_cast<uint8_t>(after_length & 0xFF);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  host_fuzz::Reader in(data, size);
  tqsim::Options opts;
  uint32_t state = 0x9E3779B9u * (in.u8() + 1u);
  for (uint16_t& r : opts.registers) {
    state = state * 1664525u + 1013904223u;
    r = static_cast<uint16_t>(state >> 16);
  }
  std::vector<std::size_t> chunks(in.u8());
  for (std::size_t& c : chunks) {
    c = in.u8();
  }
  const std::string_view rest = in.rest();
  const Bytes stream(rest.begin(), rest.end());
  chunks.push_back(stream.size());

  tqsim::detail::Responder responder(opts);
  tqsim::detail::FrameAssembler frames;
  Bytes frame;
  std::size_t fed = 0;
  std::size_t answered_to = 0;  // the stream's bytes taken as frames so far
  std::size_t replies = 0;
  for (std::size_t c : chunks) {
    const std::size_t len = std::min(c, stream.size() - fed);
    frames.feed(stream.data() + fed, len);
    fed += len;
    for (;;) {
      const Result result = frames.next(frame);
      const std::size_t left = fed - answered_to;
      const uint8_t* const at = stream.data() + answered_to;
      const std::size_t length = left >= 6 ? be16(at + 4) : 0;
      if (left < 6 || (length >= 2 && length <= 254 && left < 6 + length)) {
        HOST_CHECK(result == Result::need_more);
        HOST_CHECK(frames.pending() == left);
        break;
      }
      if (length < 2 || length > 254) {
        // The connection ends here: nothing after it is answered.
        HOST_CHECK(result == Result::bad_length);
        HOST_CHECK(responder.requests() == replies);
        return 0;
      }
      HOST_CHECK(result == Result::frame);
      HOST_CHECK(frame == Bytes(at, at + 6 + length));
      answered_to += 6 + length;
      const tqsim::detail::Reply reply = responder.respond(frame.data(), frame.size());
      HOST_CHECK(!reply.hang_up);
      HOST_CHECK(reply.bytes == documented_answer(opts.registers, frame));
      responder.handled();
      ++replies;
    }
  }
  HOST_CHECK(answered_to + frames.pending() == stream.size());
  HOST_CHECK(responder.requests() == replies);
  return 0;
}
