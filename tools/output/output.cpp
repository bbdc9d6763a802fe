#include "output/output.h"

#include "loop/host.h"

namespace znehost {

Output::Output(std::ostream& out, Format format)
    : buffer_(out), format_(format), sink_(format.entry().make(buffer_, clock_)) {}

Output::Output(int fd, Format format)
    : buffer_(fd), format_(format), sink_(format.entry().make(buffer_, clock_)) {}

Output::~Output() {
  flush();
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
