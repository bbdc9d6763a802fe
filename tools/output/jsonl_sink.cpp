// jsonl: one JSON object per line and event, for programs: {"event":NAME,"device":N,...,
// "time":ISO}. Records and checks are printed as they come.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/record.h"
#include "fields/field_map.h"
#include "output/formats.h"

namespace znehost {

namespace {

// ,"signal":..,"code":..,"name":..[,"label":..] as the buffer's own JSON writer escapes them.
std::string escape_alarm_strings(const AlarmView& a) {
  // The strings go through a temporary OutputBuffer over this stream, so that the cached text
  // matches what put_json_string() writes straight into an event.
  std::ostringstream text;
  {
    OutputBuffer out(text);
    out.put(",\"signal\":");
    out.put_json_string(a.signal);
    out.put(",\"code\":");
    out.put_json_string(a.code);
    out.put(",\"name\":");
    out.put_json_string(a.name);
    // An empty label leaves the key out altogether, so a reader sees no "label" rather than "".
    if (!a.label.empty()) {
      out.put(",\"label\":");
      out.put_json_string(a.label);
    }
    // The text has to reach the stream before str() reads it below.
    out.flush();
  }
  return text.str();
}

// Most events open their object with begin(), add members that each bring their own leading comma,
// and close it with end(), which adds the time. An event that carries another time, or none, has
// to write its closing brace and end its line itself.
class JsonlSink final : public Sink {
 public:
  using Sink::Sink;

  void publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len, bool flag,
               const NamedValues& values) override {
    begin("publish", device);
    buf_.put(",\"data_id\":");
    buf_.put_int(data_id);
    buf_.put(",\"length\":");
    buf_.put_uint(len);
    buf_.put(flag ? ",\"flag\":true" : ",\"flag\":false");
    put_record(data, len);
    put_values(values);
    end();
  }

  // Its time is when the record was read, not when the event is written.
  void restored(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                std::string_view read_at, const NamedValues& values) override {
    begin("restored", device);
    buf_.put(",\"data_id\":");
    buf_.put_int(data_id);
    buf_.put(",\"length\":");
    buf_.put_uint(len);
    put_record(data, len);
    put_values(values);
    // end() is not used here: it would add the clock's time as a second "time" member. An empty
    // read_at gives "time":null, so the key is present either way.
    buf_.put(",\"time\":");
    if (read_at.empty()) {
      buf_.put("null}");
    } else {
      buf_.put_json_string(read_at);
      buf_.put("}");
    }
    buf_.end_line();
  }

  void alarm(uint32_t device, const AlarmView& a) override {
    begin("alarm", device);
    // The view is used at once, because the next call of alarm_strings() may invalidate it.
    buf_.put(alarm_strings(a));
    buf_.put(a.state ? ",\"state\":true" : ",\"state\":false");
    buf_.put(",\"seq\":");
    buf_.put_uint(a.seq);
    buf_.put(a.first ? ",\"first\":true" : ",\"first\":false");
    buf_.put(a.changed ? ",\"changed\":true" : ",\"changed\":false");
    end();
  }

  // The record and its checks went out as they came.
  void record_checked(const RoundRecord&) override {}

  void history(uint32_t device, std::size_t len, int64_t row) override {
    begin("history", device);
    buf_.put(",\"length\":");
    buf_.put_uint(len);
    buf_.put(",\"row\":");
    buf_.put_int(row);
    end();
  }

  void lost(uint32_t device, std::string_view reason) override {
    begin("lost", device);
    buf_.put(",\"reason\":");
    buf_.put_json_string(reason);
    end();
  }

  void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s, unsigned) override {
    // Starts as the JSON word null and is overwritten when there is an age, so the member is a
    // bare null or a number: an age of 12.5 is written as 12.500.
    char age[32] = "null";
    if (age_s) {
      std::snprintf(age, sizeof age, "%.3f", *age_s);
    }
    begin("no_reply", device);
    buf_.put(",\"held\":");
    buf_.put_uint(held);
    buf_.put(",\"age_s\":");
    buf_.put(age);
    end();
  }

  void dropped(uint32_t device, uint64_t bytes) override {
    begin("dropped", device);
    buf_.put(",\"bytes\":");
    buf_.put_uint(bytes);
    end();
  }

  void bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                 std::string_view hint) override {
    begin("bad_reply", device);
    buf_.put(",\"code\":");
    buf_.put_json_string(code);
    buf_.put(",\"reason\":");
    buf_.put_json_string(reason);
    if (!hint.empty()) {
      buf_.put(",\"hint\":");
      buf_.put_json_string(hint);
    }
    end();
  }

  void log(uint32_t device, std::string_view text) override { text_event("log", device, text); }
  void error(uint32_t device, std::string_view text) override { text_event("error", device, text); }

  void device_down(uint32_t device, uint64_t rounds) override {
    begin("device_down", device);
    buf_.put(",\"rounds\":");
    buf_.put_uint(rounds);
    end();
  }

  void device_up(uint32_t device, double down_s) override {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", down_s);
    begin("device_up", device);
    buf_.put(",\"down_s\":");
    buf_.put(seconds);
    end();
  }

  void bad_replies_ended(uint32_t device, std::string_view code, uint64_t count) override {
    begin("bad_replies_ended", device);
    buf_.put(",\"code\":");
    buf_.put_json_string(code);
    buf_.put(",\"count\":");
    buf_.put_uint(count);
    end();
  }

  // This event concerns the whole output and no single device, so the object is opened by hand
  // instead of with begin(); end() still closes it with the current time.
  void output_dropped(uint64_t events, double seconds) override {
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", seconds);
    buf_.put("{\"event\":\"output_dropped\",\"events\":");
    buf_.put_uint(events);
    buf_.put(",\"seconds\":");
    buf_.put(s);
    end();
  }

  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields) override {
    // The row's own time is written as stored, hence no end(). The members begin() would write are
    // spelled out because the row comes before the device.
    buf_.put("{\"event\":\"record\",\"row\":");
    buf_.put_int(row);
    buf_.put(",\"device\":");
    buf_.put_uint(device);
    buf_.put(",\"data_id\":");
    buf_.put_int(data_id);
    buf_.put(",\"time\":");
    buf_.put_json_string(time);
    buf_.put(",\"length\":");
    buf_.put_uint(record.size());
    put_record(record.data(), record.size());
    put_values_of(record, fields);
    buf_.put("}");
    buf_.end_line();
  }

  // A record decoded by itself has no row, device or time, so none of these is written.
  void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields) override {
    buf_.put("{\"event\":\"record\",\"length\":");
    buf_.put_uint(record.size());
    put_record(record.data(), record.size());
    put_values_of(record, fields);
    buf_.put("}");
    buf_.end_line();
  }

 private:
  // The name goes out unescaped, so it must be a plain word such as "publish". The object is left
  // open after the device number, with no trailing comma.
  void begin(const char* name, uint32_t device) {
    buf_.put("{\"event\":\"");
    buf_.put(name);
    buf_.put("\",\"device\":");
    buf_.put_uint(device);
  }
  // The event's time, and the end of its line.
  void end() {
    buf_.put(",\"time\":\"");
    // The ISO time holds only digits and punctuation that JSON takes as it is, so it needs no
    // escaping.
    buf_.put(clock_.iso());
    buf_.put("\"}");
    buf_.end_line();
  }
  void text_event(const char* name, uint32_t device, std::string_view text) {
    begin(name, device);
    buf_.put(",\"text\":");
    buf_.put_json_string(text);
    end();
  }
  // The mapped values as "values":{NAME:NUMBER,...}, with the digits the text shows; a value
  // that is no number (a float32's NaN or infinity) is null. Nothing without values.
  void put_values(const NamedValues& v) {
    // Checked before the map is touched: v.map is followed only when there are values.
    if (!v.any()) {
      return;
    }
    const auto& entries = v.map->entries();
    buf_.put(",\"values\":{");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The index is enough to place the commas because no entry is skipped: one without a number
      // still writes its name and null. Three entries give two commas.
      if (i > 0) {
        buf_.put(',');
      }
      buf_.put_json_string(entries[i].name);
      buf_.put(':');
      if (std::isfinite(v.values[i])) {
        char text[kValueTextSize];
        // format_value() returns the length of the text, which bounds the view.
        buf_.put(std::string_view(text, format_value(entries[i], v.values[i], text)));
      } else {
        buf_.put("null");
      }
    }
    buf_.put('}');
  }
  void put_values_of(const std::vector<uint8_t>& record, const FieldMap* fields) {
    // apply() gets a bare pointer and no length, so a record of any other size must be stopped
    // here; its event then has no "values". The NamedValues points into the local array, which
    // lives until put_values() is done.
    if (fields != nullptr && !fields->empty() && record.size() == kRecordSize) {
      const FieldMap::Values values = fields->apply(record.data());
      put_values(NamedValues{fields, values.data()});
    }
  }
  // An alarm's signal, code, name and label as the event writes them, escaped once: a device
  // reports the same checks every round. Kept for the first kMaxAlarmStrings checks seen (the
  // plug-in's few signals, the same for every device); any other is escaped each time.
  std::string_view alarm_strings(const AlarmView& a) {
    // All four strings must match: the same signal and code with another label is an entry of its
    // own. A linear search will do for at most 32 entries.
    for (const AlarmStrings& known : alarm_strings_) {
      if (known.signal == a.signal && known.code == a.code && known.name == a.name &&
          known.label == a.label) {
        return known.escaped;
      }
    }
    std::string escaped = escape_alarm_strings(a);
    // Entries are never replaced: once the table is full, a new check takes the uncached path each
    // time it comes.
    if (alarm_strings_.size() < kMaxAlarmStrings) {
      alarm_strings_.push_back(AlarmStrings{std::string(a.signal), std::string(a.code),
                                            std::string(a.name), std::string(a.label),
                                            std::move(escaped)});
      // The view points into the vector's element. A later push_back() may move the elements, so
      // the view holds only until the next call.
      return alarm_strings_.back().escaped;
    }
    // Kept in a member because a view of the local string would dangle on return. The next
    // uncached check overwrites it.
    uncached_ = std::move(escaped);
    return uncached_;
  }
  // Owned copies of the four strings that form the key, since an entry outlives the event it came
  // from, and the escaped text they lead to.
  struct AlarmStrings {
    std::string signal, code, name, label;
    std::string escaped;
  };
  // Bounds both the memory and the search, even if a device's names or labels keep changing.
  static constexpr std::size_t kMaxAlarmStrings = 32;
  std::vector<AlarmStrings> alarm_strings_;
  std::string uncached_;

  // The record in hex and its fields; a record of another length has no known fields.
  void put_record(const uint8_t* data, std::size_t len) {
    // The hex is written for any length, so a record that cannot be decoded can still be read from
    // its event.
    buf_.put(",\"record\":\"");
    buf_.put_hex(data, len);
    buf_.put("\",\"fields\":");
    // put_fields_json() is given no length, so it may see only a full record. Any other gets an
    // empty object, which keeps the "fields" key in place for readers.
    if (len == kRecordSize) {
      buf_.put_fields_json(data);
    } else {
      buf_.put("{}");
    }
  }
};

}  // namespace

// The style is ignored: the lines are the same wherever the output goes.
std::unique_ptr<Sink> make_jsonl_sink(OutputBuffer& buffer, EventClock& clock, const SinkStyle&) {
  return std::make_unique<JsonlSink>(buffer, clock);
}

}  // namespace znehost
