// What zne-host reports: publishes, alarm checks, stored and lost history, timeouts, bad replies,
// dropped bytes, the plug-in's own lines and run-time errors, in the format asked for (see
// formats.h for the formats, sink.h for the events).
//
// An Output is the buffer the events are written into, the clock they are stamped with and the
// format's sink. Events go straight to the sink; nothing here knows one format from another.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "output/event_clock.h"
#include "output/formats.h"
#include "output/output_buffer.h"
#include "output/sink.h"

namespace znehost {

class Output {
 public:
  // Writes to the stream buffer `out` has now (see OutputBuffer).
  Output(std::ostream& out, Format format);
  // Writes to the file descriptor `fd` with write(2).
  Output(int fd, Format format);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Format format() const { return format_; }
  // Where every event goes.
  Sink& sink() { return *sink_; }
  // The clock the events are stamped with; the history rows take their time from it too.
  EventClock& clock() { return clock_; }

  // The events, as Sink has them.
  void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
               const NamedValues& values = {}) {
    sink_->publish(device, data_id, data, len, flag, values);
  }
  void alarm(uint32_t device, const AlarmView& alarm) { sink_->alarm(device, alarm); }
  void record_checked(const RoundRecord& record) { sink_->record_checked(record); }
  void history(uint32_t device, std::size_t len, int64_t row) { sink_->history(device, len, row); }
  void lost(uint32_t device, std::string_view reason) { sink_->lost(device, reason); }
  void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s, unsigned timeout_ms) {
    sink_->no_reply(device, held, age_s, timeout_ms);
  }
  void dropped(uint32_t device, uint64_t bytes) { sink_->dropped(device, bytes); }
  void bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                 std::string_view hint) {
    sink_->bad_reply(device, code, reason, hint);
  }
  void log(uint32_t device, std::string_view text) { sink_->log(device, text); }
  void error(uint32_t device, std::string_view text) { sink_->error(device, text); }
  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields = nullptr) {
    sink_->stored_record(row, device, data_id, time, record, fields);
  }
  void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields = nullptr) {
    sink_->decoded_record(record, fields);
  }
  // Writes out what is buffered, then the end of the run to `err`.
  void end_run(const RunSummary& summary, std::ostream& err) {
    buffer_.flush();
    sink_->end_run(summary, err);
  }

  // Writes out what is buffered. False once a write has failed.
  bool flush() { return buffer_.flush(); }
  bool pending() const { return buffer_.pending(); }
  bool writes_a_file() const { return buffer_.writes_a_file(); }
  bool failed() const { return buffer_.failed(); }
  const std::string& failure() const { return buffer_.failure(); }

 private:
  OutputBuffer buffer_;
  EventClock clock_;
  Format format_;
  // Declared after the buffer and the clock it writes with, so that it goes first.
  std::unique_ptr<Sink> sink_;
};

}  // namespace znehost
