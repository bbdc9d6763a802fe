// Text: one line per event, "TIME  device N: ...", for people at a terminal. A published
// record is shown once its checks are in, as a block: a header, its checks, its fields.
//
// In the journal's flavour every line starts with its syslog priority in place of the time
// (the journal stamps each line itself): "<3>" errors and lost records, "<4>" bad replies,
// alarms ON and a device going down, "<6>" the rest.
#include <cstdio>
#include <string>

#include "base/record.h"
#include "fields/field_map.h"
#include "output/formats.h"
#include "output/text_escape.h"

namespace znehost {

namespace {

// Syslog priorities.
constexpr char kError = '3';
// The levels are characters, not numbers, because priority() puts them between the angle brackets
// unconverted.
constexpr char kWarning = '4';
constexpr char kInfo = '6';

// Methods that write a block of lines put each newline themselves and call flush_if_full() once,
// after the last line; the single-event messages finish with end_line(). In the journal's flavour
// any line begun inside a method needs a priority of its own.
class TextSink final : public Sink {
 public:
  TextSink(OutputBuffer& buffer, EventClock& clock, const SinkStyle& style)
      : Sink(buffer, clock), journal_(style.journal) {}

  // The record's block comes with its checks, in record_checked().
  void publish(uint32_t, int, const uint8_t*, std::size_t, bool, const NamedValues&) override {}
  // Silent as well: record_checked() lists the states from the record's own alarms, and
  // alarm_change() writes a line for a change.
  void alarm(uint32_t, const AlarmView&) override {}

  void record_checked(const RoundRecord& r) override {
    // The header stays at info even when an alarm is ON; the alarms line below carries its own
    // level.
    lead(kInfo);
    buf_.put("device ");
    buf_.put_uint(r.device);
    buf_.put("  data ");
    buf_.put_int(r.data_id);
    buf_.put("  ");
    buf_.put_uint(r.len);
    buf_.put(r.flag ? " bytes  flag\n" : " bytes\n");
    if (r.alarm_count > 0) {
      if (journal_) {
        // The priority stands before the names, so the states are scanned first and one ON is
        // enough to raise the whole line: off and ON together give "<4>  alarms: a=off b=ON".
        bool on = false;
        for (std::size_t i = 0; i < r.alarm_count; ++i) {
          on = on || r.alarms[i].state;
        }
        priority(on ? kWarning : kInfo);
      }
      buf_.put("  alarms:");
      for (std::size_t i = 0; i < r.alarm_count; ++i) {
        const AlarmView& a = r.alarms[i];
        buf_.put(" ");
        put_alarm_name(a);
        buf_.put(a.state ? "=ON" : "=off");
        // The star marks a changed state in either direction, so both "=ON*" and "=off*" can
        // appear.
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

  // Laid out like record_checked(), without an alarms line, and worded so that cached data cannot
  // be taken for a fresh reading.
  void restored(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                std::string_view read_at, const NamedValues& values) override {
    lead(kInfo);
    buf_.put("device ");
    buf_.put_uint(device);
    buf_.put("  data ");
    buf_.put_int(data_id);
    buf_.put("  ");
    buf_.put_uint(len);
    buf_.put(" bytes  restored from the cache, read ");
    buf_.put(read_at.empty() ? std::string_view("at an unknown time") : read_at);
    buf_.put(" (not a reading of this run)\n");
    put_values(values);
    put_record(data, len);
    buf_.flush_if_full();
  }

  void history(uint32_t device, std::size_t, int64_t row) override {
    prefix(device);
    buf_.put("stored as history row ");
    buf_.put_int(row);
    buf_.end_line();
  }

  void lost(uint32_t device, std::string_view reason) override {
    prefix(device, kError);
    buf_.put("record lost, not stored: ");
    buf_.put(reason);
    buf_.end_line();
  }

  // An absent age means that no record has come yet. With 12 bytes held, an age of 3.14 and a
  // timeout of 500 the line reads "no reply within 500 ms (12 bytes held, last record 3.1 s ago)".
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
    prefix(device, kWarning);
    buf_.put("bad reply, dropped: ");
    buf_.put(reason);
    if (!hint.empty()) {
      // A plain newline, not end_line(): the reason and its hint are one event, ended once below.
      // The second line therefore needs its prefix again.
      buf_.put("\n");
      prefix(device, kWarning);
      buf_.put("hint: ");
      buf_.put(hint);
    }
    buf_.end_line();
  }

  void log(uint32_t device, std::string_view text) override {
    lead(kInfo);
    buf_.put("[dev ");
    buf_.put_uint(device);
    buf_.put("] ");
    buf_.put(text);
    buf_.end_line();
  }

  void error(uint32_t device, std::string_view text) override {
    prefix(device, kError);
    buf_.put("error: ");
    buf_.put(text);
    buf_.end_line();
  }

  void alarm_change(uint32_t device, const AlarmView& a) override {
    prefix(device, a.state ? kWarning : kInfo);
    buf_.put("alarm ");
    put_alarm_name(a);
    buf_.put(a.state ? " ON" : " off");
    buf_.end_line();
  }

  void device_down(uint32_t device, uint64_t rounds) override {
    prefix(device, kWarning);
    buf_.put("down: no record in ");
    buf_.put_uint(rounds);
    buf_.put(" rounds");
    buf_.end_line();
  }

  void device_up(uint32_t device, double down_s) override {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", down_s);
    prefix(device, kInfo);
    buf_.put("up again: a record after ");
    buf_.put(seconds);
    buf_.put(" s without one");
    buf_.end_line();
  }

  void bad_replies_ended(uint32_t device, std::string_view code, uint64_t count) override {
    prefix(device, kWarning);
    buf_.put_uint(count);
    buf_.put(" bad replies in a row (");
    buf_.put(code);
    buf_.put("), ended");
    buf_.end_line();
  }

  // Concerns the output as a whole and no single device, hence lead() and not prefix().
  void output_dropped(uint64_t events, double seconds) override {
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", seconds);
    lead(kError);
    buf_.put_uint(events);
    buf_.put(" events not written: standard output was not read for ");
    buf_.put(s);
    buf_.put(" s");
    buf_.end_line();
  }

  void stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                     const std::vector<uint8_t>& record, const FieldMap* fields) override {
    // No lead() here: the time shown is the one stored with the row, not the clock's.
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
    // apply() is given a pointer without a length, so the size must be checked first. A record of
    // another length skips the values and is shown in hex by put_record().
    if (fields != nullptr && !fields->empty() && record.size() == kRecordSize) {
      // Kept in a named local because NamedValues is handed a pointer into it, which must stay
      // valid until put_values() returns.
      const FieldMap::Values values = fields->apply(record.data());
      put_values(NamedValues{fields, values.data()});
    }
    put_record(record.data(), record.size());
    buf_.flush_if_full();
  }

  // One field a line, names padded to 20 columns; a mapped field's value follows its raw one,
  // which is padded to 12.
  void decoded_record(const std::vector<uint8_t>& record, const FieldMap* fields) override {
    // Unlike stored_record(), this does not check the length: the caller must pass a full record,
    // as apply() and field_text() see just its start.
    FieldMap::Values values{};
    if (fields != nullptr) {
      values = fields->apply(record.data());
    }
    for (const Field& f : kFields) {
      std::string name = f.name;
      // The max keeps a long name whole, since resize() alone would cut it: 9 characters gain 11
      // spaces, 24 stay 24.
      name.resize(std::max<std::size_t>(20, name.size()), ' ');
      buf_.put(name);
      std::string raw = field_text(f, record.data());
      const int entry = fields != nullptr ? fields->index_of(f) : -1;
      // Tested before the cast below, which would turn a negative index into a huge one.
      if (entry >= 0) {
        // Padded only when a mapped value follows, so other lines get no trailing spaces.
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
  // What a line starts with: its time, or in the journal its priority.
  void lead(char level) {
    if (journal_) {
      priority(level);
    } else {
      buf_.put(clock_.local());
      buf_.put("  ");
    }
  }
  // An alarm as people read it: the plug-in's name, then the English label in brackets.
  void put_alarm_name(const AlarmView& a) {
    buf_.put(a.name);
    if (!a.label.empty()) {
      buf_.put("(");
      buf_.put(a.label);
      buf_.put(")");
    }
  }
  void priority(char level) {
    // Exactly three characters with no terminator, so the length is passed explicitly.
    const char p[3] = {'<', level, '>'};
    buf_.put(std::string_view(p, 3));
  }
  void prefix(uint32_t device, char level = kInfo) {
    lead(level);
    buf_.put("device ");
    buf_.put_uint(device);
    buf_.put(": ");
  }

  // The mapped values on lines of their own above the raw fields, "  values: temperature_1=23.5
  // °C humidity_1=45.6 % ...", as wide as the fields' lines. Allocates nothing.
  void put_values(const NamedValues& v) {
    if (!v.any()) {
      return;
    }
    // Counted in bytes, so the degree sign takes two, and a journal priority is not counted. After
    // the 9 columns of the head, a first value of 90 bytes ends exactly at 100.
    constexpr std::size_t kWidth = 100;
    constexpr std::string_view kHead = "  values:";
    if (journal_) {
      priority(kInfo);
    }
    buf_.put(kHead);
    std::size_t column = kHead.size();
    // True just until the first value is written: a value too wide for any line then stays beside
    // the head instead of leaving it bare. It needs no reset after a wrap, because a value follows
    // at once.
    bool line_empty = true;
    const auto& entries = v.map->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      char text[kNamedTextSize];
      const std::size_t len = format_named(entries[i], v.values[i], text);
      if (!line_empty && column + 1 + len > kWidth) {
        buf_.put('\n');
        if (journal_) {
          priority(kInfo);
        }
        // This space and the one put before every value indent a continuation line by two, like
        // the head; column starts at 1 to count it.
        buf_.put(' ');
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
      // put_fields_text() writes the lines itself, so it is handed the priority as text. This must
      // stay in step with kInfo.
      buf_.put_fields_text(data, journal_ ? std::string_view("<6>") : std::string_view());
    } else {
      if (journal_) {
        priority(kInfo);
      }
      buf_.put("  ");
      buf_.put_hex(data, len);
      buf_.put("\n");
    }
  }

  const bool journal_;
};

}  // namespace

// The class is local to this file, so other code gets a TextSink through here. The style is read
// during construction and not kept.
std::unique_ptr<Sink> make_text_sink(OutputBuffer& buffer, EventClock& clock,
                                     const SinkStyle& style) {
  return std::make_unique<TextSink>(buffer, clock, style);
}

}  // namespace znehost
