#include "output/output.h"

#include <cstdio>

#include "base/run_stats.h"

namespace znehost {

Output::Output(std::ostream& out, Format format)
    : buffer_(out), format_(format), sink_(format.entry().make(buffer_, clock_)) {}

Output::Output(int fd, Format format)
    : buffer_(fd), format_(format), sink_(format.entry().make(buffer_, clock_)) {}

Output::~Output() {
  flush();
}

std::string summary_line(const DeviceSummary& s) {
  std::string line = "device " + std::to_string(s.device) + " (" + s.port + "): rounds " +
                     std::to_string(s.rounds) + ", records " + std::to_string(s.records) +
                     ", stored " + std::to_string(s.stored) + ", lost " + std::to_string(s.lost) +
                     ", bad replies " + std::to_string(s.bad_replies);
  // Each count with what it is made of: a reason and its count as "reason ×N", an exception
  // reply by its code.
  auto times = [](uint64_t n) { return " \u00d7" + std::to_string(n); };
  if (s.bad_replies > 0) {
    std::string reasons;
    auto add = [&reasons](const std::string& reason) {
      reasons += (reasons.empty() ? "" : ", ") + reason;
    };
    for (std::size_t i = 0; i < s.bad_by_fault.size(); ++i) {
      const auto fault = static_cast<ReplyFault>(i);
      if (s.bad_by_fault[i] == 0) {
        continue;
      }
      if (fault != ReplyFault::exception) {
        add(std::string(reply_fault_name(fault)) + times(s.bad_by_fault[i]));
        continue;
      }
      for (const DeviceStats::ExceptionCount& e : s.exceptions) {
        if (e.count != 0) {
          char code[8];
          std::snprintf(code, sizeof code, "0x%02x", e.code);
          add(std::string("exception ") + code + times(e.count));
        }
      }
      if (s.other_exceptions != 0) {
        add("other exceptions" + times(s.other_exceptions));
      }
    }
    line += " (" + reasons + ")";
  }
  line += ", no replies " + std::to_string(s.no_replies) + ", port errors " +
          std::to_string(s.port_errors);
  if (s.port_errors > 0 && s.last_port_error[0] != '\0') {
    line += std::string(" (last: ") + s.last_port_error.data() + ")";
  }
  return line;
}

void Sink::end_run(const RunSummary& summary, std::ostream& err) {
  if (!summary.output_failure.empty()) {
    err << "zne-host: " << summary.output_failure << '\n';
  }
  for (const DeviceSummary& stats : summary.devices) {
    err << "zne-host: " << summary_line(stats) << '\n';
  }
}

}  // namespace znehost
