// What one device did in a run (the counters the poll loop keeps and the metrics report), and
// what the run did.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/reply_fault.h"

namespace znehost {

struct DeviceStats {
  uint32_t device = 0;
  uint64_t rounds = 0;
  // Slots that passed wholly while an earlier round still ran (a slow reply, a timeout longer
  // than the interval): no round was started for them.
  uint64_t rounds_skipped = 0;
  uint64_t records = 0;  // published
  uint64_t stored = 0;   // committed to the history database
  uint64_t lost = 0;     // not stored
  uint64_t bad_replies = 0;
  std::array<uint32_t, kReplyFaultCount> bad_by_fault{};
  uint64_t no_replies = 0;
  uint64_t port_errors = 0;  // cannot open or connect, read or write failures, a streaming unit
  // The exception codes of rejected exception replies, each with its count, in the order first
  // seen; codes beyond the table are counted in other_exceptions.
  struct ExceptionCount {
    uint8_t code = 0;
    uint32_t count = 0;
  };
  std::array<ExceptionCount, 4> exceptions{};
  uint32_t other_exceptions = 0;
  std::array<char, 96> last_port_error{};  // the text of the last port error, cut to fit
};

// A device's figures at the end of a run, with its port for the summary line.
struct DeviceSummary : DeviceStats {
  std::string port;
};

struct RunSummary {
  std::vector<DeviceSummary> devices;
  bool stopped = false;             // ended by stop_fd
  std::string output_failure;       // why the output failed; empty when it did not
  uint64_t output_not_written = 0;  // events standard output did not take (a stalled reader)
  // Record caches that could not be written, one line each ("cache PATH: ..."): every other
  // cache was written, and every summary line comes before them.
  std::vector<std::string> cache_failures;
  // What ended the run before its time (a plug-in call that threw), with its exit status; empty
  // when nothing did.
  std::string failure;
  int failure_status = 0;
  // Records lost by devices that a reload took out of the run (their summary lines are out).
  uint64_t removed_lost = 0;
};

}  // namespace znehost
