#include "metrics/status_page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "base/record.h"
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

// `value` with `decimals` digits after the point (at most 6), or seven significant digits for
// -1; "NaN", "+Inf", "-Inf" for values that are no number.
void append_number(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char text[64];
  char* end = text;
  static constexpr double kPowers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  if (decimals >= 0 && decimals <= 6 && std::fabs(value) * kPowers[decimals] < 9e15) {
    // Rounded to an integer of the last digit shown, then the point put in.
    const long long scaled = std::llround(value * kPowers[decimals]);
    const unsigned long long magnitude = scaled < 0 ? 0ull - static_cast<unsigned long long>(scaled)
                                                    : static_cast<unsigned long long>(scaled);
    char digits[24];
    const std::size_t n = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    const std::size_t d = static_cast<std::size_t>(decimals);
    if (scaled < 0) {
      *end++ = '-';
    }
    if (n <= d) {
      *end++ = '0';
      *end++ = '.';
      end = std::fill_n(end, d - n, '0');
      end = std::copy_n(digits, n, end);
    } else {
      end = std::copy_n(digits, n - d, end);
      if (d > 0) {
        *end++ = '.';
        end = std::copy_n(digits + n - d, d, end);
      }
    }
  } else {
    end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 7).ptr;
  }
  out.append(text, static_cast<std::size_t>(end - text));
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

// A device's state as the page tells it.
struct Shown {
  bool up = false;
  double age_s = -1;  // since its last record; -1 before the first
  double since_unix = 0;
  bool ever = false;  // had a record
};

// The x and y of the sparkline's points as text, made once: the path is most of the page.
struct SparkDigits {
  std::array<std::array<char, 4>, ValueHistory::kSteps> x{};
  std::array<uint8_t, ValueHistory::kSteps> x_len{};
  SparkDigits() {
    for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
      const auto end = std::to_chars(x[i].data(), x[i].data() + x[i].size(), i).ptr;
      x_len[i] = static_cast<uint8_t>(end - x[i].data());
    }
  }
  void put_x(std::string& out, std::size_t i) const { out.append(x[i].data(), x_len[i]); }
};
const SparkDigits kSparkDigits;

void put_small(std::string& out, int v) {
  if (v >= 10) {
    out += static_cast<char>('0' + v / 10);
  }
  out += static_cast<char>('0' + v % 10);
}

// The path of one value's points over the window: a subpath per run of points without a gap,
// level stretches drawn as one horizontal line.
void append_spark_path(std::string& out, const float* points, float lo, float hi) {
  const float span = hi - lo;
  bool drawing = false;
  int y_now = 0;
  std::size_t pending = 0;  // the last x of a level stretch not yet drawn; 0 for none
  for (std::size_t i = 0; i < ValueHistory::kSteps; ++i) {
    const float v = points[i];
    if (std::isnan(v)) {
      if (pending != 0) {
        out += 'H';
        kSparkDigits.put_x(out, pending);
        pending = 0;
      }
      drawing = false;
      continue;
    }
    const int y =
        span > 0 ? static_cast<int>(std::lround((hi - v) / span * kSparkHeight)) : kSparkHeight / 2;
    if (!drawing) {
      out += 'M';
      kSparkDigits.put_x(out, i);
      out += ' ';
      put_small(out, y);
      out += "h0";  // a dot, should the point stand alone
      drawing = true;
      y_now = y;
    } else if (y == y_now) {
      pending = i;
    } else {
      if (pending != 0) {
        out += 'H';
        kSparkDigits.put_x(out, pending);
        pending = 0;
      }
      out += 'L';
      kSparkDigits.put_x(out, i);
      out += ' ';
      put_small(out, y);
      y_now = y;
    }
  }
  if (pending != 0) {
    out += 'H';
    kSparkDigits.put_x(out, pending);
  }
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
      for (std::size_t k = 0; k < kSteps; ++k) {
        const int64_t s = first + static_cast<int64_t>(k);
        const bool held = s >= 0 && s <= last && s > last - static_cast<int64_t>(kSteps);
        const std::size_t at_step = static_cast<std::size_t>(s) % kSteps;
        for (std::size_t v = 0; v < values_; ++v) {
          out.points[v * kSteps + k] =
              held ? points_[v * kSteps + at_step].load(std::memory_order_relaxed) : kNoPoint;
        }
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
  devices_.reserve(devices.size());
  for (StatusDevice& info : devices) {
    if (!info.values) {
      info.values = record_field_values();
    }
    Device d;
    const std::size_t n = info.values->size();
    d.history = std::make_unique<ValueHistory>(n, info.interval, up_within, origin);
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
  std::vector<ValueHistory::Window> windows(n);
  std::vector<Shown> states(n);
  const double start_unix = now_unix - std::chrono::duration<double>(now - start_).count();
  for (std::size_t i = 0; i < n; ++i) {
    devices_[i].history->read(now, windows[i]);
    states[i] = shown(snapshots[i], windows[i], up_within_, now, start_unix);
    values += devices_[i].info.values->size();
    up += states[i].up ? 1u : 0u;
    alarms += alarms_on(snapshots[i]);
  }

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
    const Shown& st = states[i];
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
      const std::string_view window = d.window;
      out += "<table class=\"values\"><tbody>";
      for (std::size_t v = 0; v < rv.size(); ++v) {
        const std::string_view name = rv.name(v);
        const std::string_view unit = rv.unit(v);
        const int decimals = rv.decimals(v);
        out += "<tr data-value=\"";
        append_html(out, name);
        out += "\"><th>";
        append_html(out, name);
        out += "</th><td class=\"v\">";
        append_number(out, current[v], decimals);
        if (!unit.empty()) {
          out += "<span class=\"u\"> ";
          append_html(out, unit);
          out += "</span>";
        }
        out += "</td><td class=\"s\"><svg class=\"spark\" viewBox=\"0 -1 ";
        append_uint(out, ValueHistory::kSteps - 1);
        out += " 22\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"";
        append_html(out, name);
        out += ", ";
        out += window;
        const float* points = windows[i].points.data() + v * ValueHistory::kSteps;
        float lo = 0;
        float hi = 0;
        if (point_range(points, lo, hi)) {
          out += ": ";
          append_number(out, lo, decimals);
          out += " to ";
          append_number(out, hi, decimals);
          out += "\"><path d=\"";
          append_spark_path(out, points, lo, hi);
          out += "\"/></svg></td></tr>";
        } else {
          out += ": no data\"></svg></td></tr>";
        }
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
    const Shown st = shown(s, w, up_within_, now, start_unix);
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
    for (std::size_t v = 0; v < rv.size(); ++v) {
      const int decimals = rv.decimals(v);
      out += v == 0 ? "{\"name\":" : ",{\"name\":";
      append_json_string(out, rv.name(v));
      out += ",\"unit\":";
      append_json_string(out, rv.unit(v));
      out += ",\"value\":";
      append_json_number(out, has_values ? current[v] : std::nan(""), decimals);
      out += ",\"history\":[";
      const float* points = w.points.data() + v * ValueHistory::kSteps;
      for (std::size_t k = 0; k < ValueHistory::kSteps; ++k) {
        if (k > 0) {
          out += ',';
        }
        append_json_number(out, points[k], decimals);
      }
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

}  // namespace znehost
