// The status page: every device at a glance, for people without a Prometheus or a Grafana. One
// self-contained HTML page (GET /) and the same data as JSON (GET /status.json), served beside
// the metrics and built, like the exposition, from copies of the devices' snapshots.
//
// Per device the page shows its id, name and URI, whether it is up and since when, the age of its
// last record, its alarms by their English labels with the words ON and off, and every value the
// page is given for it (the named values of a field map, or the record's numeric fields), each
// with a sparkline of its recent past. That past is kept in memory fixed at start: a
// ValueHistory per device, filled by the poll loop at the end of each round from the snapshot it
// hands to the metrics, and read by the server's thread without a lock the loop would wait on.
//
// Nothing from outside is trusted: every name, URI, plug-in text and field name is escaped for
// HTML or JSON where it appears, bytes that are not UTF-8 become U+FFFD, and the page runs
// nothing but its own inline style and script, which the Content-Security-Policy names by hash.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/metrics_server.h"

namespace znehost {

class FieldMap;

// The values the page shows of a device's record: their names, unit symbols and digits after the
// point, fixed for a run, and how they are read from a record of the model.
class RecordValues {
 public:
  virtual ~RecordValues() = default;
  virtual std::size_t size() const = 0;
  virtual std::string_view name(std::size_t i) const = 0;
  virtual std::string_view unit(std::size_t i) const = 0;  // "°C"; "" for a plain number
  virtual int decimals(std::size_t i) const = 0;           // -1: seven significant digits
  // Every value of `record` (kRecordSize bytes) into out[0, size()). Allocates nothing.
  virtual void read(const uint8_t* record, double* out) const = 0;
};

// The record's numeric fields by their names in the record table, as integers without a unit:
// what the page shows of a device no field map describes.
std::shared_ptr<const RecordValues> record_field_values();
// The named values of `map`, with their units' symbols and digits; the record's numeric fields
// when `map` is null or empty.
std::shared_ptr<const RecordValues> field_map_values(std::shared_ptr<const FieldMap> map);

// A device's values over a recent window, one point per step of time (the mean of the records
// published in it; NaN for a step without one), kSteps points per value, in memory allocated
// once. Written by the poll loop's thread alone; read by any thread through a sequence counter,
// so the writer never waits and a reader never sees half of a round.
class ValueHistory {
 public:
  static constexpr std::size_t kSteps = 30;
  // The shortest step: a unit polled faster is averaged over it.
  static constexpr std::chrono::milliseconds kMinStep{20000};
  using Clock = std::chrono::steady_clock;

  // `values` per record; a step of max(interval, kMinStep) from `origin`. A device is taken as
  // up again (for `up_since`) when a record comes after more than `up_within` without one.
  ValueHistory(std::size_t values, std::chrono::milliseconds interval,
               std::chrono::milliseconds up_within, Clock::time_point origin);
  ValueHistory(const ValueHistory&) = delete;
  ValueHistory& operator=(const ValueHistory&) = delete;

  std::size_t values() const { return values_; }
  std::chrono::milliseconds step() const { return step_; }
  // Bytes of memory the history of one value takes.
  static constexpr std::size_t kBytesPerValue = kSteps * sizeof(float) + sizeof(double);

  // Poll loop: a record's values (values() of them), published at `at` (`unix_seconds` by the
  // system clock). Allocates nothing.
  void add(Clock::time_point at, double unix_seconds, const double* values);

  // What a reader takes: the window that ends at the step of `now`, oldest point first,
  // values() rows of kSteps points, and when the device's current run of records began.
  struct Window {
    std::vector<float> points;
    double up_since_unix = 0;  // 0 before its first record
  };
  void read(Clock::time_point now, Window& out) const;

 private:
  int64_t step_of(Clock::time_point t) const;

  std::size_t values_;
  std::chrono::milliseconds step_;
  std::chrono::milliseconds up_within_;
  Clock::time_point origin_;
  // Shared with readers: odd while the writer changes the rest.
  std::atomic<uint32_t> sequence_{0};
  std::atomic<int64_t> last_step_{-1};
  std::atomic<double> up_since_unix_{0};
  std::unique_ptr<std::atomic<float>[]> points_;  // values_ rows of kSteps, by step % kSteps
  // The writer's own.
  std::unique_ptr<double[]> sums_;  // of the records in the newest step
  uint32_t in_step_ = 0;
  Clock::time_point last_record_{};
  bool has_record_ = false;
};

// What the page knows of a device besides its snapshot, fixed for a run.
struct StatusDevice {
  uint32_t id = 0;
  std::string name;  // "" for none
  std::string uri;
  std::shared_ptr<const RecordValues> values;  // null: the record's numeric fields
  std::chrono::milliseconds interval{1000};
  // Up while its last record is at most this old; zero: the board's.
  std::chrono::milliseconds up_within{0};
};

class StatusBoard {
 public:
  using Clock = std::chrono::steady_clock;

  // One slot per device, in the order of the MetricsStore's slots. A device is up while its last
  // record is at most its own `up_within` old (`up_within` when it has none), as for the metrics.
  StatusBoard(std::vector<StatusDevice> devices, std::chrono::milliseconds up_within);

  std::size_t size() const { return devices_.size(); }
  // Poll loop, at the end of a round of slot `slot`: a new record's values go into its history.
  // Allocates nothing and takes no lock.
  void round_ended(std::size_t slot, const DeviceSnapshot& snapshot);

  // The page and its JSON, from `snapshots` (one per slot, as MetricsStore::snapshots() gives
  // them) as of `now`.
  std::string page(const std::vector<DeviceSnapshot>& snapshots, Clock::time_point now,
                   double now_unix) const;
  std::string json(const std::vector<DeviceSnapshot>& snapshots, Clock::time_point now,
                   double now_unix) const;
  // The same as of this moment.
  std::string page(const std::vector<DeviceSnapshot>& snapshots) const;
  std::string json(const std::vector<DeviceSnapshot>& snapshots) const;

  // How often the page fetches itself again: the shortest polling interval, at least 1 s.
  std::chrono::milliseconds refresh() const { return refresh_; }

 private:
  // The values' names and units as the page and the JSON write them, escaped once at start, for
  // the devices with the same values and the same window of history.
  struct ValueText {
    std::vector<std::string> html_head;  // the row up to its value
    std::vector<std::string> html_mid;   // after the value, up to the sparkline's range
    std::vector<std::string> json_head;  // the object up to its value
    std::vector<int> decimals;
    std::size_t html_bytes = 0;  // of every html_head and html_mid
    std::size_t json_bytes = 0;  // of every json_head
  };
  // `window`: how the page names the sparklines' span ("the last 10 min").
  static std::shared_ptr<const ValueText> value_text(const RecordValues& values,
                                                     std::string_view window);

  struct Device {
    StatusDevice info;
    std::shared_ptr<const ValueText> text;
    std::unique_ptr<ValueHistory> history;
    std::unique_ptr<double[]> scratch;  // the loop's values of one record
    uint64_t records_seen = 0;
  };
  std::vector<Device> devices_;
  std::chrono::milliseconds up_within_;
  std::chrono::milliseconds refresh_;
  Clock::time_point start_;
  std::size_t widest_ = 1;  // the most values a device has
};

// The page at / and its JSON at /status.json, for a MetricsServer: built from `store`'s snapshots
// by `board`, with the page's policy, nosniff, and no caching.
std::vector<HttpRoute> status_routes(std::shared_ptr<const MetricsStore> store,
                                     std::shared_ptr<const StatusBoard> board);

// What the page is built from at one moment: a board, and the snapshot of each of its devices in
// its order.
struct StatusView {
  std::shared_ptr<const StatusBoard> board;
  std::vector<DeviceSnapshot> snapshots;
};
// The same routes for a board that is replaced while the server runs (a reload that changes the
// devices): `view`, called on the server's thread, gives this moment's.
std::vector<HttpRoute> status_routes(std::function<StatusView()> view);

inline constexpr const char* kStatusPageContentType = "text/html; charset=utf-8";
inline constexpr const char* kStatusJsonContentType = "application/json";
// The page's Content-Security-Policy: nothing but its own inline style and script (by their
// sha256), and fetches of its own origin.
const std::string& status_page_policy();

// `text` escaped for HTML text and attribute values (& < > " '), appended to `out`; bytes that
// are not well-formed UTF-8, and control characters other than tab and line feed, become U+FFFD.
void append_html(std::string& out, std::string_view text);
// `text` as a JSON string with its quotes, appended to `out`: " \ and control characters
// escaped, < > & as \u003c \u003e \u0026 and U+2028, U+2029 escaped too (so that the text is
// safe wherever the JSON lands), bytes that are not well-formed UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace znehost
