// What zne-host reports: publishes, alarm checks, stored and lost history, timeouts, bad replies,
// dropped bytes, the plug-in's own lines and run-time errors, as readable text or as one JSON
// object per line.
//
// Events are formatted straight into one buffer, only in the format asked for, and the buffer is
// written out in one go when a round ends (and whenever it grows past a threshold): a round's
// lines cost one write, whatever the number of events. Formatting allocates nothing once the
// buffer has its capacity. A failed write (a closed pipe, a full disk) is remembered: failed()
// says so and every later event is dropped, so that the caller can end the run cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace znehost {

struct Field;

enum class Format { text, jsonl };

// "text" or "jsonl"; false for anything else.
bool parse_format(const std::string& name, Format& out);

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

// The local time, formatted once a second: as text lines show it, YYYY-MM-DDTHH:MM:SS, and in
// ISO 8601 with the UTC offset, YYYY-MM-DDTHH:MM:SS+HH:MM, as jsonl events carry it.
class EventClock {
 public:
  std::string_view local();
  std::string_view iso();

 private:
  void update();

  long long second_ = -1;
  char local_[32] = {};
  std::size_t local_len_ = 0;
  char iso_[40] = {};
  std::size_t iso_len_ = 0;
};

class Output {
 public:
  // Writes to the stream buffer `out` has now: redirecting std::cout later (as the host does
  // while the plug-in runs) does not move this output.
  Output(std::ostream& out, Format format);
  // Writes to the file descriptor `fd` with write(2), which reports a closed pipe or a full disk.
  Output(int fd, Format format);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Format format() const { return format_; }
  // The clock the events are stamped with; the history rows take their time from it too.
  EventClock& clock() { return clock_; }

  // Every event carries the time it is reported at: jsonl as "time", text at the start of its
  // line. In text, a record's block is printed by record_block() once its round's checks are
  // in; jsonl prints the record at once.
  void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag);
  void alarm(uint32_t device, const AlarmView& alarm);
  // Text only: the block of a published record with its checks, at the end of its round.
  void record_block(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
                    const AlarmView* alarms, std::size_t alarm_count);
  void history(uint32_t device, std::size_t len, int64_t row);
  // A record that could not be stored, and why.
  void lost(uint32_t device, std::string_view reason);
  // `age_s`: seconds since the device's last record, if it had one.
  void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s, unsigned timeout_ms);
  void dropped(uint32_t device, uint64_t bytes);
  // A reply that is not the answer to the request: `code` is stable for programs ("unit_id",
  // "illegal_data_value", ...), `reason` names the first field at fault for people; `hint`, when
  // not empty, says what is likely behind it and what to do.
  void bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                 std::string_view hint);
  void log(uint32_t device, std::string_view text);
  void error(uint32_t device, std::string_view text);

  // One stored row of `zne-host history`.
  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record);
  // One record of `zne-host decode`.
  void decoded_record(const std::vector<uint8_t>& record);

  // Writes out what is buffered. False once a write has failed.
  bool flush();
  // Bytes buffered, not yet written out.
  bool pending() const { return len_ != 0; }
  // Whether the output goes to a regular file (see the host's flushing).
  bool writes_a_file() const { return to_file_; }
  bool failed() const { return !error_.empty(); }
  // Why the output failed: "standard output: Broken pipe".
  const std::string& failure() const { return error_; }

 private:
  void begin_event(const char* name, uint32_t device);
  // Ends a jsonl event with its time.
  void end_event();
  void end_line();
  void text_prefix(uint32_t device);
  void put(std::string_view text) {
    if (len_ + text.size() > kCapacity) {
      put_long(text);
      return;
    }
    std::memcpy(buffer_.get() + len_, text.data(), text.size());
    len_ += text.size();
  }
  void put(char c) {
    if (len_ == kCapacity) {
      flush();
    }
    buffer_[len_++] = c;
  }
  // put() of text that does not fit in what is left of the buffer.
  void put_long(std::string_view text);
  void put_uint(uint64_t value);
  void put_int(int64_t value);
  void put_json_string(std::string_view text);
  void put_hex(const uint8_t* data, std::size_t len);
  void put_fields_json(const uint8_t* record);
  void write_out(const char* data, std::size_t len);
  // Writes the buffer out first unless `n` more bytes fit.
  void make_room(std::size_t n) {
    if (len_ + n > kCapacity) {
      flush();
    }
  }
  void put_fields_text(const uint8_t* record);

  std::ostream* stream_ = nullptr;
  int fd_ = -1;
  bool to_file_ = false;
  Format format_;
  static constexpr std::size_t kCapacity = 64 * 1024;
  std::unique_ptr<char[]> buffer_;
  std::size_t len_ = 0;
  std::string error_;
  EventClock clock_;
};

}  // namespace znehost
