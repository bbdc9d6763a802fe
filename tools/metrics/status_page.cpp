#include "metrics/status_page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "base/record.h"
#include "base/utf8.h"
#include "fields/field_map.h"
#include "status_assets.h"

#ifndef ZNE_HOST_VERSION
#define ZNE_HOST_VERSION "unknown"
#endif

namespace znehost {

namespace {

constexpr float kNoPoint = std::numeric_limits<float>::quiet_NaN();
// The sparkline's drawing box: one unit of x per step, kSparkHeight units of y (about one pixel
// each at the height the page draws it), one more above and below for the stroke.
constexpr int kSparkHeight = 20;

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_uint(std::string& out, uint64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, static_cast<std::size_t>(end - text));
}

// A literal at `p`; returns the end.
template <std::size_t N>
char* put_text(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// `text` at `p`; returns the end.
char* put_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// The most a number takes as text, and the most put_number writes (with the word of digits it
// may write past the end it returns).
constexpr std::size_t kNumberMax = 32;

// Numbers are written as words of eight digits, put together in a register from a table of
// four-digit groups and stored whole: the same few instructions for any number of up to eight
// digits, no loop over its digits, and no byte of them read back from memory (a load of bytes
// just stored in smaller pieces waits for them).
constexpr std::size_t kWordDigits = 8;
constexpr uint32_t kWordLimit = 100000000;  // 10^kWordDigits
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "a word of digits is stored with its lowest byte first");

// The digit values of every number below 10^4, four a word with leading zeros, the first in the
// lowest byte: "0042" is 0x02040000.
struct FourDigits {
  static constexpr uint32_t kCount = 10000;
  constexpr FourDigits() : values() {
    for (uint32_t v = 0; v < kCount; ++v) {
      values[v] = v / 1000 | (v / 100 % 10) << 8 | (v / 10 % 10) << 16 | (v % 10) << 24;
    }
  }
  uint32_t values[kCount];
};
constexpr FourDigits kFourDigits;

// `v` (below 10^8) as its eight decimal digits with leading zeros, a digit's value (0 to 9) a
// byte, the first in the lowest: stored as it is (with '0' added to each), the word reads in
// order. Two lookups in a table of four-digit groups.
inline uint64_t digit_values(uint32_t v) {
  return kFourDigits.values[v / FourDigits::kCount] |
         uint64_t{kFourDigits.values[v % FourDigits::kCount]} << 32;
}

// How many of a word's digit values count, from the first that is not zero (at least the last
// one): its zero bytes at the low end are the leading zeros.
inline std::size_t significant_digits(uint64_t values) {
  constexpr uint64_t kLastDigit = uint64_t{1} << (8 * (kWordDigits - 1));
  return kWordDigits - static_cast<std::size_t>(__builtin_ctzll(values | kLastDigit)) / 8;
}

// The last `count` digits of a word of digit values as text, moved to its lowest bytes.
inline uint64_t last_digits(uint64_t values, std::size_t count) {
  constexpr uint64_t kZeros = 0x3030303030303030ull;  // '0' in each byte
  return (values | kZeros) >> (8 * (kWordDigits - count));
}

// A word's eight bytes at `p`.
inline void put_word(char* p, uint64_t word) {
  std::memcpy(p, &word, sizeof word);
}

// `v` (below 10^16) at `p` with the point before its last `decimals` digits (at most 6) and at
// least one digit before the point. Writes up to 8 bytes past the end it returns. Inlined in
// put_number, as the loops over a value's points want it.
[[gnu::always_inline]] inline char* put_fixed(char* p, uint64_t v, std::size_t decimals) {
  // The word of the last digits as text, and how many digits it holds.
  uint64_t last = 0;
  std::size_t in_last = 0;
  if (v < kWordLimit) {
    const uint64_t values = digit_values(static_cast<uint32_t>(v));
    in_last = std::max(significant_digits(values), decimals + 1);
    last = last_digits(values, in_last);
  } else {
    const uint64_t first = digit_values(static_cast<uint32_t>(v / kWordLimit));
    const std::size_t in_first = significant_digits(first);
    put_word(p, last_digits(first, in_first));
    p += in_first;
    last = last_digits(digit_values(static_cast<uint32_t>(v % kWordLimit)), kWordDigits);
    in_last = kWordDigits;
  }
  put_word(p, last);
  if (decimals == 0) {
    return p + in_last;
  }
  // The decimals, the last digits of the word, again one byte on, after the point.
  const std::size_t whole = in_last - decimals;
  p[whole] = '.';
  put_word(p + whole + 1, last >> (8 * whole));
  return p + in_last + 1;
}

// A number that is no number, too large for the fixed-point form, or wanted with seven
// significant digits (`decimals` -1), at `p`: "NaN", "+Inf", "-Inf", or the shortest form.
char* put_other_number(char* p, double value) {
  if (!std::isfinite(value)) {
    return std::isnan(value) ? put_text(p, "NaN")
           : value > 0       ? put_text(p, "+Inf")
                             : put_text(p, "-Inf");
  }
  return std::to_chars(p, p + kNumberMax, value, std::chars_format::general, 7).ptr;
}

// How a value's numbers are written: with `decimals` digits after the point (at most 6), or with
// seven significant digits for -1. Worked out once for all the numbers of a value.
struct NumberForm {
  explicit NumberForm(int wanted)
      : decimals(wanted >= 0 && wanted <= 6 ? static_cast<std::size_t>(wanted) : 0),
        scale(kPowers[decimals]),
        fixed_below(wanted >= 0 && wanted <= 6 ? 9e15 : -1) {}
  static constexpr double kPowers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  std::size_t decimals;
  double scale;  // to the integer of the last digit shown
  // The magnitudes (scaled) written in fixed point: below 9e15 the rounded value is exact in a
  // double and has at most 16 digits. None in the significant-digits form.
  double fixed_below;
};

// `value` in `form`; "NaN", "+Inf", "-Inf" for values that are no number. Written at `p`
// (kNumberMax bytes of room); returns the end. Always inlined: it is most of the loops that
// write a value's points, and a call's cost is a good part of its own.
[[gnu::always_inline]] inline char* put_number(char* p, double value, const NumberForm& form) {
  const double scaled = std::fabs(value) * form.scale;
  if (!(scaled < form.fixed_below)) {
    return put_other_number(p, value);
  }
  // Rounded half away from zero, from the fraction cut off (scaled + 0.5 would itself be
  // rounded, to even, above 2^52); a value that rounds to zero has no sign.
  const auto whole = static_cast<int64_t>(scaled);
  const auto v = static_cast<uint64_t>(whole) +
                 (scaled - static_cast<double>(whole) >= 0.5 ? uint64_t{1} : uint64_t{0});
  // Without a branch: a series' signs may change from point to point, which no branch
  // predictor follows.
  *p = '-';
  p += static_cast<std::size_t>(std::signbit(value)) & static_cast<std::size_t>(v != 0);
  return put_fixed(p, v, form.decimals);
}

char* put_number(char* p, double value, int decimals) {
  return put_number(p, value, NumberForm(decimals));
}

void append_number(std::string& out, double value, int decimals) {
  char text[kNumberMax];
  out.append(text, static_cast<std::size_t>(put_number(text, value, decimals) - text));
}

// A number for JSON: as put_number, and null for one that is no number.
char* put_json_number(char* p, double value, const NumberForm& form) {
  return std::isfinite(value) ? put_number(p, value, form) : put_text(p, "null");
}

// A value's points as a JSON array's numbers, each followed by a comma (null for a gap), at `p`;
// returns the end. A point with the same bits as the one before it is the same text: copied,
// not formatted again. The copies are read from a copy of that text made at its first repeat,
// not from the output: a load of bytes just stored waits for the stores, and each copy would
// wait for the one before it.
char* put_history(char* p, const float* points, const NumberForm& form) {
  const auto bits_of = [](float x) {
    uint32_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
  };
  const char* formatted = p;  // the text of the last point formatted
  std::size_t len = 0;
  uint32_t formatted_bits = ~bits_of(points[0]);  // so that the first point is formatted
  char repeated[kNumberMax];
  bool has_repeated = false;
  for (std::size_t k = 0; k < ValueHistory::kSteps; ++k) {
    const float x = points[k];
    const uint32_t bits = bits_of(x);
    if (bits == formatted_bits) {
      if (!has_repeated) {
        std::memcpy(repeated, formatted, kNumberMax);
        has_repeated = true;
      }
      std::memcpy(p, repeated, kNumberMax);
    } else {
      formatted = p;
      formatted_bits = bits;
      has_repeated = false;
      len = static_cast<std::size_t>(put_json_number(p, x, form) - p);
    }
    p += len;
    *p++ = ',';
  }
  return p;
}

// The host's local time of `unix_seconds`.
std::tm local_time(double unix_seconds) {
  const auto t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm at{};
  localtime_r(&t, &at);
  return at;
}

// Seconds since the epoch as the host's local time: "20:14:03" on the day of `today` (the local
// time of now), else "2026-12-17 20:14:03".
void append_clock(std::string& out, double unix_seconds, const std::tm& today) {
  const std::tm at = local_time(unix_seconds);
  char text[48];
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  const int n =
      same_day
          ? std::snprintf(text, sizeof text, "%02d:%02d:%02d", at.tm_hour, at.tm_min, at.tm_sec)
          : std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", at.tm_year + 1900,
                          at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec);
  out.append(text, static_cast<std::size_t>(std::max(n, 0)));
}

// A duration as people read it: "0.8 s", "42 s", "3 min 5 s", "2 h 10 min", "3 d 4 h".
void append_duration(std::string& out, double seconds) {
  // Into the range the cast below takes (a NaN becomes 0).
  seconds = seconds > 0 ? std::min(seconds, 1e18) : 0.0;
  char text[48];
  int n = 0;
  if (seconds < 10) {
    n = std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    const auto s = static_cast<unsigned long long>(seconds);
    if (s < 60) {
      n = std::snprintf(text, sizeof text, "%llu s", s);
    } else if (s < 3600) {
      n = s % 60 == 0 ? std::snprintf(text, sizeof text, "%llu min", s / 60)
                      : std::snprintf(text, sizeof text, "%llu min %llu s", s / 60, s % 60);
    } else if (s < 86400) {
      n = std::snprintf(text, sizeof text, "%llu h %llu min", s / 3600, s % 3600 / 60);
    } else {
      n = std::snprintf(text, sizeof text, "%llu d %llu h", s / 86400, s % 86400 / 3600);
    }
  }
  out.append(text, static_cast<std::size_t>(std::max(n, 0)));
}

// The record's numeric fields, by name, as integers.
class RecordFieldValues final : public RecordValues {
 public:
  RecordFieldValues() {
    for (const Field& f : kModel.fields) {
      if (f.encoding == Encoding::u32 || f.encoding == Encoding::low ||
          f.encoding == Encoding::u16 || f.encoding == Encoding::pair) {
        fields_.push_back(&f);
      }
    }
  }
  std::size_t size() const override { return fields_.size(); }
  std::string_view name(std::size_t i) const override { return fields_[i]->name; }
  std::string_view unit(std::size_t) const override { return {}; }
  int decimals(std::size_t) const override { return 0; }
  void read(const uint8_t* record, double* out) const override {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      out[i] = field_number(*fields_[i], record);
    }
  }

 private:
  std::vector<const Field*> fields_;
};

// A field map's named values.
class MappedValues final : public RecordValues {
 public:
  explicit MappedValues(std::shared_ptr<const FieldMap> map) : map_(std::move(map)) {}
  std::size_t size() const override { return map_->entries().size(); }
  std::string_view name(std::size_t i) const override { return map_->entries()[i].name; }
  std::string_view unit(std::size_t i) const override {
    const Unit* unit = map_->entries()[i].unit;
    return unit != nullptr ? unit->symbol : std::string_view();
  }
  int decimals(std::size_t i) const override { return map_->entries()[i].decimals; }
  void read(const uint8_t* record, double* out) const override {
    const FieldMap::Values values = map_->apply(record);
    std::copy_n(values.begin(), size(), out);
  }

 private:
  std::shared_ptr<const FieldMap> map_;
};

// A device's state as the page tells it.
struct Shown {
  bool up = false;
  double age_s = -1;  // since its last record; -1 before the first
  double since_unix = 0;
  bool ever = false;  // had a record
};

// The path's commands and numbers as text, made once: the paths are most of the page. A point
// is one entry ("L12 7", or "M12 7h0" where a subpath starts), written as a whole eight bytes
// and the cursor moved by its length.
struct PathText {
  struct Piece {
    char text[8];
    uint8_t len;
  };
  using Column = std::array<Piece, kSparkHeight + 1>;  // by y
  std::array<Column, ValueHistory::kSteps> line{};     // by x: "L12 7"
  std::array<Column, ValueHistory::kSteps> move{};     // "M12 7h0": a dot, should it stand alone
  std::array<Piece, ValueHistory::kSteps> level{};     // "H12"
  PathText() {
    for (std::size_t x = 0; x < ValueHistory::kSteps; ++x) {
      for (std::size_t y = 0; y <= kSparkHeight; ++y) {
        set(line[x][y], 'L', x, y, "");
        set(move[x][y], 'M', x, y, "h0");
      }
      set(level[x], 'H', x, kNoY, "");
    }
  }
  static constexpr std::size_t kNoY = ~std::size_t{0};
  static void set(Piece& piece, char command, std::size_t x, std::size_t y, const char* after) {
    std::string text(1, command);
    text += std::to_string(x);
    if (y != kNoY) {
      text += ' ';
      text += std::to_string(y);
    }
    text += after;
    std::memcpy(piece.text, text.data(), text.size());
    piece.len = static_cast<uint8_t>(text.size());
  }
  static char* put(char* p, const Piece& piece) {
    std::memcpy(p, piece.text, sizeof piece.text);
    return p + piece.len;
  }
};
const PathText kPath;

// The most a sparkline's path takes (an "H28" and an "M29 20h0" for a point at worst), and the
// eight bytes the last piece may write past its end.
constexpr std::size_t kSparkPathMax = ValueHistory::kSteps * 9 + 16;
// The most a value's row of the page takes besides its head and middle: its number, the
// range's two, the path and the markup around them.
constexpr std::size_t kRowMax = 3 * kNumberMax + kSparkPathMax + 64;
// The most a value's object in the JSON takes besides its head: its number, and its history's
// points with their commas and brackets.
constexpr std::size_t kJsonValueMax = (ValueHistory::kSteps + 1) * (kNumberMax + 1) + 32;

// The path of one value's points over the window, written at `p`: a subpath per run of points
// without a gap, level stretches drawn as one horizontal line. `lo` and `hi` are finite (the
// range of the finite points); a point that is no finite number is a gap. Returns the end.
char* put_spark_path(char* p, const float* values, float lo, float hi) {
  // In double: the difference of two finite floats is finite there, and each y lies in
  // [0, kSparkHeight] before it is cast.
  const double scale = hi > lo ? kSparkHeight / (static_cast<double>(hi) - lo) : 0.0;
  const double offset = hi > lo ? 0.5 : kSparkHeight / 2;
  int y_now = -1;
  std::size_t pending = 0;  // the last x of a level stretch not yet drawn; 0 for none
  for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
    const float v = values[i];
    const int y = std::isfinite(v)
                      ? static_cast<int>((static_cast<double>(hi) - v) * scale + offset)
                      : -1;  // -1: a gap
    if (y == y_now) {
      if (y >= 0) {
        pending = i;
      }
      continue;
    }
    if (pending != 0) {
      p = PathText::put(p, kPath.level[pending]);
      pending = 0;
    }
    if (y < 0) {
      y_now = -1;
      continue;
    }
    const auto at = static_cast<std::size_t>(y);
    p = PathText::put(p, y_now < 0 ? kPath.move[i][at] : kPath.line[i][at]);
    y_now = y;
  }
  if (pending != 0) {
    p = PathText::put(p, kPath.level[pending]);
  }
  return p;
}

// The least and greatest finite point; false when there is none. A gap (NaN) and a float field's
// ±Inf are no part of the range: the sparkline leaves them out.
bool point_range(const float* points, float& lo, float& hi) {
  lo = std::numeric_limits<float>::infinity();
  hi = -lo;
  for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
    if (std::isfinite(points[i])) {
      lo = std::min(lo, points[i]);
      hi = std::max(hi, points[i]);
    }
  }
  return lo <= hi;
}

// The page or the JSON as it is written: a string reserved once at about its final size,
// written at a cursor and cut to what was written at the end. A piece asks for its room first
// and is then written with no check of its own. The string is grown (and so cleared) a step at a
// time just ahead of the cursor, so that the bytes cleared are still in the cache when they are
// written; a value's text is not many small appends, each with its own check of room.
class TextOut {
 public:
  static constexpr std::size_t kStep = 64 * 1024;
  explicit TextOut(std::size_t expected) { text_.reserve(expected); }
  // Room for `n` bytes at the cursor.
  char* room(std::size_t n) {
    if (text_.size() - used_ < n) {
      text_.resize(used_ + std::max(n, kStep));
    }
    return text_.data() + used_;
  }
  // The cursor moved to `end`, the end of what was written in the room.
  void written_to(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
  void append(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  std::string take() {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  std::string text_;
  std::size_t used_ = 0;
};

}  // namespace

std::shared_ptr<const RecordValues> record_field_values() {
  static const std::shared_ptr<const RecordValues> values = std::make_shared<RecordFieldValues>();
  return values;
}

std::shared_ptr<const StatusBoard::ValueText> StatusBoard::value_text(const RecordValues& values,
                                                                      std::string_view window) {
  auto text = std::make_shared<ValueText>();
  for (std::size_t v = 0; v < values.size(); ++v) {
    const std::string_view name = values.name(v);
    const std::string_view unit = values.unit(v);
    std::string head = "<tr data-value=\"";
    append_html(head, name);
    head += "\"><th>";
    // A long name may break after each underscore (temperature_1_<wbr>high_<wbr>limit).
    for (std::size_t from = 0; from < name.size();) {
      const std::size_t cut = std::min(name.find('_', from), name.size() - 1) + 1;
      append_html(head, name.substr(from, cut - from));
      if (cut < name.size()) {
        head += "<wbr>";
      }
      from = cut;
    }
    head += "</th><td class=\"v\">";
    std::string mid;
    if (!unit.empty()) {
      mid += "<span class=\"u\"> ";
      append_html(mid, unit);
      mid += "</span>";
    }
    mid += "</td><td class=\"s\"><svg class=\"spark\" viewBox=\"0 -1 ";
    append_uint(mid, ValueHistory::kSteps - 1);
    mid += " 22\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"";
    append_html(mid, name);
    mid += ", ";
    mid += window;
    std::string json = "{\"name\":";
    append_json_string(json, name);
    json += ",\"unit\":";
    append_json_string(json, unit);
    json += ",\"value\":";
    text->html_bytes += head.size() + mid.size();
    text->json_bytes += json.size();
    text->html_head.push_back(std::move(head));
    text->html_mid.push_back(std::move(mid));
    text->json_head.push_back(std::move(json));
    text->decimals.push_back(values.decimals(v));
  }
  return text;
}

std::shared_ptr<const RecordValues> field_map_values(std::shared_ptr<const FieldMap> map) {
  if (!map || map->empty()) {
    return record_field_values();
  }
  return std::make_shared<MappedValues>(std::move(map));
}

void append_html(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'') {
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (c >= 0x80 && (len = utf8::sequence(s + i, n - i)) != 0) {
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += '\t';
        break;
      case '\n':
        out += '\n';
        break;
      default:
        out += kReplacement;
        break;  // a control character, or a byte that is not UTF-8
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

void append_json_string(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (c >= 0x80 && (len = utf8::sequence(s + i, n - i)) != 0) {
      // U+2028 and U+2029 end a line in JavaScript source.
      if (!(len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9))) {
        i += len;
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    if (len == 3) {
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else if (c >= 0x80) {
      out += "\\ufffd";
      ++i;
    } else {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      ++i;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

ValueHistory::ValueHistory(std::size_t values, std::chrono::milliseconds interval,
                           std::chrono::milliseconds up_within, Clock::time_point origin)
    : values_(values),
      step_(std::max(interval, kMinStep)),
      up_within_(up_within),
      origin_(origin),
      points_(std::make_unique<std::atomic<float>[]>(values * kSteps)),
      sums_(std::make_unique<double[]>(values)) {
  for (std::size_t i = 0; i < values * kSteps; ++i) {
    points_[i].store(kNoPoint, std::memory_order_relaxed);
  }
}

int64_t ValueHistory::step_of(Clock::time_point t) const {
  if (t < origin_) {
    return 0;
  }
  return static_cast<int64_t>((t - origin_) / step_);
}

void ValueHistory::add(Clock::time_point at, double unix_seconds, const double* values) {
  const int64_t last = last_step_.load(std::memory_order_relaxed);
  const int64_t step = std::max(step_of(at), last);
  const bool new_run = !has_record_ || at - last_record_ > up_within_;
  has_record_ = true;
  last_record_ = at;

  const uint32_t seq = sequence_.load(std::memory_order_relaxed);
  sequence_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  if (step > last) {
    // Steps without a record since the last one are gaps; a whole window of them clears it.
    const int64_t from = std::max(last + 1, step - static_cast<int64_t>(kSteps) + 1);
    for (int64_t s = from; s < step; ++s) {
      const std::size_t at_step = static_cast<std::size_t>(s) % kSteps;
      for (std::size_t v = 0; v < values_; ++v) {
        points_[v * kSteps + at_step].store(kNoPoint, std::memory_order_relaxed);
      }
    }
    std::fill_n(sums_.get(), values_, 0.0);
    in_step_ = 0;
  }
  ++in_step_;
  const std::size_t at_step = static_cast<std::size_t>(step) % kSteps;
  for (std::size_t v = 0; v < values_; ++v) {
    sums_[v] += values[v];
    points_[v * kSteps + at_step].store(static_cast<float>(sums_[v] / in_step_),
                                        std::memory_order_relaxed);
  }
  last_step_.store(step, std::memory_order_relaxed);
  if (new_run) {
    up_since_unix_.store(unix_seconds, std::memory_order_relaxed);
  }
  sequence_.store(seq + 2, std::memory_order_release);
}

void ValueHistory::read(Clock::time_point now, Window& out) const {
  out.points.resize(values_ * kSteps);
  const int64_t first = step_of(now) - static_cast<int64_t>(kSteps) + 1;
  for (unsigned attempt = 0;; ++attempt) {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      const int64_t last = last_step_.load(std::memory_order_relaxed);
      // The steps of the window that the ring holds: [from, to) of the window's kSteps.
      const int64_t from = std::clamp<int64_t>(last - static_cast<int64_t>(kSteps) + 1 - first, 0,
                                               static_cast<int64_t>(kSteps));
      const int64_t to = std::clamp<int64_t>(last + 1 - first, 0, static_cast<int64_t>(kSteps));
      const auto lo = static_cast<std::size_t>(std::max<int64_t>(from, -first));
      const auto hi = static_cast<std::size_t>(std::max<int64_t>(to, static_cast<int64_t>(lo)));
      // The ring's slot of window point `lo`; the slots go on from there, wrapping once.
      const std::size_t start =
          lo < hi ? static_cast<std::size_t>(first + static_cast<int64_t>(lo)) % kSteps : 0;
      // In the ring, the points [lo, hi) are two runs: from `start` to the ring's end, then on
      // from its beginning.
      const std::size_t first_run = std::min(hi - lo, kSteps - start);
      const std::size_t second_run = hi - lo - first_run;
      for (std::size_t v = 0; v < values_; ++v) {
        float* row = out.points.data() + v * kSteps;
        const std::atomic<float>* ring = points_.get() + v * kSteps;
        std::fill(row, row + lo, kNoPoint);
        for (std::size_t k = 0; k < first_run; ++k) {
          row[lo + k] = ring[start + k].load(std::memory_order_relaxed);
        }
        for (std::size_t k = 0; k < second_run; ++k) {
          row[lo + first_run + k] = ring[k].load(std::memory_order_relaxed);
        }
        std::fill(row + hi, row + kSteps, kNoPoint);
      }
      out.up_since_unix = up_since_unix_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) {
        return;
      }
    }
    // The writer is in the middle of a round's values: it is done within microseconds.
    if (attempt % 16 == 15) {
      std::this_thread::yield();
    }
  }
}

StatusBoard::StatusBoard(std::vector<StatusDevice> devices, std::chrono::milliseconds up_within)
    : up_within_(up_within), refresh_(std::chrono::milliseconds::max()), start_(Clock::now()) {
  const auto origin = start_;
  std::map<std::pair<const RecordValues*, std::string>, std::shared_ptr<const ValueText>> texts;
  devices_.reserve(devices.size());
  for (StatusDevice& info : devices) {
    if (!info.values) {
      info.values = record_field_values();
    }
    if (info.up_within.count() == 0) {
      info.up_within = up_within;
    }
    Device d;
    const std::size_t n = info.values->size();
    d.history = std::make_unique<ValueHistory>(n, info.interval, info.up_within, origin);
    d.scratch = std::make_unique<double[]>(std::max<std::size_t>(n, 1));
    refresh_ = std::min(refresh_, info.interval);
    widest_ = std::max(widest_, n);
    std::string window = "the last ";
    append_duration(
        window, std::chrono::duration<double>(d.history->step() * ValueHistory::kSteps).count());
    // One set of texts for every device with the same values and window (usually one for all).
    auto& text = texts[{info.values.get(), window}];
    if (!text) {
      text = value_text(*info.values, window);
    }
    d.text = text;
    d.info = std::move(info);
    devices_.push_back(std::move(d));
  }
  refresh_ = std::max(
      refresh_ == std::chrono::milliseconds::max() ? std::chrono::milliseconds(1000) : refresh_,
      std::chrono::milliseconds(1000));
}

void StatusBoard::round_ended(std::size_t slot, const DeviceSnapshot& snapshot) {
  if (slot >= devices_.size()) {
    return;
  }
  Device& d = devices_[slot];
  if (!snapshot.has_record || snapshot.records == d.records_seen) {
    return;
  }
  d.records_seen = snapshot.records;
  const std::size_t n = d.info.values->size();
  if (snapshot.record_is_model) {
    d.info.values->read(snapshot.record.data(), d.scratch.get());
  } else {
    std::fill_n(d.scratch.get(), n, std::numeric_limits<double>::quiet_NaN());
  }
  d.history->add(snapshot.record_at, snapshot.record_unix_seconds, d.scratch.get());
}

namespace {

Shown shown(const DeviceSnapshot& s, const ValueHistory::Window& w,
            std::chrono::milliseconds up_within, StatusBoard::Clock::time_point now,
            double start_unix) {
  Shown out;
  out.ever = s.has_record;
  if (!s.has_record) {
    out.since_unix = start_unix;
    return out;
  }
  out.age_s = std::chrono::duration<double>(now - s.record_at).count();
  out.up = now - s.record_at <= up_within;
  out.since_unix = out.up
                       ? (w.up_since_unix > 0 ? w.up_since_unix : s.record_unix_seconds)
                       : s.record_unix_seconds + std::chrono::duration<double>(up_within).count();
  return out;
}

// The alarms the device's last round reported.
std::size_t alarms_on(const DeviceSnapshot& s) {
  std::size_t n = 0;
  for (std::size_t a = 0; a < s.alarm_count; ++a) {
    n += s.alarms[a].state ? 1u : 0u;
  }
  return n;
}

}  // namespace

std::string StatusBoard::page(const std::vector<DeviceSnapshot>& snapshots) const {
  return page(snapshots, Clock::now(), unix_now());
}

std::string StatusBoard::json(const std::vector<DeviceSnapshot>& snapshots) const {
  return json(snapshots, Clock::now(), unix_now());
}

std::string StatusBoard::page(const std::vector<DeviceSnapshot>& snapshots, Clock::time_point now,
                              double now_unix) const {
  const std::size_t n = std::min(snapshots.size(), devices_.size());
  std::size_t values = 0;
  std::size_t up = 0;
  std::size_t alarms = 0;
  std::size_t widest_room = 0;  // the most room a device's rows are given at once
  const double start_unix = now_unix - std::chrono::duration<double>(now - start_).count();
  for (std::size_t i = 0; i < n; ++i) {
    const DeviceSnapshot& s = snapshots[i];
    const Device& d = devices_[i];
    values += d.info.values->size();
    up += s.has_record && now - s.record_at <= d.info.up_within ? 1u : 0u;
    alarms += alarms_on(s);
    widest_room = std::max(widest_room, d.text->html_bytes + d.info.values->size() * kRowMax);
  }
  ValueHistory::Window window;

  TextOut out(kStatusCss.size() + kStatusJs.size() + 2048 + n * 1600 + values * 520 + widest_room);
  // The text before the values' rows, of the page and then of each device, is written here
  // first and copied to `out` whole.
  std::string head;
  head +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\"><title>";
  if (n - up > 0) {
    append_uint(head, n - up);
    head += " down · ";
  }
  if (alarms > 0) {
    append_uint(head, alarms);
    head += alarms == 1 ? " alarm on · " : " alarms on · ";
  }
  head += "zne-host</title><style>";
  head += kStatusCss;
  head += "</style></head>\n<body data-refresh-ms=\"";
  append_uint(head, static_cast<uint64_t>(refresh_.count()));
  head += "\"><header><h1>zne-host</h1><p class=\"summary\" id=\"summary\">";
  append_uint(head, n);
  head += n == 1 ? " device: <b>" : " devices: <b>";
  append_uint(head, up);
  head += " up</b>, <b>";
  append_uint(head, n - up);
  head += " down</b>, <b>";
  append_uint(head, alarms);
  head += alarms == 1 ? " alarm on</b> · as of " : " alarms on</b> · as of ";
  const std::tm today = local_time(now_unix);
  append_clock(head, now_unix, today);
  head += "</p><p id=\"conn\" role=\"status\" hidden></p></header>\n<main id=\"devices\">\n";

  out.append(head);
  std::vector<double> current(widest_);
  for (std::size_t i = 0; i < n; ++i) {
    const DeviceSnapshot& s = snapshots[i];
    const Device& d = devices_[i];
    d.history->read(now, window);
    const Shown st = shown(s, window, d.info.up_within, now, start_unix);
    head.clear();
    head += "<section class=\"dev ";
    head += st.up ? "up" : "down";
    head += "\" data-device=\"";
    append_uint(head, d.info.id);
    head += "\" data-state=\"";
    head += st.up ? "up" : "down";
    head += "\"><h2><span class=\"id\">#";
    append_uint(head, d.info.id);
    head += "</span>";
    if (d.info.name.empty()) {
      head += "device ";
      append_uint(head, d.info.id);
    } else {
      append_html(head, d.info.name);
    }
    head += "</h2><p class=\"uri\">";
    append_html(head, d.info.uri);
    head += "</p><p class=\"state\"><span class=\"";
    head += st.up ? "up\">UP" : "down\">DOWN";
    head += "</span><span class=\"since\">";
    if (st.ever || !st.up) {
      head += st.ever ? "since " : "since the start, ";
      append_clock(head, st.since_unix, today);
    }
    head += "</span><span class=\"age\">";
    if (st.ever) {
      head += "last record ";
      append_duration(head, st.age_s);
      head += " ago";
    } else {
      head += "no record yet";
    }
    head += "</span></p>";

    if (s.alarm_count == 0) {
      head += "<p class=\"note\">no alarm checks yet</p>";
    } else {
      head += "<ul class=\"alarms\">";
      for (std::size_t a = 0; a < s.alarm_count; ++a) {
        const DeviceSnapshot::Alarm& alarm = s.alarms[a];
        const std::string_view signal = alarm.signal.data();
        std::string_view label = kModel.alarm_label(signal);
        if (label.empty()) {
          label = signal;
        }
        head += alarm.state ? "<li class=\"on\" data-state=\"on\"" : "<li data-state=\"off\"";
        head += " data-alarm=\"";
        append_html(head, label);
        head += "\" title=\"";
        append_html(head, alarm.name.data());
        head += " (";
        append_html(head, signal);
        head += ")\">";
        append_html(head, label);
        head += alarm.state ? " <b>ON</b></li>" : " <b>off</b></li>";
      }
      head += "</ul>";
    }

    const RecordValues& rv = *d.info.values;
    if (!s.has_record) {
      head += "<p class=\"note\">no values yet</p>";
    } else if (!s.record_is_model) {
      head += "<p class=\"note\">its last record is not one of the ";
      head += kModel.name;
      head += "</p>";
    } else if (rv.size() > 0) {
      head += "<table class=\"values\"><tbody>";
    }
    out.append(head);
    if (s.has_record && s.record_is_model && rv.size() > 0) {
      rv.read(s.record.data(), current.data());
      const ValueText& text = *d.text;
      char* p = out.room(text.html_bytes + rv.size() * kRowMax);
      for (std::size_t v = 0; v < rv.size(); ++v) {
        const NumberForm form(text.decimals[v]);
        p = put_text(p, text.html_head[v]);
        p = put_number(p, current[v], form);
        p = put_text(p, text.html_mid[v]);
        const float* points = window.points.data() + v * ValueHistory::kSteps;
        float lo = 0;
        float hi = 0;
        if (point_range(points, lo, hi)) {
          p = put_text(p, ": ");
          p = put_number(p, lo, form);
          p = put_text(p, " to ");
          p = put_number(p, hi, form);
          p = put_text(p, "\"><path d=\"");
          p = put_spark_path(p, points, lo, hi);
          p = put_text(p, "\"/></svg></td></tr>");
        } else {
          p = put_text(p, ": no data\"></svg></td></tr>");
        }
      }
      out.written_to(p);
      out.append("</tbody></table>");
    }
    out.append("</section>\n");
  }
  out.append("</main>\n<script>");
  out.append(kStatusJs);
  out.append("</script></body></html>\n");
  return out.take();
}

std::string StatusBoard::json(const std::vector<DeviceSnapshot>& snapshots, Clock::time_point now,
                              double now_unix) const {
  const std::size_t n = std::min(snapshots.size(), devices_.size());
  const double start_unix = now_unix - std::chrono::duration<double>(now - start_).count();
  std::size_t values = 0;
  std::size_t widest_room = 0;  // the most room a device's values are given at once
  for (std::size_t i = 0; i < n; ++i) {
    const Device& d = devices_[i];
    values += d.info.values->size();
    widest_room = std::max(widest_room, d.text->json_bytes + d.info.values->size() * kJsonValueMax);
  }
  TextOut out(1024 + n * 1400 + values * (80 + ValueHistory::kSteps * 6) + widest_room);
  // The text before the values, of the host and then of each device, is written here first and
  // copied to `out` whole.
  std::string head = "{\"host\":{\"version\":";
  append_json_string(head, ZNE_HOST_VERSION);
  head += ",\"now\":";
  append_number(head, now_unix, 3);
  head += ",\"started\":";
  append_number(head, start_unix, 3);
  head += ",\"refresh_ms\":";
  append_uint(head, static_cast<uint64_t>(refresh_.count()));
  head += ",\"up_within_ms\":";
  append_uint(head, static_cast<uint64_t>(up_within_.count()));
  head += ",\"history_points\":";
  append_uint(head, ValueHistory::kSteps);
  head += "},\"devices\":[";
  out.append(head);
  ValueHistory::Window w;
  std::vector<double> current(widest_);
  for (std::size_t i = 0; i < n; ++i) {
    const DeviceSnapshot& s = snapshots[i];
    const Device& d = devices_[i];
    d.history->read(now, w);
    const Shown st = shown(s, w, d.info.up_within, now, start_unix);
    head.clear();
    head += i == 0 ? "{\"id\":" : ",{\"id\":";
    append_uint(head, d.info.id);
    head += ",\"name\":";
    if (d.info.name.empty()) {
      head += "null";
    } else {
      append_json_string(head, d.info.name);
    }
    head += ",\"uri\":";
    append_json_string(head, d.info.uri);
    head += st.up ? ",\"up\":true,\"since\":" : ",\"up\":false,\"since\":";
    append_number(head, st.since_unix, 3);
    head += ",\"last_record\":";
    if (st.ever) {
      append_number(head, s.record_unix_seconds, 3);
      head += ",\"age_s\":";
      append_number(head, st.age_s, 3);
    } else {
      head += "null,\"age_s\":null";
    }
    struct Count {
      const char* key;
      uint64_t DeviceSnapshot::*value;
    };
    static constexpr Count kCounts[] = {{",\"rounds\":", &DeviceSnapshot::rounds},
                                        {",\"records\":", &DeviceSnapshot::records},
                                        {",\"no_replies\":", &DeviceSnapshot::no_replies},
                                        {",\"port_errors\":", &DeviceSnapshot::port_errors}};
    for (const Count& c : kCounts) {
      head += c.key;
      append_uint(head, s.*c.value);
    }
    head += ",\"alarms\":[";
    for (std::size_t a = 0; a < s.alarm_count; ++a) {
      const DeviceSnapshot::Alarm& alarm = s.alarms[a];
      const std::string_view signal = alarm.signal.data();
      head += a == 0 ? "{\"signal\":" : ",{\"signal\":";
      append_json_string(head, signal);
      head += ",\"name\":";
      append_json_string(head, alarm.name.data());
      head += ",\"label\":";
      append_json_string(head, kModel.alarm_label(signal));
      head += alarm.state ? ",\"on\":true}" : ",\"on\":false}";
    }
    head += "],\"history_step_s\":";
    append_number(head, std::chrono::duration<double>(d.history->step()).count(), 3);
    head += ",\"values\":[";
    out.append(head);
    const RecordValues& rv = *d.info.values;
    const bool has_values = s.has_record && s.record_is_model;
    if (has_values) {
      rv.read(s.record.data(), current.data());
    }
    const ValueText& names = *d.text;
    char* p = out.room(names.json_bytes + rv.size() * kJsonValueMax);
    for (std::size_t v = 0; v < rv.size(); ++v) {
      const NumberForm form(names.decimals[v]);
      *p = ',';
      p += v > 0 ? 1 : 0;
      p = put_text(p, names.json_head[v]);
      p = has_values ? put_json_number(p, current[v], form) : put_text(p, "null");
      p = put_text(p, ",\"history\":[");
      const float* points = w.points.data() + v * ValueHistory::kSteps;
      p = put_history(p, points, form);
      p[-1] = ']';
      *p++ = '}';
    }
    out.written_to(p);
    out.append("]}");
  }
  out.append("]}\n");
  return out.take();
}

const std::string& status_page_policy() {
  static const std::string policy =
      std::string("default-src 'none'; style-src '") + std::string(kStatusCssSha256) +
      "'; script-src '" + std::string(kStatusJsSha256) +
      "'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

std::vector<HttpRoute> status_routes(std::shared_ptr<const MetricsStore> store,
                                     std::shared_ptr<const StatusBoard> board) {
  return status_routes([store, board] { return StatusView{board, store->snapshots()}; });
}

std::vector<HttpRoute> status_routes(std::function<StatusView()> view) {
  // Each answer is this moment's: never kept by a cache, never read as another type.
  const std::vector<std::pair<std::string, std::string>> page_headers = {
      {"Content-Security-Policy", status_page_policy()},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"}};
  const std::vector<std::pair<std::string, std::string>> json_headers = {
      {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
  std::vector<HttpRoute> routes;
  routes.push_back({"/", kStatusPageContentType,
                    [view] {
                      const StatusView v = view();
                      return v.board->page(v.snapshots);
                    },
                    page_headers});
  routes.push_back({"/status.json", kStatusJsonContentType,
                    [view] {
                      const StatusView v = view();
                      return v.board->json(v.snapshots);
                    },
                    json_headers});
  return routes;
}

}  // namespace znehost
