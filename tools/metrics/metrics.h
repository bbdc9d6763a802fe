// The host's Prometheus metrics: what each device did and what it last published, handed over by
// the poll loop at the end of every round, and the text exposition a scrape is served.
//
// This folder owns the metrics and nothing of the loop: a device's runner keeps a
// DeviceSnapshot of its own up to date as its round goes (fixed-size data, so the loop allocates
// nothing for it) and copies it into the MetricsStore under a short lock when the round ends. A
// scrape copies every device's snapshot out under the same locks and formats from the copies, on
// the HTTP server's thread: it sees each device's last complete round, never half of one, and
// the loop never waits for it longer than one copy.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/run_stats.h"

namespace znehost {

class FieldMap;
struct MappedField;

// Where the endpoint listens: a numeric IPv4 address, or an IPv6 one in brackets, and a port.
struct MetricsAddress {
  std::string host;  // as inet_pton() reads it, without brackets
  uint16_t port = 0;
  bool ipv6 = false;
  std::string text() const;  // "127.0.0.1:9108", "[::1]:9108"
};

// Reads "ADDR:PORT" ("127.0.0.1:9108", "[::1]:9108", "0.0.0.0:9108"). No host names: the
// endpoint binds exactly where it is told, without a lookup. Port 0 (any free port) is taken
// only when `any_port`. False with a one-line `error` otherwise.
bool parse_metrics_address(const std::string& text, MetricsAddress& out, std::string& error,
                           bool any_port = false);

// A device's figures as of the end of its last round. Copying it allocates nothing.
struct DeviceSnapshot {
  static constexpr std::size_t kMaxAlarms = 8;
  struct Alarm {
    std::array<char, 16> signal{};
    std::array<char, 96> name{};  // the plug-in's name, cut to fit
    bool state = false;
  };

  uint32_t device = 0;
  uint64_t rounds = 0;
  uint64_t rounds_skipped = 0;
  uint64_t records = 0;
  uint64_t stored = 0;
  uint64_t lost = 0;
  uint64_t no_replies = 0;
  uint64_t port_errors = 0;
  std::array<uint32_t, kReplyFaultCount> bad_by_fault{};
  // Whether the device published a record, and whether the last one was a record of the model
  // (its data id and length): only then is it kept, and its fields reported.
  bool has_record = false;
  bool record_is_model = false;
  std::array<uint8_t, kRecordSize> record{};
  double record_unix_seconds = 0;                     // when it was published, by the system clock
  std::chrono::steady_clock::time_point record_at{};  // the same, for the up check
  std::array<Alarm, kMaxAlarms> alarms{};
  std::size_t alarm_count = 0;

  // A record was published under `data_id`. Bytes that are not a record of the model are never
  // read as one: the publication counts for the up check, the fields are not reported.
  void record_published(int data_id, const uint8_t* data, std::size_t len);
  // A boolean check's state: kept by signal, in the order the signals first came.
  void alarm_checked(std::string_view signal, std::string_view name, bool state);
  // Copies the run counters of `stats` into this snapshot.
  void copy_counters(const DeviceStats& stats);
};

// What the metrics know of a device apart from its rounds.
struct DeviceEntry {
  uint32_t id = 0;
  std::string name;  // the config's name for people; "" for none
  std::string uri;   // as the user gave it ("sim" for the built-in simulator)
  // The device is up, and its record's values are exposed, while its last record is at most
  // this old (three intervals and a reply timeout).
  std::chrono::milliseconds up_within{0};
  std::shared_ptr<const FieldMap> fields;  // null: no value is mapped
};

// A device as a scrape sees it: its last snapshot, what is known of it, and whether its record is
// current. What a status page shows of a device is read from this too.
struct DeviceView {
  DeviceSnapshot snapshot;
  DeviceEntry entry;
  bool up = false;  // it published a record within entry.up_within
  // Whether the last record's values are shown: a record of the model that is current.
  bool record_current() const { return up && snapshot.record_is_model; }

  // One mapped value of the last record: its description (name, unit and its symbol, help,
  // metric name) and the value.
  struct Value {
    const MappedField* field;
    double value;
  };
  // The mapped values of the last record in the map's order; none without a map or while the
  // record is not current. Valid while this view lives.
  std::vector<Value> values() const;
};

// The text exposition of one moment, formatted a group of metric families at a time: every
// device is copied once when it is made (MetricsStore::exposition_slices()), and each next()
// formats the families that follow from those copies, so a server can send the first ones
// while it formats the rest. The slices, joined, are exactly what exposition() gives for the
// same copies.
class ExpositionSlices {
 public:
  // A slice is whole families, ended after the family that takes it to about this size.
  static constexpr std::size_t kSliceBytes = 64 * 1024;

  ExpositionSlices(ExpositionSlices&&) noexcept;
  ExpositionSlices& operator=(ExpositionSlices&&) noexcept;
  ~ExpositionSlices();

  // The next slice, valid until the next call; empty once every family is out.
  std::string_view next();
  // The bytes it holds: the copies of the devices, their labels and the slice's buffer.
  std::size_t memory() const;

 private:
  friend class MetricsStore;
  struct State;
  explicit ExpositionSlices(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Every device's last snapshot, shared by the loop's thread and the HTTP server's.
//
// Slots come and go with the devices of the run (a reload adds and removes devices). The loop's
// thread is the only one that adds, removes and publishes; it changes the list of slots under a
// lock that a scrape holds while it copies the snapshots out, so a scrape sees every device that
// was in the run at one moment. A removed slot is reused by the next one added, so the store is
// never larger than the most devices the run has had at once.
class MetricsStore {
 public:
  // One slot per device, in this order.
  explicit MetricsStore(std::vector<DeviceEntry> devices);
  // `devices`: the device ids, one slot each in this order, unnamed and unmapped, each up while
  // its last record is at most `up_within` old.
  MetricsStore(const std::vector<uint32_t>& devices, std::chrono::milliseconds up_within);

  // Slots in use.
  std::size_t size() const;
  // A slot for the device `entry` describes, with an empty snapshot: its index, which stays its
  // own until removed. Loop's thread only.
  std::size_t add(DeviceEntry entry);
  // Slot `slot` is no longer shown; a later add() may reuse it. Loop's thread only.
  void remove(std::size_t slot);
  // Replaces the snapshot of slot `slot`. Allocates nothing; the lock is held for one copy.
  // Loop's thread only.
  void publish(std::size_t slot, const DeviceSnapshot& snapshot);
  // Replaces what is known of the device of slot `slot` (its name, URI, window or map).
  void describe(std::size_t slot, DeviceEntry entry);
  // Every device in use as of now, in slot order, copied out under each slot's lock in turn.
  std::vector<DeviceView> devices() const;
  // The text exposition (format 0.0.4) of every device and of the host.
  std::string exposition() const;
  // The same, in slices: every device copied out now, the text formatted as it is asked for.
  ExpositionSlices exposition_slices() const;
  // A copy of every slot's snapshot, each taken under its lock, indexed by slot (a slot not in
  // use holds what its last device left).
  std::vector<DeviceSnapshot> snapshots() const;
  // Called by publish() with each snapshot it stores, after the lock (the status page's
  // history). Set before the first publish; it must not block.
  void on_publish(std::function<void(std::size_t slot, const DeviceSnapshot&)> observer) {
    on_publish_ = std::move(observer);
  }

 private:
  struct Slot {
    mutable std::mutex mutex;
    DeviceSnapshot snapshot;
    DeviceEntry entry;
    bool used = true;  // under slots_mutex_
  };
  // Held by the loop's thread while it changes slots_ (or a slot's use), and by a scrape while it
  // copies the snapshots out. publish() needs it not: only the loop's thread changes slots_.
  mutable std::mutex slots_mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
  double start_unix_seconds_;
  std::function<void(std::size_t, const DeviceSnapshot&)> on_publish_;
};

// The Content-Type of the exposition.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// `value` escaped for a label value of the text format: backslash, double quote and line feed.
std::string escape_label_value(std::string_view value);
// `text` escaped for a # HELP line of the text format: backslash and line feed.
std::string escape_help(std::string_view text);

}  // namespace znehost
