// Why the host's reply screen rejected a reply: the first check the reply failed; or that it
// dropped a late copy of the reply to an earlier request (stale_reply). Counted per device by
// the poll loop and reported by the metrics, so it lives below both.
#pragma once

#include <array>
#include <cstddef>

namespace znehost {

enum class ReplyFault {
  none,
  unarmed,  // nothing was requested, or the request was not a read
  transaction_id,
  protocol_id,
  unit_id,
  exception,
  function,
  byte_count,
  stale_reply,  // a late copy of an earlier reply, dropped whole while the round goes on
};

// The faults' names, by their value: "transaction id", "exception", ...; "" for none.
inline constexpr std::array<const char*, 9> kReplyFaultNames = {
    "",          "no request", "transaction id", "protocol id", "unit id",
    "exception", "function",   "byte count",     "stale reply"};
constexpr std::size_t kReplyFaultCount = kReplyFaultNames.size();
static_assert(static_cast<std::size_t>(ReplyFault::stale_reply) + 1 == kReplyFaultCount,
              "one name for each fault, the last fault last");

constexpr const char* reply_fault_name(ReplyFault fault) {
  const auto i = static_cast<std::size_t>(fault);
  return i < kReplyFaultCount ? kReplyFaultNames[i] : "";
}

}  // namespace znehost
