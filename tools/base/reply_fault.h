// Why the host's reply screen rejected a reply: the first check the reply failed. Counted per
// device by the poll loop and reported by the metrics, so it lives below both.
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
};

// The faults' names, by their value: "transaction id", "exception", ...; "" for none.
inline constexpr std::array<const char*, 8> kReplyFaultNames = {
    "",        "no request", "transaction id", "protocol id",
    "unit id", "exception",  "function",       "byte count"};
constexpr std::size_t kReplyFaultCount = kReplyFaultNames.size();
static_assert(static_cast<std::size_t>(ReplyFault::byte_count) + 1 == kReplyFaultCount,
              "one name for each fault, the last fault last");

constexpr const char* reply_fault_name(ReplyFault fault) {
  const auto i = static_cast<std::size_t>(fault);
  return i < kReplyFaultCount ? kReplyFaultNames[i] : "";
}

}  // namespace znehost
