// What zne-host reports: publishes, alarm checks, stored and lost history, timeouts, bad replies,
// dropped bytes, the plug-in's own lines and run-time errors, in the format asked for (see
// formats.h for the formats, sink.h for the events).
//
// An Output is the buffer the events are written into, the clock they are stamped with and the
// format's sink. Events go straight to the sink; nothing here knows one format from another.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "output/event_clock.h"
#include "output/formats.h"
#include "output/log.h"
#include "output/output_buffer.h"
#include "output/sink.h"

namespace znehost {

struct OutputOptions {
  // Through the quiet filter (make_quiet_filter()).
  bool quiet = false;
  // With quiet: the plug-in's own lines still go through.
  bool plugin_log = false;
  // The buffer's (see OutputBuffer).
  std::size_t capacity = OutputBuffer::kDefaultCapacity;
};

class Output {
 public:
  // Writes to the stream buffer `out` has now (see OutputBuffer).
  Output(std::ostream& out, Format format, const OutputOptions& options = {});
  // Writes to the file descriptor `fd` with write(2), without waiting on a pipe, a terminal or
  // a socket (see OutputBuffer). When `fd` is the journal's stream ($JOURNAL_STREAM), the sink
  // writes in the journal's flavour (SinkStyle).
  Output(int fd, Format format, const OutputOptions& options = {});
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Format format() const { return format_; }
  // Where every event goes.
  Sink& sink() { return *sink_; }
  // Puts a sink of the caller's in front of the format's: `wrap` gets the one there is (to pass
  // events on to, or not) and the buffer and clock it writes with. Before any event.
  using SinkWrapper =
      std::function<std::unique_ptr<Sink>(std::unique_ptr<Sink> inner, OutputBuffer&, EventClock&)>;
  void wrap_sink(const SinkWrapper& wrap) { sink_ = wrap(std::move(sink_), buffer_, clock_); }
  // The clock the events are stamped with; the history rows take their time from it too.
  EventClock& clock() { return clock_; }

  // The events, as Sink has them.
  // The events, as Sink has them; each one whole event of the buffer's.
  void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
               const NamedValues& values = {}) {
    sink_->publish(device, data_id, data, len, flag, values);
    buffer_.end_event();
  }
  void restored(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                std::string_view read_at, const NamedValues& values = {}) {
    sink_->restored(device, data_id, data, len, read_at, values);
    buffer_.end_event();
  }
  void alarm(uint32_t device, const AlarmView& alarm) {
    sink_->alarm(device, alarm);
    buffer_.end_event();
  }
  void record_checked(const RoundRecord& record) {
    sink_->record_checked(record);
    buffer_.end_event();
  }
  void device_added(const DeviceInfo& device) {
    sink_->device_added(device);
    buffer_.end_event();
  }
  void round_end(uint32_t device, bool published) {
    sink_->round_end(device, published);
    buffer_.end_event();
  }
  void history(uint32_t device, std::size_t len, int64_t row) {
    sink_->history(device, len, row);
    buffer_.end_event();
  }
  void lost(uint32_t device, std::string_view reason) {
    sink_->lost(device, reason);
    buffer_.end_event();
  }
  void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s, unsigned timeout_ms) {
    sink_->no_reply(device, held, age_s, timeout_ms);
    buffer_.end_event();
  }
  void dropped(uint32_t device, uint64_t bytes) {
    sink_->dropped(device, bytes);
    buffer_.end_event();
  }
  void bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                 std::string_view hint) {
    sink_->bad_reply(device, code, reason, hint);
    buffer_.end_event();
  }
  void log(uint32_t device, std::string_view text) {
    sink_->log(device, text);
    buffer_.end_event();
  }
  void error(uint32_t device, std::string_view text) {
    sink_->error(device, text);
    buffer_.end_event();
  }
  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields = nullptr) {
    sink_->stored_record(row, device, data_id, time, record, fields);
    buffer_.end_event();
  }
  void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields = nullptr) {
    sink_->decoded_record(record, fields);
    buffer_.end_event();
  }
  // Writes out what is buffered, then the end of the run to `err`, with the count of events
  // standard output did not take.
  void end_run(const RunSummary& summary, Log& err);

  // Writes out what is buffered, and says so once events were dropped and the reader takes
  // data again. False once a write has failed.
  bool flush();
  // At the end of a run: what is queued for a reader that is slow (see OutputBuffer::finish()).
  void finish(int stop_fd, std::optional<std::chrono::milliseconds> limit);
  // Whether output waits for write_fd() to become writable.
  bool wants_write() const { return buffer_.wants_write(); }
  int write_fd() const { return buffer_.write_fd(); }
  uint64_t events_not_written() const { return buffer_.events_not_written(); }
  bool journal() const { return style_.journal; }
  bool pending() const { return buffer_.pending(); }
  bool writes_a_file() const { return buffer_.writes_a_file(); }
  bool failed() const { return buffer_.failed(); }
  const std::string& failure() const { return buffer_.failure(); }

 private:
  OutputBuffer buffer_;
  EventClock clock_;
  Format format_;
  SinkStyle style_;
  // Declared after the buffer and the clock it writes with, so that it goes first.
  std::unique_ptr<Sink> sink_;
};

}  // namespace znehost
