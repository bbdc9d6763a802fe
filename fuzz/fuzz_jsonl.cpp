// Fuzz target: the jsonl writer (Output in jsonl format) fed what comes from outside the host:
// the plug-in's lines, records of any bytes and any length, alarm signals, codes and names of any
// bytes, the reasons and hints of bad replies, errors and lost records.
//
// What must hold for every event: it is one line, valid UTF-8 without a raw control character,
// and one JSON object that a strict parser reads (no duplicate key, nothing after it) with
// exactly the event's keys; every text comes back as it was given where it is well-formed UTF-8
// (control characters included, escaped on the way), each byte that is not becomes U+FFFD; the
// numbers and flags come back as given; a record's hex decodes back to its bytes, and a record of
// the record's size has every field of the record table, each read from its bytes.
//
// The writer's buffer is written out when it fills, also in the middle of a line: an event may be
// preceded by a plug-in line of any length, so that the event's line meets the end of the buffer
// anywhere in it. The buffer is the smallest an output can have (OutputBuffer::kMinCapacity),
// so that records of a few kilobytes, in hex and in fields, reach its end too.
//
// Input: events, until the input ends (at most kMaxEvents). Each starts with a byte whose low
// bits pick the event, whose bit 6 asks for the line before it (its length follows, 2 bytes,
// little-endian; with their top bit set, the low 12 bits are instead about how many bytes the
// line leaves free at the end of the buffer, so that events of any length meet it) and whose
// top bit, for a publish, makes the record 225 bytes; then the device id
// (4 bytes, little-endian) and the event's own fields: a text is a length (2 bytes,
// little-endian; 1 byte for the short texts of an alarm and a bad reply's code) and its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "base/record.h"
#include "host_fuzz.h"
#include "output/output.h"

namespace {

constexpr const char* kTarget = "fuzz_jsonl";
constexpr int kMaxEvents = 64;

using host_fuzz::Reader;

// The length of the well-formed UTF-8 sequence at the start of the `left` bytes at `s` (at least
// one), or 0: the ranges of the Unicode standard's table of well-formed byte sequences.
std::size_t well_formed(const unsigned char* s, std::size_t left) {
  const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < left && s[i] >= lo && s[i] <= hi;
  };
  const unsigned c = s[0];
  if (c <= 0x7F) {
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    return in(1, 0x80, 0xBF) ? 2 : 0;
  }
  if (c == 0xE0) {
    return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c == 0xED) {
    return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c == 0xF0) {
    return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (c >= 0xF1 && c <= 0xF3) {
    return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (c == 0xF4) {
    return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = well_formed(p + i, s.size() - i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// The text a JSON reader is to get back for `text`: well-formed sequences as they are, U+FFFD
// for each byte that is not part of one.
const std::string& expected_text(std::string_view text) {
  static std::string out;
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = well_formed(p + i, text.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;  // the writer uses lower case only
}

bool hex_is(const std::string& hex, std::string_view bytes) {
  if (hex.size() != 2 * bytes.size()) {
    return false;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0 || (hi << 4 | lo) != static_cast<unsigned char>(bytes[i])) {
      return false;
    }
  }
  return true;
}

uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The record's fields as the table gives them: numbers read from their little-endian bytes,
// runs of registers as hex, the time as text.
void check_fields(const Json::Value& fields, std::string_view record) {
  HOST_CHECK(fields.isObject());
  HOST_CHECK(fields.size() == znehost::kFields.size());
  for (const znehost::Field& f : znehost::kFields) {
    const Json::Value& v = fields[f.name];
    switch (f.encoding) {
      case znehost::Encoding::wire:
        HOST_CHECK(v.isString() && hex_is(v.asString(), record.substr(f.offset, f.width)));
        break;
      case znehost::Encoding::time:
        HOST_CHECK(v.isString() && !v.asString().empty());
        break;
      default:
        HOST_CHECK(v.isUInt() && v.asUInt() == little_endian(record, f.offset, f.width));
    }
  }
}

class Check {
 public:
  Check() {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    reader_.reset(builder.newCharReader());
  }

  // The plug-in line of `len` bytes that goes before the next event.
  void pad(znehost::Output& output, std::size_t len) {
    output.log(kPadDevice, std::string_view(pad_text()).substr(0, len));
    pad_ = len;
  }

  // Reads the one line the writer produced since the last call (after the line pad() asked
  // for), as a JSON object of event `name` for `device` with exactly `keys` besides "event",
  // "device" and "time".
  const Json::Value& line(znehost::Output& output, const char* name, uint32_t device,
                          std::initializer_list<const char*> keys) {
    HOST_CHECK(output.flush());
    std::string_view text = written_.text;
    if (pad_ != kNoPad) {
      const std::size_t end = text.find('\n');
      HOST_CHECK(end != std::string::npos);
      // Read as text, not parsed: a JSON reader would spend most of the target's time on it.
      static const std::string kHead = "{\"event\":\"log\",\"device\":4294967295,\"text\":\"";
      static const std::string kTail = "\",\"time\":\"";
      const std::string_view before = text.substr(0, end);
      HOST_CHECK(before.substr(0, kHead.size()) == kHead);
      HOST_CHECK(before.size() > kHead.size() + pad_ + kTail.size());
      HOST_CHECK(host_fuzz::same_bytes(before.data() + kHead.size(), pad_text().data(), pad_));
      HOST_CHECK(before.substr(kHead.size() + pad_, kTail.size()) == kTail);
      HOST_CHECK(before.substr(before.size() - 2) == "\"}");
      text.remove_prefix(end + 1);
      pad_ = kNoPad;
    }
    HOST_CHECK(!text.empty() && text.back() == '\n');
    text.remove_suffix(1);
    const Json::Value& value = parse(text, name, device);
    written_.text.clear();
    for (const char* key : keys) {
      HOST_CHECK(value.isMember(key));
    }
    HOST_CHECK(value.size() == keys.size() + 3);
    return value;
  }

  std::ostream& stream() { return stream_; }

 private:
  // Collects what the writer writes out, in one string that keeps its capacity from one event
  // to the next: a 64 KiB line costs no allocation.
  class Written : public std::streambuf {
   public:
    std::string text;

   protected:
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        text.push_back(traits_type::to_char_type(c));
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      text.append(s, static_cast<std::size_t>(n));
      return n;
    }
  };

  // The longest plug-in line put before an event: all 'p'.
  static const std::string& pad_text() {
    static const std::string pad(0xFFFF, 'p');
    return pad;
  }

  static constexpr uint32_t kPadDevice = 0xFFFFFFFF;
  static constexpr std::size_t kNoPad = ~std::size_t{0};

  // One line as a JSON object of event `name` for `device`, with its time.
  const Json::Value& parse(std::string_view text, const char* name, uint32_t device) {
    // One line: every newline, like every other control character, is escaped.
    HOST_CHECK(!host_fuzz::has_control(text));
    HOST_CHECK(valid_utf8(text));
    std::string errors;
    bool parsed = false;
    try {
      parsed = reader_->parse(text.data(), text.data() + text.size(), &value_, &errors);
    } catch (const std::exception&) {
      parsed = false;
    }
    HOST_CHECK(parsed);
    HOST_CHECK(value_.isObject());
    HOST_CHECK(value_["event"].isString() && value_["event"].asString() == name);
    HOST_CHECK(value_["device"].isUInt() && value_["device"].asUInt() == device);
    HOST_CHECK(value_["time"].isString() && !value_["time"].asString().empty());
    return value_;
  }

  std::unique_ptr<Json::CharReader> reader_;
  std::size_t pad_ = kNoPad;
  Written written_;
  std::ostream stream_{&written_};
  Json::Value value_;
};

// Whether `v` is the string `given` comes back as: read in place, not copied out, and compared
// in words.
bool text_is(const Json::Value& v, std::string_view given) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!v.isString() || !v.getString(&begin, &end)) {
    return false;
  }
  const std::string& expected = expected_text(given);
  return static_cast<std::size_t>(end - begin) == expected.size() &&
         host_fuzz::same_bytes(begin, expected.data(), expected.size());
}

std::string_view long_text(Reader& in) {
  return in.bytes(in.u16());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Check check;
  static znehost::Output output(check.stream(), znehost::Format::jsonl, [] {
    znehost::OutputOptions o;
    o.capacity = znehost::OutputBuffer::kMinCapacity;
    return o;
  }());
  Reader in(data, size);
  for (int n = 0; n < kMaxEvents && !in.done(); ++n) {
    const uint8_t op = in.u8();
    if ((op & 0x40) != 0) {
      const uint16_t pad = in.u16();
      // The plug-in line takes about 90 bytes besides its text.
      constexpr std::size_t kLineAround = 90;
      constexpr std::size_t kBuffer = znehost::OutputBuffer::kMinCapacity - kLineAround;
      const std::size_t left = pad & 0x0FFFu;
      check.pad(output, (pad & 0x8000u) == 0 ? pad : kBuffer - left);
    }
    const uint32_t device = in.u32();
    switch (op % 6) {
      case 0: {
        const std::string_view text = long_text(in);
        output.log(device, text);
        HOST_CHECK(text_is(check.line(output, "log", device, {"text"})["text"], text));
        break;
      }
      case 1: {
        const int data_id = static_cast<int>(in.u32());
        const bool flag = (in.u8() & 1) != 0;
        const std::string_view record =
            in.bytes((op & 0x80) != 0 ? znehost::kRecordSize : in.u16());
        output.publish(device, data_id, reinterpret_cast<const uint8_t*>(record.data()),
                       record.size(), flag);
        const Json::Value& e = check.line(output, "publish", device,
                                          {"data_id", "length", "flag", "record", "fields"});
        HOST_CHECK(e["data_id"].isInt() && e["data_id"].asInt() == data_id);
        HOST_CHECK(e["length"].isUInt() && e["length"].asUInt() == record.size());
        HOST_CHECK(e["flag"].isBool() && e["flag"].asBool() == flag);
        HOST_CHECK(e["record"].isString() && hex_is(e["record"].asString(), record));
        if (record.size() == znehost::kRecordSize) {
          check_fields(e["fields"], record);
        } else {
          HOST_CHECK(e["fields"].isObject() && e["fields"].empty());
        }
        break;
      }
      case 2: {
        const std::string_view signal = in.short_text();
        const std::string_view code = in.short_text();
        const std::string_view name = in.short_text();
        const std::string_view label = in.short_text();
        const uint8_t flags = in.u8();
        const unsigned seq = in.u32();
        const znehost::AlarmView alarm{
            signal, code, name, label, (flags & 1) != 0, seq, (flags & 2) != 0, (flags & 4) != 0};
        output.alarm(device, alarm);
        const Json::Value& e =
            label.empty()
                ? check.line(output, "alarm", device,
                             {"signal", "code", "name", "state", "seq", "first", "changed"})
                : check.line(
                      output, "alarm", device,
                      {"signal", "code", "name", "label", "state", "seq", "first", "changed"});
        HOST_CHECK(text_is(e["signal"], signal));
        HOST_CHECK(text_is(e["code"], code));
        HOST_CHECK(text_is(e["name"], name));
        HOST_CHECK(label.empty() || text_is(e["label"], label));
        HOST_CHECK(e["state"].isBool() && e["state"].asBool() == alarm.state);
        HOST_CHECK(e["seq"].isUInt() && e["seq"].asUInt() == seq);
        HOST_CHECK(e["first"].isBool() && e["first"].asBool() == alarm.first);
        HOST_CHECK(e["changed"].isBool() && e["changed"].asBool() == alarm.changed);
        break;
      }
      case 3: {
        const std::string_view code = in.short_text();
        const std::string_view reason = long_text(in);
        const std::string_view hint = long_text(in);
        output.bad_reply(device, code, reason, hint);
        const Json::Value& e =
            hint.empty() ? check.line(output, "bad_reply", device, {"code", "reason"})
                         : check.line(output, "bad_reply", device, {"code", "reason", "hint"});
        HOST_CHECK(text_is(e["code"], code));
        HOST_CHECK(text_is(e["reason"], reason));
        HOST_CHECK(hint.empty() || text_is(e["hint"], hint));
        break;
      }
      case 4: {
        const std::string_view text = long_text(in);
        output.error(device, text);
        HOST_CHECK(text_is(check.line(output, "error", device, {"text"})["text"], text));
        break;
      }
      case 5: {
        const std::string_view reason = long_text(in);
        output.lost(device, reason);
        HOST_CHECK(text_is(check.line(output, "lost", device, {"reason"})["reason"], reason));
        break;
      }
    }
  }
  return 0;
}
