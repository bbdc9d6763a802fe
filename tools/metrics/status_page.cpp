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

#include "base/record.h"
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

// The length of the well-formed UTF-8 sequence at `s` (`left` bytes there), or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
  const unsigned char c = s[0];
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (left < len || s[1] < lo || s[1] > hi) {
    return 0;
  }
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) {
      return 0;
    }
  }
  return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_uint(std::string& out, uint64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, static_cast<std::size_t>(end - text));
}

// The last `count` decimal digits of `v` (with leading zeros), written backwards ending at `end`.
inline void put_digits_back(char* end, unsigned long long v, std::size_t count) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (count >= 2) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    end -= 2;
    end[0] = kPairs[pair];
    end[1] = kPairs[pair + 1];
    count -= 2;
  }
  if (count == 1) {
    end[-1] = static_cast<char>('0' + v % 10);
  }
}

// A literal at `p`; returns the end.
template <std::size_t N>
char* put_text(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// The most a number takes as text.
constexpr std::size_t kNumberMax = 32;

// `value` with `decimals` digits after the point (at most 6), or seven significant digits for
// -1; "NaN", "+Inf", "-Inf" for values that are no number. Written at `p`; returns the end.
char* put_number(char* p, double value, int decimals) {
  if (!std::isfinite(value)) {
    const char* text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    const std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
  }
  static constexpr double kPowers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  if (decimals < 0 || decimals > 6 || !(std::fabs(value) * kPowers[decimals] < 9e15)) {
    return std::to_chars(p, p + kNumberMax, value, std::chars_format::general, 7).ptr;
  }
  // Rounded to an integer of the last digit shown, then written from its last digit back, with
  // the point put in (and zeros before it for a value below 1).
  const double scaled = value * kPowers[decimals];
  const auto rounded = static_cast<long long>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  unsigned long long v = rounded < 0 ? 0ull - static_cast<unsigned long long>(rounded)
                                     : static_cast<unsigned long long>(rounded);
  if (rounded < 0) {
    *p++ = '-';
  }
  // The whole part and the decimals, each written from its last digit back, two at a time.
  static constexpr unsigned long long kTens[] = {1ull,
                                                 10ull,
                                                 100ull,
                                                 1000ull,
                                                 10000ull,
                                                 100000ull,
                                                 1000000ull,
                                                 10000000ull,
                                                 100000000ull,
                                                 1000000000ull,
                                                 10000000000ull,
                                                 100000000000ull,
                                                 1000000000000ull,
                                                 10000000000000ull,
                                                 100000000000000ull,
                                                 1000000000000000ull,
                                                 10000000000000000ull};
  const auto d = static_cast<std::size_t>(decimals);
  std::size_t digits = 1;
  while (digits < 17 && v >= kTens[digits]) {
    ++digits;
  }
  const std::size_t whole_digits = digits > d ? digits - d : 1;
  char* const end = p + whole_digits + (d > 0 ? d + 1 : 0);
  char* q = end;
  for (std::size_t k = 0; k < d; ++k) {
    *--q = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  if (d > 0) {
    *--q = '.';
  }
  put_digits_back(q, v, whole_digits);
  return end;
}

void append_number(std::string& out, double value, int decimals) {
  char text[kNumberMax];
  out.append(text, static_cast<std::size_t>(put_number(text, value, decimals) - text));
}

// A number for JSON: as append_number, and null for one that is no number.
void append_json_number(std::string& out, double value, int decimals) {
  if (std::isfinite(value)) {
    append_number(out, value, decimals);
  } else {
    out += "null";
  }
}

// Seconds since the epoch as the host's local time: "20:14:03" on the day of `now_unix`, else
// "2026-12-17 20:14:03".
void append_clock(std::string& out, double unix_seconds, double now_unix) {
  const auto t = static_cast<std::time_t>(std::floor(unix_seconds));
  const auto now = static_cast<std::time_t>(std::floor(now_unix));
  std::tm at{};
  std::tm today{};
  localtime_r(&t, &at);
  localtime_r(&now, &today);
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
  seconds = std::max(seconds, 0.0);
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

// The path's commands and numbers as text, made once: the paths are most of the page. Each
// entry is written as a whole eight bytes and the cursor moved by its length.
struct PathText {
  struct Piece {
    char text[8];
    uint8_t len;
  };
  std::array<Piece, ValueHistory::kSteps> line{};   // "L12 "
  std::array<Piece, ValueHistory::kSteps> move{};   // "M12 "
  std::array<Piece, ValueHistory::kSteps> level{};  // "H12"
  std::array<Piece, kSparkHeight + 1> y{};          // "7"
  PathText() {
    for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
      set(line[i], 'L', i, " ");
      set(move[i], 'M', i, " ");
      set(level[i], 'H', i, "");
    }
    for (std::size_t i = 0; i <= kSparkHeight; ++i) {
      set(y[i], '\0', i, "");
    }
  }
  static void set(Piece& piece, char command, std::size_t n, const char* after) {
    char* p = piece.text;
    if (command != '\0') {
      *p++ = command;
    }
    p = std::to_chars(p, piece.text + 4, n).ptr;
    while (*after != '\0') {
      *p++ = *after++;
    }
    piece.len = static_cast<uint8_t>(p - piece.text);
  }
  static char* put(char* p, const Piece& piece) {
    std::memcpy(p, piece.text, sizeof piece.text);
    return p + piece.len;
  }
};
const PathText kPath;

// The most a sparkline's path takes ("M59 20h0" per point at worst), and the eight bytes the last
// piece may write past its end.
constexpr std::size_t kSparkPathMax = ValueHistory::kSteps * 9 + 16;

// The path of one value's points over the window, written at `p`: a subpath per run of points
// without a gap, level stretches drawn as one horizontal line. Returns the end.
char* put_spark_path(char* p, const float* values, float lo, float hi) {
  // The points' heights first (-1 for a gap), so that the writing below reads no float.
  int ys[ValueHistory::kSteps];
  const float scale = hi > lo ? static_cast<float>(kSparkHeight) / (hi - lo) : 0.0f;
  const float offset = hi > lo ? 0.5f : kSparkHeight / 2;
  for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
    const float v = values[i];
    ys[i] = v == v ? static_cast<int>((hi - v) * scale + offset) : -1;
  }
  int y_now = -1;
  std::size_t pending = 0;  // the last x of a level stretch not yet drawn; 0 for none
  for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
    const int y = ys[i];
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
    if (y_now < 0) {
      p = PathText::put(p, kPath.move[i]);
      p = PathText::put(p, kPath.y[static_cast<std::size_t>(y)]);
      *p++ = 'h';  // "h0": a dot, should the point stand alone
      *p++ = '0';
    } else {
      p = PathText::put(p, kPath.line[i]);
      p = PathText::put(p, kPath.y[static_cast<std::size_t>(y)]);
    }
    y_now = y;
  }
  if (pending != 0) {
    p = PathText::put(p, kPath.level[pending]);
  }
  return p;
}

// The least and greatest point; false when there is none.
bool point_range(const float* points, float& lo, float& hi) {
  lo = std::numeric_limits<float>::infinity();
  hi = -lo;
  for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
    if (!std::isnan(points[i])) {
      lo = std::min(lo, points[i]);
      hi = std::max(hi, points[i]);
    }
  }
  return lo <= hi;
}

}  // namespace

std::shared_ptr<const RecordValues> record_field_values() {
  static const std::shared_ptr<const RecordValues> values = std::make_shared<RecordFieldValues>();
  return values;
}

std::shared_ptr<const StatusBoard::ValueText> StatusBoard::value_text(const RecordValues& values) {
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
    std::string json = "{\"name\":";
    append_json_string(json, name);
    json += ",\"unit\":";
    append_json_string(json, unit);
    json += ",\"value\":";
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
    if (c >= 0x80 && (len = utf8_sequence(s + i, n - i)) != 0) {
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
    if (c >= 0x80 && (len = utf8_sequence(s + i, n - i)) != 0) {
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
      for (std::size_t v = 0; v < values_; ++v) {
        float* row = out.points.data() + v * kSteps;
        const std::atomic<float>* ring = points_.get() + v * kSteps;
        std::fill(row, row + lo, kNoPoint);
        std::size_t slot = start;
        for (std::size_t k = lo; k < hi; ++k) {
          row[k] = ring[slot].load(std::memory_order_relaxed);
          slot = slot + 1 == kSteps ? 0 : slot + 1;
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
  std::map<const RecordValues*, std::shared_ptr<const ValueText>> texts;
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
    // One set of texts for every device with the same values (usually one map for all).
    auto& text = texts[info.values.get()];
    if (!text) {
      text = value_text(*info.values);
    }
    d.text = text;
    d.history = std::make_unique<ValueHistory>(n, info.interval, info.up_within, origin);
    d.scratch = std::make_unique<double[]>(std::max<std::size_t>(n, 1));
    refresh_ = std::min(refresh_, info.interval);
    widest_ = std::max(widest_, n);
    d.window = "the last ";
    append_duration(
        d.window, std::chrono::duration<double>(d.history->step() * ValueHistory::kSteps).count());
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
  const double start_unix = now_unix - std::chrono::duration<double>(now - start_).count();
  for (std::size_t i = 0; i < n; ++i) {
    const DeviceSnapshot& s = snapshots[i];
    values += devices_[i].info.values->size();
    up += s.has_record && now - s.record_at <= devices_[i].info.up_within ? 1u : 0u;
    alarms += alarms_on(s);
  }
  ValueHistory::Window window;

  std::string out;
  out.reserve(kStatusCss.size() + kStatusJs.size() + 2048 + n * 1600 + values * 520);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\"><title>";
  if (n - up > 0) {
    append_uint(out, n - up);
    out += " down · ";
  }
  if (alarms > 0) {
    append_uint(out, alarms);
    out += alarms == 1 ? " alarm on · " : " alarms on · ";
  }
  out += "zne-host</title><style>";
  out += kStatusCss;
  out += "</style></head>\n<body data-refresh-ms=\"";
  append_uint(out, static_cast<uint64_t>(refresh_.count()));
  out += "\"><header><h1>zne-host</h1><p class=\"summary\" id=\"summary\">";
  append_uint(out, n);
  out += n == 1 ? " device: <b>" : " devices: <b>";
  append_uint(out, up);
  out += " up</b>, <b>";
  append_uint(out, n - up);
  out += " down</b>, <b>";
  append_uint(out, alarms);
  out += alarms == 1 ? " alarm on</b> · as of " : " alarms on</b> · as of ";
  append_clock(out, now_unix, now_unix);
  out += "</p><p id=\"conn\" role=\"status\" hidden></p></header>\n<main id=\"devices\">\n";

  std::vector<double> current(widest_);
  for (std::size_t i = 0; i < n; ++i) {
    const DeviceSnapshot& s = snapshots[i];
    const Device& d = devices_[i];
    d.history->read(now, window);
    const Shown st = shown(s, window, d.info.up_within, now, start_unix);
    out += "<section class=\"dev ";
    out += st.up ? "up" : "down";
    out += "\" data-device=\"";
    append_uint(out, d.info.id);
    out += "\" data-state=\"";
    out += st.up ? "up" : "down";
    out += "\"><h2><span class=\"id\">#";
    append_uint(out, d.info.id);
    out += "</span>";
    if (d.info.name.empty()) {
      out += "device ";
      append_uint(out, d.info.id);
    } else {
      append_html(out, d.info.name);
    }
    out += "</h2><p class=\"uri\">";
    append_html(out, d.info.uri);
    out += "</p><p class=\"state\"><span class=\"";
    out += st.up ? "up\">UP" : "down\">DOWN";
    out += "</span><span class=\"since\">";
    if (st.ever || !st.up) {
      out += st.ever ? "since " : "since the start, ";
      append_clock(out, st.since_unix, now_unix);
    }
    out += "</span><span class=\"age\">";
    if (st.ever) {
      out += "last record ";
      append_duration(out, st.age_s);
      out += " ago";
    } else {
      out += "no record yet";
    }
    out += "</span></p>";

    if (s.alarm_count == 0) {
      out += "<p class=\"note\">no alarm checks yet</p>";
    } else {
      out += "<ul class=\"alarms\">";
      for (std::size_t a = 0; a < s.alarm_count; ++a) {
        const DeviceSnapshot::Alarm& alarm = s.alarms[a];
        const std::string_view signal = alarm.signal.data();
        std::string_view label = kModel.alarm_label(signal);
        if (label.empty()) {
          label = signal;
        }
        out += alarm.state ? "<li class=\"on\" data-state=\"on\"" : "<li data-state=\"off\"";
        out += " data-alarm=\"";
        append_html(out, label);
        out += "\" title=\"";
        append_html(out, alarm.name.data());
        out += " (";
        append_html(out, signal);
        out += ")\">";
        append_html(out, label);
        out += alarm.state ? " <b>ON</b></li>" : " <b>off</b></li>";
      }
      out += "</ul>";
    }

    const RecordValues& rv = *d.info.values;
    if (!s.has_record) {
      out += "<p class=\"note\">no values yet</p>";
    } else if (!s.record_is_model) {
      out += "<p class=\"note\">its last record is not one of the ";
      out += kModel.name;
      out += "</p>";
    } else if (rv.size() > 0) {
      rv.read(s.record.data(), current.data());
      out += "<table class=\"values\"><tbody>";
      const ValueText& text = *d.text;
      for (std::size_t v = 0; v < rv.size(); ++v) {
        const int decimals = text.decimals[v];
        out += text.html_head[v];
        append_number(out, current[v], decimals);
        out += text.html_mid[v];
        out += d.window;
        const float* points = window.points.data() + v * ValueHistory::kSteps;
        float lo = 0;
        float hi = 0;
        char tail[kSparkPathMax + 2 * kNumberMax + 64];
        char* p = tail;
        if (point_range(points, lo, hi)) {
          p = put_text(p, ": ");
          p = put_number(p, lo, decimals);
          p = put_text(p, " to ");
          p = put_number(p, hi, decimals);
          p = put_text(p, "\"><path d=\"");
          p = put_spark_path(p, points, lo, hi);
          p = put_text(p, "\"/></svg></td></tr>");
        } else {
          p = put_text(p, ": no data\"></svg></td></tr>");
        }
        out.append(tail, static_cast<std::size_t>(p - tail));
      }
      out += "</tbody></table>";
    }
    out += "</section>\n";
  }
  out += "</main>\n<script>";
  out += kStatusJs;
  out += "</script></body></html>\n";
  return out;
}

std::string StatusBoard::json(const std::vector<DeviceSnapshot>& snapshots, Clock::time_point now,
                              double now_unix) const {
  const std::size_t n = std::min(snapshots.size(), devices_.size());
  const double start_unix = now_unix - std::chrono::duration<double>(now - start_).count();
  std::size_t values = 0;
  for (std::size_t i = 0; i < n; ++i) {
    values += devices_[i].info.values->size();
  }
  std::string out;
  out.reserve(1024 + n * 1400 + values * (80 + ValueHistory::kSteps * 6));
  out += "{\"host\":{\"version\":";
  append_json_string(out, ZNE_HOST_VERSION);
  out += ",\"now\":";
  append_number(out, now_unix, 3);
  out += ",\"started\":";
  append_number(out, start_unix, 3);
  out += ",\"refresh_ms\":";
  append_uint(out, static_cast<uint64_t>(refresh_.count()));
  out += ",\"up_within_ms\":";
  append_uint(out, static_cast<uint64_t>(up_within_.count()));
  out += ",\"history_points\":";
  append_uint(out, ValueHistory::kSteps);
  out += "},\"devices\":[";
  ValueHistory::Window w;
  std::vector<double> current(widest_);
  for (std::size_t i = 0; i < n; ++i) {
    const DeviceSnapshot& s = snapshots[i];
    const Device& d = devices_[i];
    d.history->read(now, w);
    const Shown st = shown(s, w, d.info.up_within, now, start_unix);
    out += i == 0 ? "{\"id\":" : ",{\"id\":";
    append_uint(out, d.info.id);
    out += ",\"name\":";
    if (d.info.name.empty()) {
      out += "null";
    } else {
      append_json_string(out, d.info.name);
    }
    out += ",\"uri\":";
    append_json_string(out, d.info.uri);
    out += st.up ? ",\"up\":true,\"since\":" : ",\"up\":false,\"since\":";
    append_number(out, st.since_unix, 3);
    out += ",\"last_record\":";
    if (st.ever) {
      append_number(out, s.record_unix_seconds, 3);
      out += ",\"age_s\":";
      append_number(out, st.age_s, 3);
    } else {
      out += "null,\"age_s\":null";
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
      out += c.key;
      append_uint(out, s.*c.value);
    }
    out += ",\"alarms\":[";
    for (std::size_t a = 0; a < s.alarm_count; ++a) {
      const DeviceSnapshot::Alarm& alarm = s.alarms[a];
      const std::string_view signal = alarm.signal.data();
      out += a == 0 ? "{\"signal\":" : ",{\"signal\":";
      append_json_string(out, signal);
      out += ",\"name\":";
      append_json_string(out, alarm.name.data());
      out += ",\"label\":";
      append_json_string(out, kModel.alarm_label(signal));
      out += alarm.state ? ",\"on\":true}" : ",\"on\":false}";
    }
    out += "],\"history_step_s\":";
    append_number(out, std::chrono::duration<double>(d.history->step()).count(), 3);
    out += ",\"values\":[";
    const RecordValues& rv = *d.info.values;
    const bool has_values = s.has_record && s.record_is_model;
    if (has_values) {
      rv.read(s.record.data(), current.data());
    }
    const ValueText& names = *d.text;
    for (std::size_t v = 0; v < rv.size(); ++v) {
      const int decimals = names.decimals[v];
      if (v > 0) {
        out += ',';
      }
      out += names.json_head[v];
      append_json_number(out, has_values ? current[v] : std::nan(""), decimals);
      out += ",\"history\":[";
      const float* points = w.points.data() + v * ValueHistory::kSteps;
      // Room for every point and its comma, and for the whole-block copies of the last one.
      char text[ValueHistory::kSteps * (kNumberMax + 1) + kNumberMax];
      char* p = text;
      // A point like the one before it is the same text: copied, not formatted again.
      char last[kNumberMax];
      std::size_t last_len = 0;
      for (std::size_t k = 0; k < ValueHistory::kSteps; ++k) {
        if (k > 0 && (points[k] == points[k - 1] ||
                      (points[k] != points[k] && points[k - 1] != points[k - 1]))) {
          std::memcpy(p, last, kNumberMax);
        } else {
          char* const at = p;
          if (points[k] == points[k]) {
            p = put_number(p, points[k], decimals);
          } else {
            p = put_text(p, "null");
          }
          last_len = static_cast<std::size_t>(p - at);
          std::memcpy(last, at, kNumberMax);
          p = at;
        }
        p += last_len;
        *p++ = ',';
      }
      out.append(text, static_cast<std::size_t>(p - text - 1));
      out += "]}";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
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
