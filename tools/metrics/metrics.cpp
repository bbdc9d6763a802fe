#include "metrics/metrics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/utf8.h"
#include "fields/field_map.h"

#ifndef ZNE_HOST_VERSION
#define ZNE_HOST_VERSION "unknown"
#endif

namespace znehost {

namespace {

// Wall-clock time, for timestamps shown to readers; ages are measured on the steady clock instead,
// which a clock change does not move.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Copies the plug-in's text `text` into `out` (NUL-terminated) as well-formed UTF-8, cut to fit
// on a character boundary: it goes out as a label value, which must be UTF-8. Read back as a C
// text, it ends at a NUL it holds.
template <std::size_t N>
void copy_text_into(std::array<char, N>& out, std::string_view text) {
  out[utf8::copy_valid(out.data(), N - 1, text)] = '\0';
}

// A reason code for a fault: its name with underscores ("transaction_id").
std::string fault_code(ReplyFault fault) {
  std::string code = reply_fault_name(fault);
  std::replace(code.begin(), code.end(), ' ', '_');
  return code;
}

// `value` escaped for a label value, appended to `out`; bytes that are not well-formed UTF-8 as
// U+FFFD (a scrape with one such label value is refused whole).
void append_escaped(std::string& out, std::string_view value) {
  std::string valid;
  if (!utf8::valid(value)) {
    utf8::append_valid(valid, value);
    value = valid;
  }
  for (;;) {
    const std::size_t special = value.find_first_of("\\\"\n");
    out.append(value.substr(0, special));
    if (special == std::string_view::npos) {
      return;
    }
    const char c = value[special];
    out += '\\';
    out += c == '\n' ? 'n' : c;
    value.remove_prefix(special + 1);
  }
}

bool needs_escape(std::string_view value) {
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '\n') {
      return true;
    }
  }
  return !utf8::valid(value);
}

// Formats one metric family after another into one buffer, written through a pointer and grown
// by doubling: a sample is a few copies and a number, nothing allocated.
class Exposition {
 public:
  // Must come before the family's samples: they all take their name from name_, which is set here.
  void family(const std::string& name, const char* type, const std::string& help) {
    name_ = name;
    put("# HELP ");
    put(name);
    put(" ");
    // Help texts are the host's own, with no backslash or line feed to escape, or a field
    // map's, escaped by escape_help().
    put(help);
    put("\n# TYPE ");
    put(name);
    put(" ");
    put(type);
    put("\n");
  }
  // A sample of the current family: `labels` are name/value pairs.
  void sample(std::initializer_list<std::pair<const char*, std::string_view>> labels,
              std::string_view value) {
    put(name_);
    if (labels.size() > 0) {
      // Opens the label set before the first pair and becomes a comma for the later ones, giving
      // {a="1",b="2"}. With no labels the braces are left out altogether.
      char separator = '{';
      for (const auto& [label, v] : labels) {
        put(std::string_view(&separator, 1));
        separator = ',';
        put(label);
        put("=\"");
        if (needs_escape(v)) {
          std::string escaped;
          append_escaped(escaped, v);
          put(escaped);
        } else {
          put(v);
        }
        put("\"");
      }
      put("}");
    }
    // The two extra bytes are the space before the value and the line feed after it. room() does
    // not count them as written, so used_ is moved on by hand below.
    char* out = room(value.size() + 2);
    *out++ = ' ';
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\n';
    used_ += value.size() + 2;
  }
  void sample(std::initializer_list<std::pair<const char*, std::string_view>> labels,
              uint64_t value) {
    // The largest uint64_t has 20 digits, so to_chars cannot run out of room here and its error
    // code is not looked at.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    sample(labels, std::string_view(text, static_cast<std::size_t>(end - text)));
  }
  void sample_seconds(std::initializer_list<std::pair<const char*, std::string_view>> labels,
                      double seconds) {
    char text[40];
    sample(labels, seconds_text(text, seconds));
  }
  // A sample whose labels are already formatted (`{device="7"}`): the common case, one name,
  // one label set and a number copied in.
  void sample(std::string_view labels, std::string_view value) {
    // The room for the whole line is asked for once, so the pointer stays valid through all the
    // copies: a second call to room() could move the buffer.
    const std::size_t n = name_.size() + labels.size() + value.size() + 2;
    char* out = room(n);
    std::memcpy(out, name_.data(), name_.size());
    out += name_.size();
    std::memcpy(out, labels.data(), labels.size());
    out += labels.size();
    *out++ = ' ';
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\n';
    used_ += n;
  }
  void sample(std::string_view labels, uint64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    sample(labels, std::string_view(text, static_cast<std::size_t>(end - text)));
  }
  void sample_seconds(std::string_view labels, double seconds) {
    char text[40];
    sample(labels, seconds_text(text, seconds));
  }
  // Resizes rather than reserves, because the size of text_ is the room that room() checks
  // against; it never shrinks the buffer.
  void reserve(std::size_t bytes) { text_.resize(std::max(text_.size(), bytes)); }
  // What is written so far, and the room it has.
  const char* data() const { return text_.data(); }
  std::size_t used() const { return used_; }
  std::size_t capacity() const { return text_.size(); }
  // Forgets what is written, keeping the room.
  void clear() { used_ = 0; }
  // Cuts the unused room off the end and gives the buffer away, so the text leaves without being
  // copied.
  std::string take() {
    text_.resize(used_);
    used_ = 0;
    return std::move(text_);
  }

 private:
  // `seconds` with three decimals, as "%.3f" gives it, without printf's exact decimal expansion
  // of the double (a tenth of a scrape's time when it formats every device's record time).
  static std::string_view seconds_text(char (&text)[40], double seconds) {
    // Written as a negated range so that NaN, which fails both comparisons, also goes to snprintf,
    // as negative values do. The upper bound keeps seconds * 1000 at no more than about 1e18,
    // within what llround can return.
    if (!(seconds >= 0 && seconds < 1e15)) {
      const int n = std::snprintf(text, sizeof text, "%.3f", seconds);
      return std::string_view(text, static_cast<std::size_t>(std::max(n, 0)));
    }
    // Rounding comes before the split, so that a carry reaches the whole seconds: 1.9996 becomes
    // 2000 ms and is written 2.000. For 12.0456 it gives 12046 ms, so 12 and frac 46, whose three
    // digits 0, 4, 6 keep the leading zero: 12.046.
    const auto millis = static_cast<uint64_t>(std::llround(seconds * 1000));
    char* end = std::to_chars(text, text + 24, millis / 1000).ptr;
    const auto frac = static_cast<unsigned>(millis % 1000);
    *end++ = '.';
    *end++ = static_cast<char>('0' + frac / 100);
    *end++ = static_cast<char>('0' + frac / 10 % 10);
    *end++ = static_cast<char>('0' + frac % 10);
    return std::string_view(text, static_cast<std::size_t>(end - text));
  }
  // Room for `n` more bytes at the end of what is written.
  char* room(std::size_t n) {
    // Grows to double the size, or to what is needed if that is more, so that many small writes
    // cause few reallocations. The pointer returned holds only until the next call, and used_ is
    // left for the caller to advance.
    if (used_ + n > text_.size()) {
      text_.resize(std::max(text_.size() * 2, used_ + n));
    }
    return text_.data() + used_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
  }

  // The size of text_ is the room there is, not the length of the text: bytes from used_ on are
  // leftovers or zeros and must not be handed out.
  std::string text_;
  std::size_t used_ = 0;
  std::string name_;
};

// Fields of any other encoding have no number to show, so the register steps at the end of
// format_next() pass over them.
bool numeric(const Field& f) {
  return f.encoding == Encoding::u32 || f.encoding == Encoding::low ||
         f.encoding == Encoding::u16 || f.encoding == Encoding::pair;
}

}  // namespace

// Puts the brackets back that parsing takes off, so the result can be parsed again: host ::1 and
// port 9108 give [::1]:9108.
std::string MetricsAddress::text() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Sets `out` only on success and `error` only on failure, so a caller's earlier address survives a
// bad text. Host names are refused, as nothing is looked up.
bool parse_metrics_address(const std::string& text, MetricsAddress& out, std::string& error,
                           bool any_port) {
  // The last colon splits the text, because an IPv6 address has colons of its own: [::1]:9108
  // gives [::1] and 9108. An unbracketed ::1 is split into ":" and "1", and then fails as an IPv4
  // address.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    error = "'" + text + "' is not ADDR:PORT (e.g. 127.0.0.1:9108)";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  bool ipv6 = false;
  if (!host.empty() && host.front() == '[') {
    // Three characters are the least that leave something between the brackets, so a lone [ and an
    // empty [] are both turned away before the substr() below.
    if (host.size() < 3 || host.back() != ']') {
      error = "'" + text + "': an IPv6 address goes in brackets, e.g. [::1]:9108";
      return false;
    }
    host = host.substr(1, host.size() - 2);
    ipv6 = true;
  }
  // Only inet_pton's verdict is used; the buffer has the size of the larger address family, so it
  // serves for both.
  unsigned char buffer[sizeof(in6_addr)];
  if (host.empty() || inet_pton(ipv6 ? AF_INET6 : AF_INET, host.c_str(), buffer) != 1) {
    error = "'" + text + "': '" + host + "' is not a numeric " + (ipv6 ? "IPv6" : "IPv4") +
            " address" + (ipv6 ? "" : " (an IPv6 address goes in brackets, e.g. [::1]:9108)");
    return false;
  }
  const unsigned min_port = any_port ? 0 : 1;
  unsigned long value = 0;
  // The order matters: std::stoul runs only on one to five digits, so it can neither throw nor
  // overflow. 99999 gets that far and is refused by the 65535 limit; 0 passes only with any_port.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (value = std::stoul(port)) > 65535 || value < min_port) {
    error = "'" + text + "': the port must be a number " + std::to_string(min_port) + " to 65535";
    return false;
  }
  out.host = host;
  out.port = static_cast<uint16_t>(value);
  out.ipv6 = ipv6;
  return true;
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_escaped(out, value);
  return out;
}

// Notes that a record came even when it is not one of the model's: the device then counts as
// having published, but its record bytes are zeroed so that none of an earlier record remain.
void DeviceSnapshot::record_published(int data_id, const uint8_t* data, std::size_t len) {
  has_record = true;
  record_is_model = data_id == kModel.data_id && kModel.is_record(len);
  if (record_is_model) {
    std::memcpy(record.data(), data, record.size());
  } else {
    record.fill(0);
  }
  // Two clocks for one moment: the wall-clock time is what a scrape shows, the steady one is what
  // devices() measures the record's age with.
  record_unix_seconds = unix_now();
  record_at = std::chrono::steady_clock::now();
}

void DeviceSnapshot::alarm_checked(std::string_view signal, std::string_view name, bool state) {
  // A signal is known by the text it is shown as (UTF-8, cut to fit): two that would show alike
  // are one, or the exposition would have the same series twice.
  decltype(Alarm::signal) shown;
  copy_text_into(shown, signal);
  Alarm* slot = nullptr;
  for (std::size_t i = 0; i < alarm_count; ++i) {
    if (std::strcmp(shown.data(), alarms[i].signal.data()) == 0) {
      slot = &alarms[i];
      break;
    }
  }
  if (slot == nullptr) {
    if (alarm_count == alarms.size()) {
      return;  // more signals than the unit has: the first ones are kept
    }
    slot = &alarms[alarm_count++];
    slot->signal = shown;
  }
  copy_text_into(slot->name, name);
  slot->state = state;
}

// Replaces the running totals rather than adding to them, and leaves the record and the alarms
// alone, so it can be repeated after every round.
void DeviceSnapshot::copy_counters(const DeviceStats& stats) {
  device = stats.device;
  rounds = stats.rounds;
  rounds_skipped = stats.rounds_skipped;
  records = stats.records;
  stored = stats.stored;
  lost = stats.lost;
  no_replies = stats.no_replies;
  port_errors = stats.port_errors;
  bad_by_fault = stats.bad_by_fault;
}

MetricsStore::MetricsStore(std::vector<DeviceEntry> devices) : start_unix_seconds_(unix_now()) {
  for (DeviceEntry& d : devices) {
    add(std::move(d));
  }
}

namespace {

std::vector<DeviceEntry> plain_entries(const std::vector<uint32_t>& ids,
                                       std::chrono::milliseconds up_within) {
  std::vector<DeviceEntry> out;
  for (uint32_t id : ids) {
    DeviceEntry d;
    d.id = id;
    d.up_within = up_within;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

MetricsStore::MetricsStore(const std::vector<uint32_t>& devices,
                           std::chrono::milliseconds up_within)
    : MetricsStore(plain_entries(devices, up_within)) {}

// Counts the slots in use; slots_ itself may be longer, since remove() leaves its slot in place
// for a later add().
std::size_t MetricsStore::size() const {
  std::lock_guard<std::mutex> list(slots_mutex_);
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->used; }));
}

// Takes the lowest free slot and returns its index, which the caller passes to publish(),
// describe() and remove(). With slots 0, 1 and 2 and slot 1 removed, the next device gets 1 and
// the others keep their numbers.
std::size_t MetricsStore::add(DeviceEntry entry) {
  std::lock_guard<std::mutex> list(slots_mutex_);
  std::size_t i = 0;
  while (i < slots_.size() && slots_[i]->used) {
    ++i;
  }
  if (i == slots_.size()) {
    // Each slot is allocated on its own, so growing the vector moves pointers only: a slot, with
    // the mutex in it, keeps its address.
    slots_.push_back(std::make_unique<Slot>());
  }
  Slot& s = *slots_[i];
  // The list's lock is taken before the slot's, here as in snapshots() and devices(). Code that
  // needs both must keep this order, or two threads could each wait for the other.
  std::lock_guard<std::mutex> lock(s.mutex);
  // A reused slot still holds the removed device's record and counters, which must not show up
  // under the new id.
  s.snapshot = DeviceSnapshot{};
  s.snapshot.device = entry.id;
  s.entry = std::move(entry);
  s.used = true;
  return i;
}

void MetricsStore::remove(std::size_t slot) {
  std::lock_guard<std::mutex> list(slots_mutex_);
  // Only the mark changes: the index stays taken up in the list, and at() throws for an index that
  // was never given out. `used` belongs to the list's lock, so the slot's own is not needed.
  slots_.at(slot)->used = false;
}

// Looks the slot up without the list's lock, so it must not run at the same time as an add(),
// which may reallocate slots_.
void MetricsStore::publish(std::size_t slot, const DeviceSnapshot& snapshot) {
  Slot& s = *slots_[slot];
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.snapshot = snapshot;
  }
  // Called after the slot's lock is released, so the callback can read the store, this slot
  // included, without a deadlock.
  if (on_publish_) {
    on_publish_(slot, snapshot);
  }
}

// One snapshot per slot, so the position is the slot index; a removed slot is included with what
// it last held. devices() differs in both.
std::vector<DeviceSnapshot> MetricsStore::snapshots() const {
  std::lock_guard<std::mutex> list(slots_mutex_);
  std::vector<DeviceSnapshot> devices(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    std::lock_guard<std::mutex> lock(slots_[i]->mutex);
    devices[i] = slots_[i]->snapshot;
  }
  return devices;
}

// Replaces what is known about the device (name, URI, field map, window) and keeps its snapshot.
// As in publish(), no add() may run meanwhile.
void MetricsStore::describe(std::size_t slot, DeviceEntry entry) {
  Slot& s = *slots_[slot];
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entry = std::move(entry);
}

std::vector<DeviceView> MetricsStore::devices() const {
  std::vector<DeviceView> out;
  {
    std::lock_guard<std::mutex> list(slots_mutex_);
    out.reserve(slots_.size());
    for (const auto& s : slots_) {
      if (s->used) {
        std::lock_guard<std::mutex> lock(s->mutex);
        out.push_back(DeviceView{s->snapshot, s->entry});
      }
    }
  }
  // Read once, after the locks are released, so that all devices are judged at the same instant.
  const auto now = std::chrono::steady_clock::now();
  for (DeviceView& d : out) {
    // A device that has not published yet is down whatever its window. The limit itself still
    // counts as up: with a window of 5000 ms, a record exactly 5000 ms old is up and one of 5001
    // ms is not.
    d.up = d.snapshot.has_record && now - d.snapshot.record_at <= d.entry.up_within;
  }
  return out;
}

// Empty when the device has no field map or no current record. Each Value points at an entry of
// the map, so it must not outlive the map.
std::vector<DeviceView::Value> DeviceView::values() const {
  std::vector<Value> out;
  if (!entry.fields || !record_current()) {
    return out;
  }
  const FieldMap::Values v = entry.fields->apply(snapshot.record.data());
  const auto& entries = entry.fields->entries();
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.push_back(Value{&entries[i], v[i]});
  }
  return out;
}

std::string escape_help(std::string_view text) {
  std::string valid;
  if (!utf8::valid(text)) {
    utf8::append_valid(valid, text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Each device's counters of the run, one family each.
struct Counter {
  const char* name;
  const char* help;
  // A pointer to the snapshot's member, so that one loop in format_next() serves all the rows.
  uint64_t DeviceSnapshot::*value;
};
// A row's position sets the step it is formatted in, and so its place in the output; a counter is
// added by adding a row, and the later steps move along.
const Counter kCounters[] = {
    {"zne_host_device_rounds_total",
     "Rounds the device has ended (published, timed out or failed).", &DeviceSnapshot::rounds},
    {"zne_host_device_rounds_skipped_total",
     "Rounds of the device not started because the round before still ran through their "
     "whole interval.",
     &DeviceSnapshot::rounds_skipped},
    {"zne_host_device_records_total", "Records the device has published.",
     &DeviceSnapshot::records},
    {"zne_host_device_records_stored_total",
     "Records of the device committed to the history database.", &DeviceSnapshot::stored},
    {"zne_host_device_records_lost_total",
     "Records of the device that could not be stored in the history database.",
     &DeviceSnapshot::lost},
    {"zne_host_device_no_replies_total", "Rounds in which the device got no reply in time.",
     &DeviceSnapshot::no_replies},
    {"zne_host_device_port_errors_total",
     "Port failures of the device: cannot open or connect, read or write failures, a unit "
     "that sends without pause.",
     &DeviceSnapshot::port_errors},
};
// The seven rows take steps 4 to 10, which puts bad replies at step 11, alarms at 12 and the first
// mapped family at 13, the value of kFixedSteps.
constexpr std::size_t kCounterCount = sizeof kCounters / sizeof kCounters[0];
// The families before the counters (the host's two, then device info, up and record time),
// the counters, then bad replies and alarms: formatted by number, one (the host's: two) a step.
constexpr std::size_t kFixedSteps = 4 + kCounterCount + 2;

// A family of mapped values: the first entry that names it (its name, kind and help) and its
// samples as (device, entry).
struct MappedFamily {
  // Points into the field map of one of the views, which State holds unchanged for as long as it
  // lives.
  const MappedField* first;
  // The first number indexes State::views, the second the entries of that device's own map, as two
  // maps may have the same metric at different places.
  std::vector<std::pair<std::size_t, std::size_t>> samples;
};

}  // namespace

// Everything a scrape's text is formatted from, copied or worked out once, and how far the
// formatting has got.
struct ExpositionSlices::State {
  State(std::vector<DeviceView> devices, double start_unix_seconds);
  // Formats the family (or the host's two) of step `step_` into `e`, then moves on. False,
  // with nothing formatted, after the last.
  bool format_next();
  // An estimate in bytes: the copies are added up as they are made, while the buffer is asked each
  // time because it can grow with every step.
  std::size_t memory() const { return memory_ + e.capacity(); }

  // Const, because ids, labels, stale and values all go by position in it, and the mapped families
  // point into its maps.
  const std::vector<DeviceView> views;
  const double start_unix_seconds;
  std::vector<std::string> ids;
  // The label set of the samples that have only the device's, formatted once.
  std::vector<std::string> labels;
  std::vector<std::string> reasons;
  // A device whose last record is older than its window shows none of what it last reported:
  // neither its checks nor its readings, only whether it is up and its counters.
  std::vector<bool> stale;
  // Mapped values, one family per metric name, in the order the devices' maps first name them.
  std::vector<MappedFamily> mapped;
  // Each device's mapped values, read when the first mapped family is formatted.
  std::vector<FieldMap::Values> values;
  const std::string prefix = std::string(kModel.metric_prefix) + "_";
  Exposition e;
  // The next step to format. It is the only record of progress, so the walk can stop after any
  // family and be taken up again.
  std::size_t step_ = 0;
  std::size_t memory_ = 0;
};

ExpositionSlices::State::State(std::vector<DeviceView> devices, double start)
    : views(std::move(devices)), start_unix_seconds(start) {
  ids.reserve(views.size());
  labels.reserve(views.size());
  stale.resize(views.size());
  memory_ = sizeof(State) + views.capacity() * sizeof(DeviceView) +
            views.size() * 2 * sizeof(std::string);
  // Groups entries by metric name across all devices, since a family must appear once with its
  // samples together. If devices 0 and 1 both map a metric, its one family gets a sample from
  // each.
  std::map<std::string_view, std::size_t> by_metric;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const DeviceView& d = views[i];
    ids.push_back(std::to_string(d.snapshot.device));
    labels.push_back("{device=\"" + ids.back() + "\"}");
    // A device that has never published is not stale, so alarms checked before its first record
    // are still shown.
    stale[i] = d.snapshot.has_record && !d.up;
    memory_ += d.entry.name.capacity() + d.entry.uri.capacity() + ids.back().capacity() +
               labels.back().capacity();
    if (!d.entry.fields) {
      continue;
    }
    const auto& entries = d.entry.fields->entries();
    for (std::size_t k = 0; k < entries.size(); ++k) {
      // mapped.size() is the index the new family is about to get. When the name is already known,
      // emplace() changes nothing and `at` leads to the existing family.
      const auto [at, added] = by_metric.emplace(entries[k].metric, mapped.size());
      if (added) {
        mapped.push_back(MappedFamily{&entries[k], {}});
      }
      mapped[at->second].samples.emplace_back(i, k);
    }
  }
  for (const MappedFamily& m : mapped) {
    memory_ += sizeof m + m.samples.capacity() * sizeof m.samples[0];
  }
  // Fault 0 stands for no fault and gets no reason, so the reason of fault f is at f - 1.
  for (std::size_t f = 1; f < kReplyFaultCount; ++f) {
    reasons.push_back(fault_code(static_cast<ReplyFault>(f)));
  }
}

bool ExpositionSlices::State::format_next() {
  std::size_t step = step_++;
  switch (step) {
    case 0:
      e.family("zne_host_build_info", "gauge", "zne-host's version; the value is always 1.");
      e.sample({{"version", ZNE_HOST_VERSION}}, "1");
      e.family("zne_host_start_time_seconds", "gauge",
               "When zne-host started, in seconds since the Unix epoch.");
      e.sample_seconds({}, start_unix_seconds);
      return true;
    case 1:
      e.family("zne_host_device_info", "gauge",
               "A device of the run: its name in the config and its URI as given; the value is "
               "always 1.");
      for (std::size_t i = 0; i < views.size(); ++i) {
        e.sample({{"device", ids[i]}, {"name", views[i].entry.name}, {"uri", views[i].entry.uri}},
                 "1");
      }
      return true;
    case 2:
      e.family("zne_host_device_up", "gauge",
               "1 when the device published a record within the last three intervals and a reply "
               "timeout, else 0.");
      for (std::size_t i = 0; i < views.size(); ++i) {
        e.sample(labels[i], views[i].up ? "1" : "0");
      }
      return true;
    case 3:
      e.family("zne_host_device_last_record_timestamp_seconds", "gauge",
               "When the device last published a record, in seconds since the Unix epoch; absent "
               "until its first.");
      for (std::size_t i = 0; i < views.size(); ++i) {
        if (views[i].snapshot.has_record) {
          e.sample_seconds(labels[i], views[i].snapshot.record_unix_seconds);
        }
      }
      return true;
    case 4 + kCounterCount:
      e.family("zne_host_device_bad_replies_total", "counter",
               "Replies that were not the answer to the request, by the first check they failed, "
               "and late copies of a reply, dropped (stale_reply).");
      for (std::size_t i = 0; i < views.size(); ++i) {
        for (std::size_t f = 1; f < kReplyFaultCount; ++f) {
          e.sample({{"device", ids[i]}, {"reason", reasons[f - 1]}},
                   views[i].snapshot.bad_by_fault[f]);
        }
      }
      return true;
    case 5 + kCounterCount:
      e.family(prefix + "alarm", "gauge",
               "The state of one of the unit's boolean alarm signals in the last round it was "
               "checked: 1 raised, 0 clear.");
      for (std::size_t i = 0; i < views.size(); ++i) {
        if (stale[i]) {
          continue;
        }
        for (std::size_t a = 0; a < views[i].snapshot.alarm_count; ++a) {
          const DeviceSnapshot::Alarm& alarm = views[i].snapshot.alarms[a];
          const std::string_view signal = alarm.signal.data();
          e.sample({{"device", ids[i]},
                    {"signal", signal},
                    {"name", alarm.name.data()},
                    {"label", kModel.alarm_label(signal)}},
                   alarm.state ? "1" : "0");
        }
      }
      return true;
    default:
      break;
  }
  if (step < 4 + kCounterCount) {
    const Counter& c = kCounters[step - 4];
    e.family(c.name, "counter", c.help);
    for (std::size_t i = 0; i < views.size(); ++i) {
      e.sample(labels[i], views[i].snapshot.*c.value);
    }
    return true;
  }
  step -= kFixedSteps;
  if (step < mapped.size()) {
    if (step == 0) {
      values.resize(views.size());
      for (std::size_t i = 0; i < views.size(); ++i) {
        if (views[i].entry.fields && views[i].record_current()) {
          values[i] = views[i].entry.fields->apply(views[i].snapshot.record.data());
        }
      }
      memory_ += values.capacity() * sizeof values[0];
    }
    const MappedFamily& m = mapped[step];
    const MappedField& f = *m.first;
    e.family(f.metric, f.kind == ValueKind::counter ? "counter" : "gauge",
             f.help.empty() ? f.name + " (field " + f.field.name +
                                  ") of the device's last published record, as the field map "
                                  "reads it."
                            : escape_help(f.help));
    for (const auto& [i, k] : m.samples) {
      if (views[i].record_current()) {
        char text[kValueTextSize];
        const MappedField& entry = views[i].entry.fields->entries()[k];
        e.sample(labels[i], std::string_view(text, format_value(entry, values[i][k], text)));
      }
    }
    return true;
  }
  step -= mapped.size();
  if (step >= kModel.fields.size()) {
    step_ = kFixedSteps + mapped.size() + kModel.fields.size();  // stays past the end
    return false;
  }
  // Every other numeric field as the registers hold it. dev_id is left out unless mapped: it
  // repeats what the device label says.
  const Field& f = kModel.fields.begin()[step];
  if (!numeric(f) || std::string_view(f.name) == "dev_id") {
    return true;
  }
  const auto unmapped = [&](std::size_t i) {
    return !views[i].entry.fields || views[i].entry.fields->index_of(f) < 0;
  };
  bool any = false;
  for (std::size_t i = 0; i < views.size() && !any; ++i) {
    any = unmapped(i);
  }
  if (!any) {
    return true;
  }
  e.family(prefix + f.name, "gauge",
           std::string("Field ") + f.name +
               " of the device's last published record, as the unit's registers hold it.");
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i].record_current() && unmapped(i)) {
      e.sample(labels[i], uint64_t{field_number(f, views[i].snapshot.record.data())});
    }
  }
  return true;
}

// These are defined here, where State is complete: destroying or replacing the unique_ptr has to
// delete a State, which cannot be done where the type is only declared.
ExpositionSlices::ExpositionSlices(std::unique_ptr<State> state) : state_(std::move(state)) {}
ExpositionSlices::ExpositionSlices(ExpositionSlices&&) noexcept = default;
ExpositionSlices& ExpositionSlices::operator=(ExpositionSlices&&) noexcept = default;
ExpositionSlices::~ExpositionSlices() = default;

std::string_view ExpositionSlices::next() {
  // Each slice is formatted over the last, in the same buffer.
  Exposition& e = state_->e;
  e.clear();
  // The size is checked between steps, so a slice can run past kSliceBytes by the rest of its last
  // family. Steps that write nothing are run through, so an empty slice comes only at the end.
  while (e.used() < kSliceBytes && state_->format_next()) {
  }
  // Valid until the next call, which writes over the same buffer; the caller must have sent or
  // copied it by then.
  return std::string_view(e.data(), e.used());
}

std::size_t ExpositionSlices::memory() const {
  return state_->memory();
}

ExpositionSlices MetricsStore::exposition_slices() const {
  // Copies first: no lock is held while formatting.
  return ExpositionSlices(
      std::make_unique<ExpositionSlices::State>(devices(), start_unix_seconds_));
}

// Runs the same steps as the slices do, but never clears the buffer, so the whole text gathers in
// it.
std::string MetricsStore::exposition() const {
  ExpositionSlices::State s(devices(), start_unix_seconds_);
  // About what it takes: the help lines, and per device its readings and counters.
  s.e.reserve(12 * 1024 + s.views.size() * 5 * 1024);
  while (s.format_next()) {
  }
  return s.e.take();
}

}  // namespace znehost
