// influx: InfluxDB line protocol, one line per record, for Telegraf and InfluxDB:
//
//   tq8240r,device=7,name=hall temperature_1=23.5,humidity_1=45.6,reg5=5i 1797600000123000000
//
// The measurement is the model's metric prefix; the tags are the device id and, when the config
// gives one, its name. The fields are the mapped values by their names (floats, with the digits
// the text shows), then every other numeric field of the record by its own name, as the integer
// the record holds; the raw register bytes and the packed time are left out, as in the metrics.
// The time is the host's, in nanoseconds since the epoch (a history row's time as it is stored,
// to the millisecond).
//
// Only records are written: line protocol has nothing for the other events, and a reader such as
// Telegraf would take any other line for a bad point. The summary at the end goes to standard
// error as always; errors show in the metrics and the summary.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/record.h"
#include "fields/field_map.h"
#include "output/formats.h"

namespace znehost {

namespace {

bool numeric(const Field& f) {
  return f.encoding == Encoding::u32 || f.encoding == Encoding::low ||
         f.encoding == Encoding::u16 || f.encoding == Encoding::pair;
}

// A tag value as line protocol takes it: comma, equals sign and space escaped with a backslash.
// A backslash is taken as it is, except before one of those or at the end, where the parser would
// read it as an escape: there it is written as "/". A control character (which would end the
// line) is written as "?".
std::string tag_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    const bool special = c == ',' || c == '=' || c == ' ';
    if (special) {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      const bool escapes =
          next == '\0' || next == ',' || next == '=' || next == ' ' || next == '\\';
      out += escapes ? '/' : '\\';
    } else if (u < 0x20 || u == 0x7F) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

// Milliseconds since the epoch of a stored time, "2026-12-18T19:52:42.123+01:00" (or with "Z");
// false when it is not one.
bool stored_time_ms(std::string_view text, int64_t& ms) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  char sign = 0;
  int off_h = 0, off_m = 0;
  const std::string s(text);
  int used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%n", &year, &month, &day, &hour, &minute,
                  &second, &milli, &used) != 7 ||
      used != 23) {
    return false;
  }
  const std::string zone = s.substr(23);
  int offset_min = 0;
  if (zone == "Z") {
    offset_min = 0;
  } else if (zone.size() == 6 &&
             std::sscanf(zone.c_str(), "%c%2d:%2d", &sign, &off_h, &off_m) == 3 &&
             (sign == '+' || sign == '-')) {
    offset_min = (sign == '-' ? -1 : 1) * (off_h * 60 + off_m);
  } else {
    return false;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const int64_t seconds = static_cast<int64_t>(timegm(&parts)) - int64_t{offset_min} * 60;
  ms = seconds * 1000 + milli;
  return true;
}

class InfluxSink final : public Sink {
 public:
  using Sink::Sink;

  void device_added(const DeviceInfo& device) override {
    std::string tags = ",device=" + std::to_string(device.id);
    if (!device.name.empty()) {
      tags += ",name=" + tag_value(device.name);
    }
    const auto at = std::find_if(tags_.begin(), tags_.end(),
                                 [&device](const DeviceTags& t) { return t.id == device.id; });
    if (at != tags_.end()) {
      at->tags = std::move(tags);
    } else {
      tags_.push_back(DeviceTags{device.id, std::move(tags)});
    }
  }

  void publish(uint32_t device, int, const uint8_t* data, std::size_t len, bool,
               const NamedValues& values) override {
    if (len != kRecordSize) {
      return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    put_line(device, data, values,
             std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }

  void stored_record(int64_t row, uint32_t device, int, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields) override {
    if (record.size() != kRecordSize) {
      put_comment(row, "is not a record of the model: left out");
      return;
    }
    int64_t ms = 0;
    if (!stored_time_ms(time, ms)) {
      put_comment(row, "has no time: left out");
      return;
    }
    FieldMap::Values values{};
    NamedValues named;
    if (fields != nullptr && !fields->empty()) {
      values = fields->apply(record.data());
      named = NamedValues{fields, values.data()};
    }
    put_line(device, record.data(), named, ms * 1000000);
  }

  // Everything else has no place in line protocol.
  void alarm(uint32_t, const AlarmView&) override {}
  // A restored record is an earlier run's reading, not a point of this run.
  void restored(uint32_t, int, const uint8_t*, std::size_t, std::string_view,
                const NamedValues&) override {}
  void record_checked(const RoundRecord&) override {}
  void history(uint32_t, std::size_t, int64_t) override {}
  void lost(uint32_t, std::string_view) override {}
  void no_reply(uint32_t, uint32_t, std::optional<double>, unsigned) override {}
  void dropped(uint32_t, uint64_t) override {}
  void bad_reply(uint32_t, std::string_view, std::string_view, std::string_view) override {}
  void log(uint32_t, std::string_view) override {}
  void error(uint32_t, std::string_view) override {}
  void alarm_change(uint32_t, const AlarmView&) override {}
  void device_down(uint32_t, uint64_t) override {}
  void device_up(uint32_t, double) override {}
  void bad_replies_ended(uint32_t, std::string_view, uint64_t) override {}
  void output_dropped(uint64_t, double) override {}
  void decoded_record(const std::vector<uint8_t>&, const FieldMap*) override {}

 private:
  struct DeviceTags {
    uint32_t id;
    std::string tags;
  };

  void put_line(uint32_t device, const uint8_t* record, const NamedValues& values, int64_t ns) {
    buf_.put(kModel.metric_prefix);
    const auto at = std::find_if(tags_.begin(), tags_.end(),
                                 [device](const DeviceTags& t) { return t.id == device; });
    if (at != tags_.end()) {
      buf_.put(at->tags);
    } else {
      buf_.put(",device=");
      buf_.put_uint(device);
    }
    char sep = ' ';
    const FieldMap* map = values.any() ? values.map : nullptr;
    if (map != nullptr) {
      const auto& entries = map->entries();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // Line protocol has no NaN or infinity: such a value is left out of its line.
        if (!std::isfinite(values.values[i])) {
          continue;
        }
        buf_.put(sep);
        sep = ',';
        buf_.put(entries[i].name);
        buf_.put('=');
        char text[kValueTextSize];
        buf_.put(std::string_view(text, format_value(entries[i], values.values[i], text)));
      }
    }
    for (const Field& f : kFields) {
      if (!numeric(f) || (map != nullptr && map->index_of(f) >= 0)) {
        continue;
      }
      buf_.put(sep);
      sep = ',';
      buf_.put(f.name);
      buf_.put('=');
      buf_.put_uint(field_number(f, record));
      buf_.put('i');
    }
    buf_.put(' ');
    buf_.put_int(ns);
    buf_.end_line();
  }

  void put_comment(int64_t row, const char* what) {
    buf_.put("# row ");
    buf_.put_int(row);
    buf_.put(' ');
    buf_.put(what);
    buf_.end_line();
  }

  std::vector<DeviceTags> tags_;
};

}  // namespace

std::unique_ptr<Sink> make_influx_sink(OutputBuffer& buffer, EventClock& clock, const SinkStyle&) {
  return std::make_unique<InfluxSink>(buffer, clock);
}

}  // namespace znehost
