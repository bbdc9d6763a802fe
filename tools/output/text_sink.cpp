// Text: one line per event, "TIME  device N: ...", for people at a terminal. A published
// record is shown once its checks are in, as a block: a header, its checks, its fields.
#include <cstdio>
#include <string>

#include "base/record.h"
#include "fields/field_map.h"
#include "output/formats.h"
#include "output/text_escape.h"

namespace znehost {

namespace {

class TextSink final : public Sink {
 public:
  using Sink::Sink;

  // The record's block comes with its checks, in record_checked().
  void publish(uint32_t, int, const uint8_t*, std::size_t, bool, const NamedValues&) override {}
  void alarm(uint32_t, const AlarmView&) override {}

  void record_checked(const RoundRecord& r) override {
    buf_.put(clock_.local());
    buf_.put("  device ");
    buf_.put_uint(r.device);
    buf_.put("  data ");
    buf_.put_int(r.data_id);
    buf_.put("  ");
    buf_.put_uint(r.len);
    buf_.put(r.flag ? " bytes  flag\n" : " bytes\n");
    if (r.alarm_count > 0) {
      buf_.put("  alarms:");
      for (std::size_t i = 0; i < r.alarm_count; ++i) {
        const AlarmView& a = r.alarms[i];
        buf_.put(" ");
        buf_.put(a.name);
        if (!a.label.empty()) {
          buf_.put("(");
          buf_.put(a.label);
          buf_.put(")");
        }
        buf_.put(a.state ? "=ON" : "=off");
        if (a.changed) {
          buf_.put("*");
        }
      }
      buf_.put("\n");
    }
    put_values(r.values);
    put_record(r.data, r.len);
    buf_.flush_if_full();
  }

  void history(uint32_t device, std::size_t, int64_t row) override {
    prefix(device);
    buf_.put("stored as history row ");
    buf_.put_int(row);
    buf_.end_line();
  }

  void lost(uint32_t device, std::string_view reason) override {
    prefix(device);
    buf_.put("record lost, not stored: ");
    buf_.put(reason);
    buf_.end_line();
  }

  void no_reply(uint32_t device, uint32_t held, std::optional<double> age_s,
                unsigned timeout_ms) override {
    prefix(device);
    buf_.put("no reply within ");
    buf_.put_uint(timeout_ms);
    buf_.put(" ms (");
    buf_.put_uint(held);
    buf_.put(" bytes held");
    if (age_s) {
      char age[32];
      std::snprintf(age, sizeof age, "%.1f", *age_s);
      buf_.put(", last record ");
      buf_.put(age);
      buf_.put(" s ago)");
    } else {
      buf_.put(", no record yet)");
    }
    buf_.end_line();
  }

  void dropped(uint32_t device, uint64_t bytes) override {
    prefix(device);
    buf_.put("dropped ");
    buf_.put_uint(bytes);
    buf_.put(" stale bytes before the request");
    buf_.end_line();
  }

  void bad_reply(uint32_t device, std::string_view, std::string_view reason,
                 std::string_view hint) override {
    prefix(device);
    buf_.put("bad reply, dropped: ");
    buf_.put(reason);
    if (!hint.empty()) {
      buf_.put("\n");
      prefix(device);
      buf_.put("hint: ");
      buf_.put(hint);
    }
    buf_.end_line();
  }

  void log(uint32_t device, std::string_view text) override {
    buf_.put(clock_.local());
    buf_.put("  [dev ");
    buf_.put_uint(device);
    buf_.put("] ");
    buf_.put(text);
    buf_.end_line();
  }

  void error(uint32_t device, std::string_view text) override {
    prefix(device);
    buf_.put("error: ");
    buf_.put(text);
    buf_.end_line();
  }

  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields) override {
    buf_.put("row ");
    buf_.put_int(row);
    buf_.put("  ");
    buf_.put(escape_control(time));
    buf_.put("  device ");
    buf_.put_uint(device);
    buf_.put("  data ");
    buf_.put_int(data_id);
    buf_.put("  ");
    buf_.put_uint(record.size());
    buf_.put(" bytes\n");
    if (fields != nullptr && !fields->empty() && record.size() == kRecordSize) {
      const FieldMap::Values values = fields->apply(record.data());
      put_values(NamedValues{fields, values.data()});
    }
    put_record(record.data(), record.size());
    buf_.flush_if_full();
  }

  // One field a line, names padded to 20 columns; a mapped field's value follows its raw one,
  // which is padded to 12.
  void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields) override {
    FieldMap::Values values{};
    if (fields != nullptr) {
      values = fields->apply(record.data());
    }
    for (const Field& f : kFields) {
      std::string name = f.name;
      name.resize(std::max<std::size_t>(20, name.size()), ' ');
      buf_.put(name);
      std::string raw = field_text(f, record.data());
      const int entry = fields != nullptr ? fields->index_of(f) : -1;
      if (entry >= 0) {
        raw.resize(std::max<std::size_t>(12, raw.size()), ' ');
        buf_.put(raw);
        char text[kNamedTextSize];
        buf_.put(
            std::string_view(text, format_named(fields->entries()[static_cast<std::size_t>(entry)],
                                                values[static_cast<std::size_t>(entry)], text)));
      } else {
        buf_.put(raw);
      }
      buf_.put("\n");
    }
  }

 private:
  void prefix(uint32_t device) {
    buf_.put(clock_.local());
    buf_.put("  device ");
    buf_.put_uint(device);
    buf_.put(": ");
  }

  // The mapped values on lines of their own above the raw fields, "  values: temperature_1=23.5
  // °C humidity_1=45.6 % ...", as wide as the fields' lines. Allocates nothing.
  void put_values(const NamedValues& v) {
    if (!v.any()) {
      return;
    }
    constexpr std::size_t kWidth = 100;
    constexpr std::string_view kHead = "  values:";
    buf_.put(kHead);
    std::size_t column = kHead.size();
    bool line_empty = true;
    const auto& entries = v.map->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      char text[kNamedTextSize];
      const std::size_t len = format_named(entries[i], v.values[i], text);
      if (!line_empty && column + 1 + len > kWidth) {
        buf_.put("\n ");
        column = 1;
      }
      buf_.put(' ');
      buf_.put(std::string_view(text, len));
      column += 1 + len;
      line_empty = false;
    }
    buf_.put('\n');
  }

  // A record's fields, or its bytes in hex when it is not of the known length.
  void put_record(const uint8_t* data, std::size_t len) {
    if (len == kRecordSize) {
      buf_.put_fields_text(data);
    } else {
      buf_.put("  ");
      buf_.put_hex(data, len);
      buf_.put("\n");
    }
  }
};

}  // namespace

std::unique_ptr<Sink> make_text_sink(OutputBuffer& buffer, EventClock& clock) {
  return std::make_unique<TextSink>(buffer, clock);
}

}  // namespace znehost
