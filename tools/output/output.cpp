#include "output/output.h"

#include "output/text_escape.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/record.h"

namespace znehost {

namespace {

// Fields are printed as name=value, several to a line, lines no wider than this.
constexpr std::size_t kTextWidth = 100;
// The buffer is written out when it holds this much, so that it never grows past its capacity.
constexpr std::size_t kFlushAt = 48 * 1024;

// The length of the UTF-8 sequence that starts `s` (at most `left` bytes), or 0 when the bytes
// there are not a well-formed one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
  const unsigned char c = s[0];
  std::size_t len;
  uint32_t min;
  uint32_t value;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, value = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, value = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, value = c & 0x07u;
  } else {
    return 0;
  }
  if (left < len) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (s[i] & 0x3Fu);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// "00" to "99", and a byte's two hex digits.
constexpr char kDecimalPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

const std::array<char, 512>& hex_pairs() {
  static const std::array<char, 512> kPairs = [] {
    std::array<char, 512> t{};
    constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t b = 0; b < 256; ++b) {
      t[2 * b] = kDigits[b >> 4];
      t[2 * b + 1] = kDigits[b & 0x0F];
    }
    return t;
  }();
  return kPairs;
}

// `value` (below 10000) as exactly four digits.
void write_four_digits(char* out, uint32_t value) {
  std::memcpy(out, &kDecimalPairs[2 * (value / 100)], 2);
  std::memcpy(out + 2, &kDecimalPairs[2 * (value % 100)], 2);
}

// `value` (below 10000) in decimal at `out`; returns the end.
char* write_small_decimal(char* out, uint32_t value) {
  if (value < 100) {
    if (value < 10) {
      *out = static_cast<char>('0' + value);
      return out + 1;
    }
    std::memcpy(out, &kDecimalPairs[2 * value], 2);
    return out + 2;
  }
  if (value < 1000) {
    *out = static_cast<char>('0' + value / 100);
    std::memcpy(out + 1, &kDecimalPairs[2 * (value % 100)], 2);
    return out + 3;
  }
  write_four_digits(out, value);
  return out + 4;
}

// `value` in decimal at `out`; returns the end. A record's numbers are a byte, a register (up
// to five digits) or two registers (up to ten): each is split into groups of four digits below
// the first, written from a table of digit pairs, with no loop over the digits.
char* write_decimal(char* out, uint32_t value) {
  if (value < 10000) {
    return write_small_decimal(out, value);
  }
  if (value < 100000000) {
    out = write_small_decimal(out, value / 10000);
    write_four_digits(out, value % 10000);
    return out + 4;
  }
  out = write_small_decimal(out, value / 100000000);  // 1 to 42
  const uint32_t low = value % 100000000;
  write_four_digits(out, low / 10000);
  write_four_digits(out + 4, low % 10000);
  return out + 8;
}

// Whether the eight bytes at `p` are all printable ASCII other than the quote and the
// backslash, tested on all eight at once: a byte below 0x20, above 0x7E, or equal to either of
// the two sets the top bit of its lane in one of the four tests (a borrow or carry across lanes
// only ever comes from a byte that already failed).
bool all_plain(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kTops = 0x8080808080808080u;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t above_tilde = (w + kOnes) | w;  // 0x7F and up reach the top bit
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | above_tilde | quote | backslash) & kTops) == 0;
}

}  // namespace

void EventClock::update() {
  const std::time_t t = std::time(nullptr);
  if (t == second_) {
    return;
  }
  second_ = t;
  std::tm parts{};
  localtime_r(&t, &parts);
  local_len_ = std::strftime(local_, sizeof local_, "%Y-%m-%dT%H:%M:%S", &parts);
  // strftime's %z is +HHMM; ISO 8601 wants +HH:MM.
  char zone[16];
  const std::size_t zone_len = std::strftime(zone, sizeof zone, "%z", &parts);
  std::memcpy(iso_, local_, local_len_);
  iso_len_ = local_len_;
  if (zone_len == 5) {
    std::memcpy(iso_ + iso_len_, zone, 3);
    iso_[iso_len_ + 3] = ':';
    std::memcpy(iso_ + iso_len_ + 4, zone + 3, 2);
    iso_len_ += 6;
  }
}

std::string_view EventClock::local() {
  update();
  return std::string_view(local_, local_len_);
}

std::string_view EventClock::iso() {
  update();
  return std::string_view(iso_, iso_len_);
}

bool parse_format(const std::string& name, Format& out) {
  if (name == "text") {
    out = Format::text;
    return true;
  }
  if (name == "jsonl") {
    out = Format::jsonl;
    return true;
  }
  return false;
}

Output::Output(std::ostream& out, Format format)
    : stream_(&out), format_(format), buffer_(new char[kCapacity]) {}

Output::Output(int fd, Format format) : fd_(fd), format_(format), buffer_(new char[kCapacity]) {
  struct stat info {};
  to_file_ = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

Output::~Output() {
  flush();
}

bool Output::flush() {
  if (failed()) {
    len_ = 0;
    return false;
  }
  write_out(buffer_.get(), len_);
  len_ = 0;
  return !failed();
}

void Output::write_out(const char* data, std::size_t len) {
  if (failed() || len == 0) {
    return;
  }
  if (stream_ != nullptr) {
    stream_->write(data, static_cast<std::streamsize>(len));
    stream_->flush();
    if (!*stream_) {
      error_ = "the output stream failed";
    }
    return;
  }
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd_, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error_ = std::string("standard output: ") + std::strerror(n < 0 ? errno : EIO);
      return;
    }
  }
}

void Output::put_long(std::string_view text) {
  flush();
  if (text.size() > kCapacity) {
    // Longer than the whole buffer (a plug-in line without end): straight out.
    write_out(text.data(), text.size());
    return;
  }
  std::memcpy(buffer_.get(), text.data(), text.size());
  len_ = text.size();
}

void Output::put_uint(uint64_t value) {
  make_room(24);
  if (value <= UINT32_MAX) {
    len_ = static_cast<std::size_t>(
        write_decimal(buffer_.get() + len_, static_cast<uint32_t>(value)) - buffer_.get());
    return;
  }
  const auto r = std::to_chars(buffer_.get() + len_, buffer_.get() + len_ + 24, value);
  len_ = static_cast<std::size_t>(r.ptr - buffer_.get());
}

void Output::put_int(int64_t value) {
  make_room(24);
  const auto r = std::to_chars(buffer_.get() + len_, buffer_.get() + len_ + 24, value);
  len_ = static_cast<std::size_t>(r.ptr - buffer_.get());
}

void Output::put_hex(const uint8_t* data, std::size_t len) {
  const auto& pairs = hex_pairs();
  while (len > 0) {
    make_room(2);
    const std::size_t n = std::min(len, (kCapacity - len_) / 2);
    char* out = buffer_.get() + len_;
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(out + 2 * i, &pairs[2 * std::size_t{data[i]}], 2);
    }
    len_ += 2 * n;
    data += n;
    len -= n;
  }
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 passed through, and
// every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that the line is valid
// JSON whatever the plug-in or a file wrote. Runs of bytes that need nothing are copied whole.
void Output::put_json_string(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  put('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  // Which bytes a run can take as they are: printable ASCII but the quote and the backslash.
  static const std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0x20; c < 0x7F; ++c) {
      t[c] = c != '"' && c != '\\';
    }
    return t;
  }();
  while (i < text.size()) {
    const unsigned char c = s[i];
    if (kPlain[c]) {
      ++i;
      // After a plain byte, eight at a time while all eight are plain: a long plug-in line
      // costs a test per word, not per byte.
      while (i + 8 <= text.size() && all_plain(s + i)) {
        i += 8;
      }
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t len = utf8_sequence(s + i, text.size() - i); len != 0) {
        i += len;
        continue;
      }
    }
    put(text.substr(run, i - run));
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      put(std::string_view(escaped, 2));
    } else if (c == '\n') {
      put("\\n");
    } else if (c == '\r') {
      put("\\r");
    } else if (c == '\t') {
      put("\\t");
    } else if (c < 0x80) {
      const char escaped[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]};
      put(std::string_view(escaped, 6));
    } else {
      put("\\ufffd");
    }
    ++i;
    run = i;
  }
  put(text.substr(run));
  put('"');
}

void Output::begin_event(const char* name, uint32_t device) {
  put("{\"event\":\"");
  put(name);
  put("\",\"device\":");
  put_uint(device);
}

void Output::end_event() {
  put(",\"time\":\"");
  put(clock_.iso());
  put("\"}");
}

void Output::end_line() {
  put('\n');
  if (len_ >= kFlushAt) {
    flush();
  }
}

void Output::text_prefix(uint32_t device) {
  put(clock_.local());
  put("  device ");
  put_uint(device);
  put(": ");
}

namespace {

// What goes before each field's value, made once and padded to a fixed size so that it is copied
// with one fixed-size move: ` name=` in text, `,"name":` in JSON (`{"name":` for the first).
constexpr std::size_t kFragmentSize = 32;

constexpr std::size_t longest_field_name() {
  std::size_t longest = 0;
  for (const Field& f : kFields) {
    std::size_t n = 0;
    while (f.name[n] != '\0') {
      ++n;
    }
    longest = std::max(longest, n);
  }
  return longest;
}
static_assert(longest_field_name() + 4 <= kFragmentSize, "a field name too long for its fragment");

struct Fragment {
  std::array<char, kFragmentSize> bytes{};
  std::size_t len = 0;
};

struct FieldFragments {
  FieldFragments() {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      const std::size_t n = std::strlen(kFields[i].name);
      Fragment& t = text[i];
      t.bytes[0] = ' ';
      std::memcpy(&t.bytes[1], kFields[i].name, n);
      t.bytes[n + 1] = '=';
      t.len = n + 2;
      Fragment& j = json[i];
      j.bytes[0] = i == 0 ? '{' : ',';
      j.bytes[1] = '"';
      std::memcpy(&j.bytes[2], kFields[i].name, n);
      j.bytes[n + 2] = '"';
      j.bytes[n + 3] = ':';
      j.len = n + 4;
    }
  }
  std::array<Fragment, kFields.size()> text;
  std::array<Fragment, kFields.size()> json;
};

const FieldFragments& fragments() {
  static const FieldFragments f;
  return f;
}

// One field's value at `out`, quoted where JSON needs a string; returns the end.
char* write_value(char* out, const Field& f, const uint8_t* record, bool quoted) {
  switch (f.encoding) {
    case Encoding::wire: {
      if (quoted) {
        *out++ = '"';
      }
      const auto& pairs = hex_pairs();
      for (std::size_t i = 0; i < f.width; ++i) {
        std::memcpy(out + 2 * i, &pairs[2 * std::size_t{record[f.offset + i]}], 2);
      }
      out += 2 * f.width;
      if (quoted) {
        *out++ = '"';
      }
      return out;
    }
    case Encoding::time: {
      if (quoted) {
        *out++ = '"';
      }
      out += format_packed_time(record + f.offset, out);
      if (quoted) {
        *out++ = '"';
      }
      return out;
    }
    case Encoding::low:
      return write_decimal(out, record[f.offset]);
    default:
      return write_decimal(out, field_number(f, record));
  }
}

// A whole record's fields as JSON or as text take at most this many bytes: 85 names and values,
// and the fixed-size fragment moves past the last.
constexpr std::size_t kFieldsRoom = 4096;

}  // namespace

void Output::put_fields_json(const uint8_t* record) {
  make_room(kFieldsRoom);
  const FieldFragments& f = fragments();
  char* const begin = buffer_.get() + len_;
  char* out = begin;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    std::memcpy(out, f.json[i].bytes.data(), kFragmentSize);
    out = write_value(out + f.json[i].len, kFields[i], record, true);
  }
  *out++ = '}';
  len_ += static_cast<std::size_t>(out - begin);
}

void Output::put_fields_text(const uint8_t* record) {
  // Room for the whole block first, so that nothing is written out while lines are wrapped in
  // the buffer.
  make_room(kFieldsRoom);
  const FieldFragments& f = fragments();
  char* const begin = buffer_.get() + len_;
  // Items are gathered on a line until the next would pass the width.
  char* line_begin = begin;
  char* out = begin;
  *out++ = ' ';
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    char* const item_begin = out;
    std::memcpy(out, f.text[i].bytes.data(), kFragmentSize);
    out = write_value(out + f.text[i].len, kFields[i], record, false);
    if (static_cast<std::size_t>(out - line_begin) >= kTextWidth && item_begin - line_begin > 1) {
      // Move the item to a new line: "\n " goes where its leading space was.
      std::memmove(item_begin + 2, item_begin, static_cast<std::size_t>(out - item_begin));
      item_begin[0] = '\n';
      item_begin[1] = ' ';
      out += 2;
      line_begin = item_begin + 1;
    }
  }
  *out++ = '\n';
  len_ += static_cast<std::size_t>(out - begin);
}

void Output::publish(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                     bool flag) {
  if (format_ != Format::jsonl) {
    return;
  }
  begin_event("publish", device);
  put(",\"data_id\":");
  put_int(data_id);
  put(",\"length\":");
  put_uint(len);
  put(flag ? ",\"flag\":true" : ",\"flag\":false");
  put(",\"record\":\"");
  put_hex(data, len);
  put("\",\"fields\":");
  // A record of another length has no known fields.
  if (len == kRecordSize) {
    put_fields_json(data);
  } else {
    put("{}");
  }
  end_event();
  end_line();
}

void Output::alarm(uint32_t device, const AlarmView& a) {
  if (format_ != Format::jsonl) {
    return;
  }
  begin_event("alarm", device);
  put(",\"signal\":");
  put_json_string(a.signal);
  put(",\"code\":");
  put_json_string(a.code);
  put(",\"name\":");
  put_json_string(a.name);
  if (!a.label.empty()) {
    put(",\"label\":");
    put_json_string(a.label);
  }
  put(a.state ? ",\"state\":true" : ",\"state\":false");
  put(",\"seq\":");
  put_uint(a.seq);
  put(a.first ? ",\"first\":true" : ",\"first\":false");
  put(a.changed ? ",\"changed\":true" : ",\"changed\":false");
  end_event();
  end_line();
}

void Output::record_block(uint32_t device, int data_id, const uint8_t* data, std::size_t len,
                          bool flag, const AlarmView* alarms, std::size_t alarm_count) {
  if (format_ != Format::text) {
    return;
  }
  put(clock_.local());
  put("  device ");
  put_uint(device);
  put("  data ");
  put_int(data_id);
  put("  ");
  put_uint(len);
  put(flag ? " bytes  flag\n" : " bytes\n");
  if (alarm_count > 0) {
    put("  alarms:");
    for (std::size_t i = 0; i < alarm_count; ++i) {
      put(" ");
      put(alarms[i].name);
      if (!alarms[i].label.empty()) {
        put("(");
        put(alarms[i].label);
        put(")");
      }
      put(alarms[i].state ? "=ON" : "=off");
      if (alarms[i].changed) {
        put("*");
      }
    }
    put("\n");
  }
  if (len == kRecordSize) {
    put_fields_text(data);
  } else {
    put("  ");
    put_hex(data, len);
    put("\n");
  }
  if (len_ >= kFlushAt) {
    flush();
  }
}

void Output::history(uint32_t device, std::size_t len, int64_t row) {
  if (format_ == Format::jsonl) {
    begin_event("history", device);
    put(",\"length\":");
    put_uint(len);
    put(",\"row\":");
    put_int(row);
    end_event();
  } else {
    text_prefix(device);
    put("stored as history row ");
    put_int(row);
  }
  end_line();
}

void Output::lost(uint32_t device, std::string_view reason) {
  if (format_ == Format::jsonl) {
    begin_event("lost", device);
    put(",\"reason\":");
    put_json_string(reason);
    end_event();
  } else {
    text_prefix(device);
    put("record lost, not stored: ");
    put(reason);
  }
  end_line();
}

void Output::no_reply(uint32_t device, uint32_t held, std::optional<double> age_s,
                      unsigned timeout_ms) {
  char age[32] = "null";
  if (age_s) {
    std::snprintf(age, sizeof age, format_ == Format::jsonl ? "%.3f" : "%.1f", *age_s);
  }
  if (format_ == Format::jsonl) {
    begin_event("no_reply", device);
    put(",\"held\":");
    put_uint(held);
    put(",\"age_s\":");
    put(age);
    end_event();
  } else {
    text_prefix(device);
    put("no reply within ");
    put_uint(timeout_ms);
    put(" ms (");
    put_uint(held);
    put(" bytes held");
    if (age_s) {
      put(", last record ");
      put(age);
      put(" s ago)");
    } else {
      put(", no record yet)");
    }
  }
  end_line();
}

void Output::dropped(uint32_t device, uint64_t bytes) {
  if (format_ == Format::jsonl) {
    begin_event("dropped", device);
    put(",\"bytes\":");
    put_uint(bytes);
    end_event();
  } else {
    text_prefix(device);
    put("dropped ");
    put_uint(bytes);
    put(" stale bytes before the request");
  }
  end_line();
}

void Output::bad_reply(uint32_t device, std::string_view code, std::string_view reason,
                       std::string_view hint) {
  if (format_ == Format::jsonl) {
    begin_event("bad_reply", device);
    put(",\"code\":");
    put_json_string(code);
    put(",\"reason\":");
    put_json_string(reason);
    if (!hint.empty()) {
      put(",\"hint\":");
      put_json_string(hint);
    }
    end_event();
  } else {
    text_prefix(device);
    put("bad reply, dropped: ");
    put(reason);
    if (!hint.empty()) {
      put("\n");
      text_prefix(device);
      put("hint: ");
      put(hint);
    }
  }
  end_line();
}

void Output::log(uint32_t device, std::string_view text) {
  if (format_ == Format::jsonl) {
    begin_event("log", device);
    put(",\"text\":");
    put_json_string(text);
    end_event();
  } else {
    put(clock_.local());
    put("  [dev ");
    put_uint(device);
    put("] ");
    put(text);
  }
  end_line();
}

void Output::error(uint32_t device, std::string_view text) {
  if (format_ == Format::jsonl) {
    begin_event("error", device);
    put(",\"text\":");
    put_json_string(text);
    end_event();
  } else {
    text_prefix(device);
    put("error: ");
    put(text);
  }
  end_line();
}

void Output::stored_record(int64_t row, uint32_t device, int data_id, std::string_view time,
                           const std::vector<uint8_t>& record) {
  if (format_ == Format::jsonl) {
    put("{\"event\":\"record\",\"row\":");
    put_int(row);
    put(",\"device\":");
    put_uint(device);
    put(",\"data_id\":");
    put_int(data_id);
    put(",\"time\":");
    put_json_string(time);
    put(",\"length\":");
    put_uint(record.size());
    put(",\"record\":\"");
    put_hex(record.data(), record.size());
    put("\",\"fields\":");
    if (record.size() == kRecordSize) {
      put_fields_json(record.data());
    } else {
      put("{}");
    }
    put("}");
    end_line();
    return;
  }
  put("row ");
  put_int(row);
  put("  ");
  put(escape_control(time));
  put("  device ");
  put_uint(device);
  put("  data ");
  put_int(data_id);
  put("  ");
  put_uint(record.size());
  put(" bytes\n");
  if (record.size() == kRecordSize) {
    put_fields_text(record.data());
  } else {
    put("  ");
    put_hex(record.data(), record.size());
    put("\n");
  }
  if (len_ >= kFlushAt) {
    flush();
  }
}

void Output::decoded_record(const std::vector<uint8_t>& record) {
  if (format_ == Format::jsonl) {
    put("{\"event\":\"record\",\"length\":");
    put_uint(record.size());
    put(",\"record\":\"");
    put_hex(record.data(), record.size());
    put("\",\"fields\":");
    put_fields_json(record.data());
    put("}");
    end_line();
    return;
  }
  for (const Field& f : kFields) {
    std::string name = f.name;
    name.resize(std::max<std::size_t>(20, name.size()), ' ');
    put(name);
    put(field_text(f, record.data()));
    put("\n");
  }
}

}  // namespace znehost
