// get_ttime() answered by the test, so that the stamp of one call is told from another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "recording_controller.h"
#include "zne/controller.h"

namespace testing_support {

// While it lives, call n of get_ttime() (counted from 1) returns stamp(n), and the time it was
// given is kept in `args`. With a controller to log to, each call is also entered among the
// controller's calls as "ttime", so that its place among the framework calls shows.
class ScriptedClock {
 public:
  explicit ScriptedClock(RecordingController* log = nullptr)
      : answer_([this, log](boost::posix_time::ptime t) {
          args.push_back(t);
          if (log != nullptr) {
            Call c;
            c.op = "ttime";
            log->calls.push_back(c);
          }
          ttime out{};
          const std::vector<uint8_t> bytes = stamp(args.size());
          for (std::size_t i = 0; i < ttime::kPackedSize; ++i)
            out.packed[i] = bytes[i];
          return out;
        }) {}

  // The 7 packed bytes that call n answers: no byte is 0, and calls 1 to 15 share none.
  static std::vector<uint8_t> stamp(std::size_t n) {
    std::vector<uint8_t> out(ttime::kPackedSize);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint8_t>(0x10 * (n % 15) + i + 1);
    return out;
  }

  std::vector<boost::posix_time::ptime> args;

 private:
  zne::TtimeOverride answer_;
};

}  // namespace testing_support
