// Fuzz target: what the metrics endpoint sends out, built from what comes from outside the
// host: devices' names and URIs (any bytes), field maps with any fields, types, kinds, units,
// helps and scales and offsets of any bits (extreme, tiny, NaN and ±Inf: the map reader refuses
// what it must, the rest is used), the plug-in's alarm signals and names (any bytes) and records
// of any bytes (float32 fields holding NaN and ±Inf among them). The MetricsStore writes the
// exposition, the StatusBoard the page and /status.json, from the same snapshots.
//
// What must hold: the exposition is well-formed UTF-8, and each of its lines is a `# HELP`, a
// `# TYPE` or a sample as the text format has them: metric and label names of the format's
// characters, label values and helps with only the format's escapes, each sample a number (or
// NaN, +Inf, -Inf) of the family its `# TYPE` just named, one `# TYPE` a family, no series
// twice. /status.json is strict JSON (no NaN or Inf), and UTF-8. The page has exactly the markup
// of the same page built with every outside text replaced by a plain word: outside text adds no
// tag.
//
// Input: the count of devices (1 byte, 1 to kMaxDevices), then each device: its name and URI
// (a length byte and the bytes each), its map (a count byte of entries, up to kMaxEntries; each:
// a field byte, a type byte, a kind byte, a unit byte, 8 bytes of the scale's bits, 8 of the
// offset's, and a help text), its alarms (a count byte, up to kMaxAlarms; each: a byte whose top
// bit is the state and whose low bits pick one of the model's signals, or with bit 6 set a
// signal text that follows; then the name text), and its record: a byte whose low bit says
// whether it is a record of the model, then up to kRecordSize bytes (zeros after the input's
// end).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "base/errors.h"
#include "base/json_util.h"
#include "base/record.h"
#include "base/utf8.h"
#include "fields/field_map.h"
#include "host_fuzz.h"
#include "metrics/metrics.h"
#include "metrics/status_page.h"

namespace {

constexpr const char* kTarget = "fuzz_exposition";
constexpr std::size_t kMaxDevices = 4;
constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kMaxAlarms = 10;

using host_fuzz::Reader;
using namespace std::chrono_literals;

struct AlarmIn {
  std::string signal;
  std::string name;
  bool state = false;
};

struct DeviceIn {
  std::string name;
  std::string uri;
  Json::Value map{Json::objectValue};
  std::vector<AlarmIn> alarms;
  bool model_record = true;
  std::vector<uint8_t> record;
};

const std::vector<const znehost::Field*>& numeric_fields() {
  static const std::vector<const znehost::Field*> fields = [] {
    std::vector<const znehost::Field*> out;
    for (const znehost::Field& f : znehost::kModel.fields) {
      if (f.encoding == znehost::Encoding::u32 || f.encoding == znehost::Encoding::low ||
          f.encoding == znehost::Encoding::u16 || f.encoding == znehost::Encoding::pair) {
        out.push_back(&f);
      }
    }
    return out;
  }();
  return fields;
}

double double_of(Reader& in) {
  uint64_t bits = uint64_t{in.u32()} | uint64_t{in.u32()} << 32;
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::vector<DeviceIn> read_devices(Reader& in) {
  static const char* const kTypes[] = {nullptr, "uint8",  "int8",  "uint16",
                                       "int16", "uint32", "int32", "float32"};
  std::vector<DeviceIn> devices(1 + in.u8() % kMaxDevices);
  for (std::size_t d = 0; d < devices.size(); ++d) {
    DeviceIn& dev = devices[d];
    dev.name.assign(in.short_text());
    dev.uri.assign(in.short_text());
    const std::size_t entries = in.u8() % (kMaxEntries + 1);
    for (std::size_t e = 0; e < entries; ++e) {
      const znehost::Field& f = *numeric_fields()[in.u8() % numeric_fields().size()];
      Json::Value& entry = dev.map[f.name];
      entry["name"] = "v" + std::to_string(e);
      if (const char* type = kTypes[in.u8() % 8]) {
        entry["type"] = type;
      }
      if (in.u8() & 1) {
        entry["kind"] = "counter";
      }
      const auto& units = znehost::known_units();
      const std::size_t unit = in.u8() % (units.size() + 1);
      if (unit < units.size()) {
        entry["unit"] = std::string(units[unit].name);
      }
      entry["scale"] = double_of(in);
      entry["offset"] = double_of(in);
      const std::string_view help = in.short_text();
      if (!help.empty()) {
        entry["help"] = std::string(help);
      }
    }
    const std::size_t alarms = in.u8() % (kMaxAlarms + 1);
    for (std::size_t a = 0; a < alarms; ++a) {
      const uint8_t how = in.u8();
      AlarmIn alarm;
      alarm.state = (how & 0x80) != 0;
      if (how & 0x40) {
        alarm.signal.assign(in.short_text());
      } else {
        const auto& known = znehost::kModel.alarms;
        alarm.signal.assign(known.begin()[(how & 0x3F) % known.size()].signal);
      }
      alarm.name.assign(in.short_text());
      dev.alarms.push_back(alarm);
    }
    dev.model_record = (in.u8() & 1) == 0;
    const std::string_view bytes = in.bytes(znehost::kRecordSize);
    dev.record.assign(bytes.begin(), bytes.end());
    dev.record.resize(znehost::kRecordSize, 0);
  }
  return devices;
}

// What the store and the board make of `devices`.
struct Out {
  std::string exposition;
  std::string page;
  std::string json;
};

Out build(const std::vector<DeviceIn>& devices) {
  std::vector<znehost::DeviceEntry> entries;
  std::vector<znehost::StatusDevice> board_devices;
  for (std::size_t d = 0; d < devices.size(); ++d) {
    std::shared_ptr<const znehost::FieldMap> map;
    try {
      map = std::make_shared<const znehost::FieldMap>(znehost::parse_field_map(
          devices[d].map, [](const Json::Value&) { return std::string("map: "); }));
    } catch (const znehost::HostError&) {
      map = nullptr;  // refused: the device goes unmapped
    }
    const auto id = static_cast<uint32_t>(d + 1);
    entries.push_back({id, devices[d].name, devices[d].uri, 60s, map});
    znehost::StatusDevice s;
    s.id = id;
    s.name = devices[d].name;
    s.uri = devices[d].uri;
    s.values = znehost::field_map_values(map);
    s.interval = 1000ms;
    board_devices.push_back(std::move(s));
  }
  znehost::MetricsStore store(entries);
  znehost::StatusBoard board(std::move(board_devices), 60s);
  for (std::size_t d = 0; d < devices.size(); ++d) {
    znehost::DeviceSnapshot s;
    s.device = static_cast<uint32_t>(d + 1);
    s.rounds = 3;
    s.records = 2;
    s.record_published(znehost::kModel.data_id + (devices[d].model_record ? 0 : 1),
                       devices[d].record.data(), devices[d].record.size());
    for (const AlarmIn& a : devices[d].alarms) {
      s.alarm_checked(a.signal, a.name, a.state);
    }
    store.publish(d, s);
    board.round_ended(d, s);
  }
  const std::vector<znehost::DeviceSnapshot> snapshots = store.snapshots();
  const auto now = std::chrono::steady_clock::now();
  return {store.exposition(), board.page(snapshots, now, 1.8e9), board.json(snapshots, now, 1.8e9)};
}

bool name_char(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

// The name at the start of `s` (metric names may hold ':'); its length, 0 for none.
std::size_t name_length(std::string_view s, bool colon) {
  std::size_t n = 0;
  while (n < s.size() && name_char(s[n], n == 0, colon)) {
    ++n;
  }
  return n;
}

bool sample_value(std::string_view v) {
  if (v == "NaN" || v == "+Inf" || v == "-Inf") {
    return true;
  }
  if (v.empty() || v.size() >= znehost::kValueTextSize) {
    return false;
  }
  const std::string text(v);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(d) &&
         text.find_first_not_of("0123456789.-+eE") == std::string::npos;
}

// The exposition's line being checked, shown when a check of it fails.
std::string_view g_line;

#define LINE_CHECK(cond)                                                                        \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "%s: in the line: %.*s\n", kTarget, static_cast<int>(g_line.size()), \
                   g_line.data());                                                              \
      HOST_FAIL(#cond);                                                                         \
    }                                                                                           \
  } while (0)

void check_exposition(const std::string& text) {
  HOST_CHECK(znehost::utf8::valid(text));
  HOST_CHECK(text.empty() || text.back() == '\n');
  std::set<std::string> typed;
  std::set<std::string> series;
  std::string family;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line(text.data() + at, end - at);
    g_line = line;
    at = end + 1;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const std::string_view rest = line.substr(7);
      const std::size_t n = name_length(rest, true);
      LINE_CHECK(n > 0 && n < rest.size() && rest[n] == ' ');
      const std::string name(rest.substr(0, n));
      const std::string_view after = rest.substr(n + 1);
      if (line[2] == 'T') {
        LINE_CHECK(after == "gauge" || after == "counter");
        LINE_CHECK(typed.insert(name).second);  // one TYPE a family
        family = name;
      } else {
        for (std::size_t i = 0; i < after.size(); ++i) {
          if (after[i] == '\\') {
            LINE_CHECK(i + 1 < after.size() && (after[i + 1] == '\\' || after[i + 1] == 'n'));
            ++i;
          }
        }
      }
      continue;
    }
    LINE_CHECK(!line.empty() && line[0] != '#');
    const std::size_t n = name_length(line, true);
    LINE_CHECK(n > 0 && std::string(line.substr(0, n)) == family);
    std::size_t i = n;
    if (i < line.size() && line[i] == '{') {
      ++i;
      std::set<std::string> labels;
      for (;;) {
        const std::size_t ln = name_length(line.substr(i), false);
        LINE_CHECK(ln > 0);
        LINE_CHECK(labels.insert(std::string(line.substr(i, ln))).second);
        i += ln;
        LINE_CHECK(line.compare(i, 2, "=\"") == 0);
        i += 2;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            LINE_CHECK(i + 1 < line.size() &&
                       (line[i + 1] == '\\' || line[i + 1] == '"' || line[i + 1] == 'n'));
            ++i;
          }
          ++i;
        }
        LINE_CHECK(i < line.size());
        ++i;
        LINE_CHECK(i < line.size());
        if (line[i] == '}') {
          ++i;
          break;
        }
        LINE_CHECK(line[i] == ',');
        ++i;
      }
    }
    LINE_CHECK(i < line.size() && line[i] == ' ');
    LINE_CHECK(series.insert(std::string(line.substr(0, i))).second);  // no series twice
    LINE_CHECK(sample_value(line.substr(i + 1)));
  }
}

std::size_t tags(const std::string& page) {
  std::size_t n = 0;
  for (const char c : page) {
    n += c == '<' ? 1 : 0;
  }
  return n;
}

// A plain word for each distinct outside text ("" stays ""), so that texts equal before are
// equal after. A signal is replaced by the text the store keeps of it (UTF-8, cut to its slot,
// up to a NUL), so that signals kept as one stay one, and a signal of the model stays itself.
class Plain {
 public:
  std::string operator()(const std::string& text) {
    if (text.empty()) {
      return text;
    }
    auto [it, added] = words_.emplace(text, "w" + std::to_string(words_.size()));
    return it->second;
  }
  std::string signal(const std::string& text) {
    char kept[sizeof(znehost::DeviceSnapshot::Alarm::signal)];
    kept[znehost::utf8::copy_valid(kept, sizeof kept - 1, text)] = '\0';
    const std::string shown = kept;
    for (const auto& a : znehost::kModel.alarms) {
      if (a.signal == shown) {
        return shown;
      }
    }
    return (*this)(shown);
  }

 private:
  std::map<std::string, std::string> words_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Reader in(data, size);
  std::vector<DeviceIn> devices = read_devices(in);
  const Out out = build(devices);

  check_exposition(out.exposition);

  HOST_CHECK(znehost::utf8::valid(out.json));
  Json::Value json;
  std::string error;
  HOST_CHECK(znehost::parse_json_text(out.json, "status.json", json, error));
  HOST_CHECK(json["devices"].size() == devices.size());

  Plain plain;
  for (DeviceIn& d : devices) {
    d.name = plain(d.name);
    d.uri = plain(d.uri);
    for (AlarmIn& a : d.alarms) {
      a.signal = plain.signal(a.signal);
      // The store keeps an alarm's name as a C text: what is after a NUL is never shown.
      const std::size_t nul = a.name.find('\0');
      a.name = nul == std::string::npos ? plain(a.name)
                                        : plain(a.name.substr(0, nul)) + std::string("\0x", 2);
    }
  }
  HOST_CHECK(tags(build(devices).page) == tags(out.page));
  return 0;
}
