// The seam every output event goes through: one Sink per format (text_sink.cpp,
// jsonl_sink.cpp), each writing into the shared OutputBuffer and stamping with the shared clock.
// The host and the commands hand every event to the sink and never ask which format it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "output/event_clock.h"
#include "output/output_buffer.h"

namespace znehost {

struct DeviceSummary;
struct RunSummary;
class FieldMap;
class Log;
enum class Priority : int;

// A record's values as its device's field map reads them (FieldMap::apply): `values` holds one
// per entry of `map`. Whoever fills it leaves `values` null when nothing is mapped (no map, an
// empty one, or a record that is not one of the model).
struct NamedValues {
  const FieldMap* map = nullptr;
  const double* values = nullptr;
  bool any() const { return values != nullptr; }
};

// One line per device, as the summary of a run on standard error.
std::string summary_line(const DeviceSummary& stats);
// Its priority: a warning for a device that lost records or published none, a notice otherwise.
Priority summary_priority(const DeviceSummary& stats);

// One boolean check as the device reported it in a round.
struct AlarmView {
  std::string_view signal;
  std::string_view code;
  std::string_view name;
  std::string_view label;  // in English, "" when the signal is not known
  bool state;
  unsigned seq;
  bool first;    // the device's first report of this signal: no earlier state to change from
  bool changed;  // the state differs from the previous report (never on the first)
};

// A record a device published in one call, with the checks it reported in that call (their
// names only: the signal and code are not kept past the call).
struct RoundRecord {
  uint32_t device;
  int data_id;
  const uint8_t* data;
  std::size_t len;
  bool flag;
  const AlarmView* alarms;
  std::size_t alarm_count;
  NamedValues values;
};

// A device of the run as the host set it up (or renamed it on a reload): what a sink that labels
// its output by device (influx tags, MQTT topics) needs beyond the id.
struct DeviceInfo {
  uint32_t id = 0;
  std::string_view name;             // "" for none
  std::string_view uri;              // as given ("sim" for the built-in simulator)
  const FieldMap* fields = nullptr;  // null for no map; lives as long as the device
  unsigned interval_ms = 0;
  unsigned timeout_ms = 0;
};

// How a sink writes: chosen once, when the output is set up.
struct SinkStyle {
  // Standard output is the journal: text lines carry their syslog priority ("<3>", "<4>",
  // "<6>") in place of a time, which the journal adds.
  bool journal = false;
};

class Sink {
 public:
  Sink(OutputBuffer& buffer, EventClock& clock) : buf_(buffer), clock_(clock) {}
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // As the events happen, each stamped with the time it is reported at. `values`: the record's
  // mapped values, when its device has a field map and the record is one of the model.
  virtual void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                       bool flag, const NamedValues& values) = 0;
  virtual void alarm(uint32_t device, const AlarmView& alarm) = 0;
  // The record a device's cache held, given back to the plug-in at start: the last reading of an
  // earlier run, taken at `read_at` (ISO 8601, "" when the record holds no time), not a reading
  // of this run.
  virtual void restored(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                        std::string_view read_at, const NamedValues& values) = 0;
  // After the device call that published `record`, once its checks are in.
  virtual void record_checked(const RoundRecord& record) = 0;
  virtual void history(uint32_t device, std::size_t len, int64_t row) = 0;
  // A record that could not be stored, and why.
  virtual void lost(uint32_t device, std::string_view reason) = 0;
  // `age_s`: seconds since the device's last record, if it had one.
  virtual void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s,
                        unsigned timeout_ms) = 0;
  virtual void dropped(uint32_t device, uint64_t bytes) = 0;
  // A reply that is not the answer to the request: `code` is stable for programs ("unit_id",
  // "illegal_data_value", ...), `reason` names the first field at fault for people; `hint`, when
  // not empty, says what is likely behind it and what to do.
  virtual void bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                         std::string_view hint) = 0;
  // A line the plug-in wrote.
  virtual void log(uint32_t device, std::string_view text) = 0;
  virtual void error(uint32_t device, std::string_view text) = 0;

  // What a run's output says of itself and of its devices, besides the events above.
  //
  // A device was set up, or renamed by a reload; before its first event. Nothing by default.
  virtual void device_added(const DeviceInfo& device);
  //
  // A device's round has ended; `published`: with a record. Nothing is printed for it.
  virtual void round_end(uint32_t device, bool published);
  // An alarm that changed, printed on its own line when the record it came with is not.
  // By default as alarm() prints it.
  virtual void alarm_change(uint32_t device, const AlarmView& alarm);
  // A device with no record in `rounds` rounds, and the first record after that; `down_s`: for
  // how long it had none.
  virtual void device_down(uint32_t device, uint64_t rounds) = 0;
  virtual void device_up(uint32_t device, double down_s) = 0;
  // The end of a run of bad replies of the same kind: `count` of them in all, the first of
  // which was printed.
  virtual void bad_replies_ended(uint32_t device, std::string_view code, uint64_t count) = 0;
  // Events that standard output could not take, its reader having taken nothing for `seconds`.
  virtual void output_dropped(uint64_t events, double seconds) = 0;

  // One stored row of `zne-host history`; `fields` names its values (null: none).
  virtual void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                             const std::vector<uint8_t>& record, const FieldMap* fields) = 0;
  // One record of `zne-host decode`; `fields` names its values (null: none).
  virtual void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields) = 0;

  // The end of a run, after the output has been written out: `err` is standard error. By
  // default the output failure, if any, and one summary line per device.
  virtual void end_run(const RunSummary& summary, Log& err);

 protected:
  OutputBuffer& buf_;
  EventClock& clock_;
};

}  // namespace znehost
