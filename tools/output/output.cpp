#include "output/output.h"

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
  if (s.bad_replies > 0) {
    std::string reasons;
    for (std::size_t i = 0; i < s.bad_by_fault.size(); ++i) {
      if (s.bad_by_fault[i] != 0) {
        reasons += (reasons.empty() ? "" : ", ") +
                   std::string(reply_fault_name(static_cast<ReplyFault>(i))) + " " +
                   std::to_string(s.bad_by_fault[i]);
      }
    }
    line += " (" + reasons + ")";
  }
  line += ", no replies " + std::to_string(s.no_replies) + ", port errors " +
          std::to_string(s.port_errors);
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
