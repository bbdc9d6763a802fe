// What zne-host reports: publishes, alarm checks, stored history, timeouts, bad replies, dropped
// bytes, the plug-in's own lines and run-time errors, as readable text or as one JSON object per
// line.
//
// Every event is built as a JSON object first; an observer (tests, embedding programs) sees each
// one as it happens, whatever the format.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

namespace znehost {

enum class Format { text, jsonl };

// "text" or "jsonl"; false for anything else.
bool parse_format(const std::string& name, Format& out);

class Output {
 public:
  // Writes to the stream buffer `out` has now: redirecting std::cout later (as the host does
  // while the plug-in runs) does not move this output.
  Output(std::ostream& out, Format format);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Format format() const { return format_; }
  void set_observer(std::function<void(const Json::Value&)> observer) {
    observer_ = std::move(observer);
  }

  // `time` is local time, YYYY-MM-DDTHH:MM:SS.
  void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
               const std::string& time);
  void alarm(uint32_t device, const std::string& signal, const std::string& code,
             const std::string& name, bool state, unsigned seq, bool changed);
  void history(uint32_t device, std::size_t len, int64_t row);
  // `age_s`: seconds since the device's last record, if it had one.
  void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s, unsigned timeout_ms);
  void dropped(uint32_t device, long bytes);
  // A reply that is not the answer to the request: `reason` names the first field at fault.
  void bad_reply(uint32_t device, const std::string& reason);
  void log(uint32_t device, const std::string& text);
  void error(uint32_t device, const std::string& text);
  // Ends the device's round: text output prints the record block it gathered.
  void round_end(uint32_t device);

  // One stored row of `zne-host history`.
  void stored_record(int64_t row, uint32_t device, int data_id, const std::string& time,
                     const std::vector<uint8_t>& record);
  // One record of `zne-host decode`.
  void decoded_record(const std::vector<uint8_t>& record);

 private:
  struct Alarm {
    std::string name;
    bool state;
    bool changed;
  };
  // What text output gathers between a publish and the end of its round.
  struct Block {
    std::string time;
    int data_id = 0;
    bool flag = false;
    std::vector<uint8_t> record;
    std::vector<Alarm> alarms;
    std::vector<int64_t> rows;
  };

  void emit(const Json::Value& event);
  void line(const std::string& text);
  void print_fields(const std::vector<uint8_t>& record);

  std::ostream out_;
  Format format_;
  std::function<void(const Json::Value&)> observer_;
  std::map<uint32_t, Block> blocks_;
};

}  // namespace znehost
