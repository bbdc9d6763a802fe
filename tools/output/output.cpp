/*
 * Ties a format's sink to the buffer it writes into, and words the summary at the end of a run.
 * Events go from the sink to the buffer, and flush() hands them on to the stream or descriptor,
 * adding a report when events were dropped. The end of the run flushes first, so that the count of
 * unwritten events is up to date when the sink reports it.
 */
#include "output/output.h"

#include <cstdio>
#include <cstdlib>

#include "base/run_stats.h"
#include "output/log.h"

namespace znehost {

Output::Output(std::ostream& out, Format format, const OutputOptions& options)
    : buffer_(out, options.capacity),
      format_(format),
      sink_(format.entry().make(buffer_, clock_, style_)) {
  // The filter takes ownership of the format's sink and shares its buffer and clock.
  if (options.quiet) {
    sink_ = make_quiet_filter(std::move(sink_), buffer_, clock_, options.plugin_log);
  }
}

Output::Output(int fd, Format format, const OutputOptions& options)
    : buffer_(fd, options.capacity),
      format_(format),
      style_{is_journal_stream(fd)},
      sink_(format.entry().make(buffer_, clock_, style_)) {
  if (options.quiet) {
    sink_ = make_quiet_filter(std::move(sink_), buffer_, clock_, options.plugin_log);
  }
}

Output::~Output() {
  flush();
}

bool Output::flush() {
  buffer_.end_event();
  bool ok = buffer_.flush();
  // The report is an event itself, written after the first flush, so it needs its own end_event()
  // and a second flush, whose result is the one returned.
  if (const auto report = buffer_.take_drop_report()) {
    sink_->output_dropped(report->events, report->seconds);
    buffer_.end_event();
    ok = buffer_.flush();
  }
  return ok;
}

void Output::finish(int stop_fd, std::optional<std::chrono::milliseconds> limit) {
  flush();
  buffer_.finish(stop_fd, limit);
}

void Output::end_run(const RunSummary& summary, Log& err) {
  flush();
  if (buffer_.events_not_written() == 0) {
    sink_->end_run(summary, err);
    return;
  }
  // The caller's summary is const, so the count goes into a copy, made only when there is
  // something to add.
  RunSummary counted = summary;
  counted.output_not_written = buffer_.events_not_written();
  sink_->end_run(counted, err);
}

void Sink::round_end(uint32_t, bool) {}

void Sink::device_added(const DeviceInfo&) {}

void Sink::alarm_change(uint32_t device, const AlarmView& alarm) {
  // The parameter hides the method of the same name, hence this->.
  this->alarm(device, alarm);
}

std::string summary_line(const DeviceSummary& s) {
  std::string line = "device " + std::to_string(s.device) + " (" + s.port + "): rounds " +
                     std::to_string(s.rounds);
  if (s.rounds_skipped > 0) {
    line += ", rounds skipped " + std::to_string(s.rounds_skipped);
  }
  line += ", records " + std::to_string(s.records) + ", stored " + std::to_string(s.stored) +
          ", lost " + std::to_string(s.lost) + ", bad replies " + std::to_string(s.bad_replies);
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
      // Exceptions are listed by code instead of as one reason, for example "bad replies 3
      // (exception 0x02 ×2, other exceptions ×1)".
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

Priority summary_priority(const DeviceSummary& s) {
  // A device without a single record is a warning even if nothing was lost: 10 records and 0 lost
  // give a notice, 0 records a warning.
  return s.lost > 0 || s.records == 0 ? Priority::warning : Priority::notice;
}

void Sink::end_run(const RunSummary& summary, Log& err) {
  if (!summary.output_failure.empty()) {
    err.error(summary.output_failure);
  }
  for (const DeviceSummary& stats : summary.devices) {
    err.write(summary_priority(stats), summary_line(stats));
  }
  if (summary.output_not_written > 0) {
    err.warning(std::to_string(summary.output_not_written) +
                " output events not written: standard output was not read");
  }
}

}  // namespace znehost
