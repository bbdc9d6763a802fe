#include "cli/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "base/errors.h"
#include "base/json_util.h"
#include "base/utf8.h"
#include "fields/field_map.h"
#include "json_file.h"
#include "metrics/metrics.h"
#include "ports/port.h"
#include "service/install_paths.h"
#include "storage/cache.h"

namespace znehost {

namespace {

// As for every JSON document the host reads (base/json_util.cpp).
constexpr jsonfile::Limits kLimits{16 * 1024 * 1024, 64};

const std::vector<std::string>& kTopKeys = config_top_keys();
const std::vector<std::string>& kMqttKeys = config_mqtt_keys();
const std::vector<std::string>& kPortKeys = config_port_keys();
// The longest pause between exchanges on a port: a minute.
constexpr uint64_t kMaxPauseMs = 60000;
const std::vector<std::string>& kDeviceKeys = config_device_keys();

}  // namespace

const std::vector<std::string>& config_top_keys() {
  static const std::vector<std::string> kKeys = {
      "devices", "plugin",       "rounds",          "interval_ms",     "timeout_ms",
      "history", "history_sync", "history_wait_ms", "history_keep",    "format",
      "quiet",   "plugin_log",   "metrics",         "fields",          "no_interval_floor",
      "mqtt",    "ports",        "history_keep_5m", "history_keep_1h", "web_config"};
  return kKeys;
}

const std::vector<std::string>& config_mqtt_keys() {
  static const std::vector<std::string> kKeys = {
      "url", "ca_file",          "user",   "password_file", "client_id",  "topic",
      "qos", "discovery_prefix", "retain", "per_value",     "republish_s"};
  return kKeys;
}

const std::vector<std::string>& config_port_keys() {
  static const std::vector<std::string> kKeys = {"line", "pause_ms"};
  return kKeys;
}

const std::vector<std::string>& config_device_keys() {
  static const std::vector<std::string> kKeys = {"plugin",      "device",    "addr",  "id",
                                                 "name",        "settings",  "cache", "fields",
                                                 "interval_ms", "timeout_ms"};
  return kKeys;
}

namespace {

// The directory part of `path`, with its slash; empty for a bare file name.
std::string directory_of(const std::string& path) {
  // The slash is kept so that a file name can be appended directly: "conf/run.json" gives "conf/"
  // and "/run.json" gives "/".
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `file` as named in the config file at `config`: a relative name is relative to its directory.
std::string beside(const std::string& config, const std::string& file) {
  // An empty name stays empty instead of turning into the directory. For a config at
  // "conf/run.json", "map.json" becomes "conf/map.json", while "/etc/map.json" stays as it is.
  return file.empty() || file[0] == '/' ? file : directory_of(config) + file;
}

// `text` in double quotes for a one-line message; a long text is cut.
std::string quoted(const std::string& text) {
  // The qualified name reaches the two-argument function of the enclosing namespace, which this
  // one would hide from an unqualified call.
  return znehost::quoted(text, 80);
}

// The offset of the opening quote of the key whose value starts at `value`: back over blanks,
// the colon and blanks to the key's closing quote, then to the first quote before it that no
// backslash escapes. `value` itself when the text does not read so.
std::ptrdiff_t key_offset(const std::string& text, std::ptrdiff_t value) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // In the text {"ab" : 5} the value starts at offset 8. The walk skips the blank at 7, finds the
  // colon at 6, skips the blank at 5, takes the closing quote at 4 and stops at the opening quote
  // at 1.
  std::ptrdiff_t i = value - 1;
  while (i >= 0 && is_blank(text[static_cast<std::size_t>(i)])) {
    --i;
  }
  if (i < 0 || text[static_cast<std::size_t>(i)] != ':') {
    return value;
  }
  --i;
  while (i >= 0 && is_blank(text[static_cast<std::size_t>(i)])) {
    --i;
  }
  if (i < 0 || text[static_cast<std::size_t>(i)] != '"') {
    return value;
  }
  for (--i; i >= 0; --i) {
    if (text[static_cast<std::size_t>(i)] != '"') {
      continue;
    }
    // An odd number of backslashes means that the quote is escaped and belongs to the key. With an
    // even number they escape each other in pairs, and the quote is the real opening one.
    std::ptrdiff_t backslashes = 0;
    while (i - 1 - backslashes >= 0 &&
           text[static_cast<std::size_t>(i - 1 - backslashes)] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      return i;
    }
  }
  return value;
}

// Reads one config document, with the positions of its values for the messages.
class Reader {
 public:
  // With `problems`, a check: every problem found is added to it and the reading goes on (a
  // value at fault is left out of the config), and the device URIs, the plug-ins' files, the
  // caches, the history's folder and the metrics' address are checked too. Without, the first
  // problem is thrown.
  Reader(jsonfile::Document doc, const SettingsFileReader& read_settings,
         const FieldMapFileReader& read_fields, bool interval_floor,
         std::vector<std::string>* problems = nullptr)
      : doc_(std::move(doc)),
        read_settings_(read_settings),
        read_fields_(read_fields),
        floor_(interval_floor),
        problems_(problems) {}

  Config read() {
    const Json::Value& root = doc_.root;
    if (!root.isObject()) {
      fail(root, "", "expected {\"devices\": [ ... ]} with at least one device");
    }
    check_keys(root, "", kTopKeys);
    Config config;
    ConfigOptions& o = config.options;
    if (root.isMember("no_interval_floor")) {
      attempt([&] {
        o.no_interval_floor = boolean(root["no_interval_floor"], "no_interval_floor");
        floor_ = floor_ && !*o.no_interval_floor;
      });
    }
    if (root.isMember("plugin")) {
      attempt([&] {
        o.plugin = plugin_path(beside(doc_.path, string(root["plugin"], "plugin")));
        if (problems_ != nullptr) {
          check_file(root["plugin"], "plugin", *o.plugin);
        }
      });
    }
    if (root.isMember("rounds")) {
      attempt([&] {
        o.rounds = number(root["rounds"], "rounds", 0, std::numeric_limits<uint64_t>::max());
      });
    }
    if (root.isMember("interval_ms")) {
      attempt([&] { o.interval_ms = interval(root["interval_ms"], "interval_ms"); });
    }
    if (root.isMember("timeout_ms")) {
      attempt([&] {
        o.timeout_ms = static_cast<unsigned>(number(root["timeout_ms"], "timeout_ms", 1, kMaxMs));
      });
    }
    if (root.isMember("history")) {
      attempt([&] { o.history = beside(doc_.path, string(root["history"], "history")); });
    }
    if (root.isMember("history_sync")) {
      attempt([&] {
        const std::string mode = string(root["history_sync"], "history_sync");
        if (mode != "full" && mode != "normal") {
          fail(root["history_sync"], "history_sync",
               "unknown mode " + quoted(mode) + " (full or normal)");
        }
        o.history_sync = mode == "full" ? HistorySync::full : HistorySync::normal;
      });
    }
    if (root.isMember("history_wait_ms")) {
      attempt([&] {
        o.history_wait_ms =
            static_cast<unsigned>(number(root["history_wait_ms"], "history_wait_ms", 1, kMaxMs));
      });
    }
    if (root.isMember("history_keep")) {
      attempt([&] {
        std::chrono::seconds keep{};
        std::string error;
        if (!parse_duration(string(root["history_keep"], "history_keep"), keep, error)) {
          fail(root["history_keep"], "history_keep", error);
        }
        o.history_keep = keep;
      });
    }
    for (std::size_t t = 0; t < kHistoryStepKeys.size(); ++t) {
      const char* key = kHistoryStepKeys[t];
      if (root.isMember(key)) {
        std::chrono::seconds keep{};
        std::string error;
        if (!parse_duration(string(root[key], key), keep, error)) {
          fail(root[key], key, error);
        }
        o.history_keep_steps[t] = keep;
      }
    }
    if ((o.history_sync || o.history_wait_ms || o.history_keep) && !o.history) {
      const char* key = o.history_sync      ? "history_sync"
                        : o.history_wait_ms ? "history_wait_ms"
                                            : "history_keep";
      o.history_needed = message(root[key], key, "needs \"history\": FILE");
      // A check reads the file alone, with no --history to come from a command line.
      if (problems_ != nullptr) {
        problems_->push_back(*o.history_needed);
      }
    }
    for (std::size_t t = 0; t < kHistoryStepKeys.size() && !o.history_needed; ++t) {
      if (o.history_keep_steps[t] && !o.history) {
        const char* key = kHistoryStepKeys[t];
        o.history_needed = message(root[key], key, "needs \"history\": FILE");
      }
    }
    if (root.isMember("format")) {
      attempt([&] {
        Format format = Format::text;
        const std::string name = string(root["format"], "format");
        if (!parse_format(name, format)) {
          fail(root["format"], "format",
               "unknown format " + quoted(name) + " (" + format_names() + ")");
        }
        o.format = format;
      });
    }
    if (root.isMember("quiet")) {
      attempt([&] { o.quiet = boolean(root["quiet"], "quiet"); });
    }
    if (root.isMember("plugin_log")) {
      attempt([&] { o.plugin_log = boolean(root["plugin_log"], "plugin_log"); });
    }
    if (root.isMember("metrics")) {
      attempt([&] { o.metrics = string(root["metrics"], "metrics"); });
    }
    if (problems_ != nullptr) {
      check_outputs(root, o);
    }
    if (root.isMember("mqtt")) {
      attempt([&] { o.mqtt = mqtt(root["mqtt"]); });
    }
    if (root.isMember("web_config")) {
      o.web_config = beside(doc_.path, string(root["web_config"], "web_config"));
    }
    // The map of every device that has none of its own.
    std::shared_ptr<const FieldMap> fields;
    if (root.isMember("fields")) {
      attempt([&] { fields = field_map(root["fields"], "fields"); });
    }
    const Json::Value& devices = root["devices"];
    if (!devices.isArray() || devices.empty()) {
      attempt([&] {
        fail(root.isMember("devices") ? devices : root, "devices",
             "expected {\"devices\": [ ... ]} with at least one device");
      });
      return config;
    }
    if (root.isMember("ports")) {
      attempt([&] { config.ports = ports(root["ports"]); });
    }
    std::map<uint32_t, Json::ArrayIndex> ids;  // each device id, and the entry that has it
    for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
      const std::size_t before = problem_count();
      attempt([&] {
        bool id_read = false;
        DeviceSpec spec = device(devices[i], "devices[" + std::to_string(i) + "]",
                                 o.plugin ? *o.plugin : default_plugin_path(), fields, id_read);
        // Events, history rows and the summary tell devices apart by id (in a check, also those
        // of devices with other problems, so long as the id itself was read).
        if (!id_read) {
          return;
        }
        const auto [it, added] = ids.emplace(spec.id, i);
        if (!added) {
          fail(devices[i].isMember("id") ? devices[i]["id"] : devices[i],
               "devices[" + std::to_string(i) + "]",
               "id " + std::to_string(spec.id) + " is also the id of devices[" +
                   std::to_string(it->second) + "]");
        }
        if (problem_count() == before) {
          config.devices.push_back(std::move(spec));
        }
      });
    }
    return config;
  }

 private:
  MqttSettings mqtt(const Json::Value& m) {
    MqttSettings s;
    if (m.isString()) {
      url(m, "mqtt", s);
      return s;
    }
    if (!m.isObject() || !m.isMember("url")) {
      fail(m, "mqtt", "expected \"mqtt://HOST:PORT\" or {\"url\": ..., ...}");
    }
    check_keys(m, "mqtt.", kMqttKeys);
    url(m["url"], "mqtt.url", s);
    if (m.isMember("ca_file")) {
      s.ca_file = beside(doc_.path, string(m["ca_file"], "mqtt.ca_file"));
    }
    if (m.isMember("user")) {
      s.user = string(m["user"], "mqtt.user");
    }
    if (m.isMember("password_file")) {
      s.password_file = beside(doc_.path, string(m["password_file"], "mqtt.password_file"));
    }
    if (m.isMember("client_id")) {
      s.client_id = string(m["client_id"], "mqtt.client_id");
    }
    if (m.isMember("topic")) {
      s.topic = string(m["topic"], "mqtt.topic");
    }
    if (m.isMember("discovery_prefix")) {
      s.discovery_prefix = string(m["discovery_prefix"], "mqtt.discovery_prefix");
    }
    if (m.isMember("qos")) {
      s.qos = static_cast<int>(number(m["qos"], "mqtt.qos", 0, 1));
    }
    if (m.isMember("retain")) {
      s.retain = boolean(m["retain"], "mqtt.retain");
    }
    if (m.isMember("per_value")) {
      s.per_value = boolean(m["per_value"], "mqtt.per_value");
    }
    if (m.isMember("republish_s")) {
      s.republish_s = static_cast<unsigned>(number(m["republish_s"], "mqtt.republish_s", 1, 86400));
    }
    return s;
  }
  void url(const Json::Value& v, const std::string& key, MqttSettings& s) {
    try {
      parse_mqtt_url(key, string(v, key), s);
    } catch (const HostError& e) {
      fail(v, key, std::string(e.what()).substr(key.size() + 2));
    }
  }

  DeviceSpec device(const Json::Value& d, const std::string& where,
                    const std::string& default_plugin,
                    const std::shared_ptr<const FieldMap>& default_fields, bool& id_read) {
    if (!d.isObject()) {
      fail(d, where, "must be an object");
    }
    check_keys(d, where + ".", kDeviceKeys);
    DeviceSpec spec;
    spec.plugin = default_plugin;
    if (d.isMember("plugin")) {
      attempt([&] {
        spec.plugin = plugin_path(beside(doc_.path, string(d["plugin"], where + ".plugin")));
        if (problems_ != nullptr) {
          check_file(d["plugin"], where + ".plugin", spec.plugin);
        }
      });
    }
    if (d.isMember("device")) {
      attempt([&] {
        spec.device = string(d["device"], where + ".device", false);
        if (problems_ != nullptr) {
          try {
            parse_device_uri(spec.device);
          } catch (const HostError& e) {
            fail(d["device"], where + ".device", e.what());
          }
        }
      });
    }
    if (d.isMember("addr")) {
      attempt(
          [&] { spec.addr = static_cast<unsigned>(number(d["addr"], where + ".addr", 0, 255)); });
    }
    id_read = !d.isMember("id");
    if (d.isMember("id")) {
      attempt([&] {
        spec.id = static_cast<uint32_t>(
            number(d["id"], where + ".id", 0, std::numeric_limits<uint32_t>::max()));
        id_read = true;
      });
    }
    if (d.isMember("name")) {
      attempt([&] {
        spec.name = string(d["name"], where + ".name");
        // The name goes out as a label value of the metrics and into the status page's JSON,
        // both of which must be UTF-8.
        if (!utf8::valid(spec.name)) {
          fail(d["name"], where + ".name", "is not UTF-8");
        }
      });
    }
    if (d.isMember("settings")) {
      attempt([&] {
        const Json::Value& s = d["settings"];
        if (s.isString()) {
          spec.settings = from_file(s, where + ".settings", [&] {
            return read_settings_(beside(doc_.path, string(s, where + ".settings")));
          });
        } else if (s.isObject()) {
          spec.settings = s;
        } else {
          fail(s, where + ".settings", "must be an object or a file name");
        }
      });
    }
    if (d.isMember("cache")) {
      attempt([&] {
        spec.cache = beside(doc_.path, string(d["cache"], where + ".cache"));
        if (problems_ != nullptr) {
          check_cache(d["cache"], where + ".cache", spec.cache);
        }
      });
    }
    spec.fields = d.isMember("fields") ? field_map(d["fields"], where + ".fields") : default_fields;
    if (d.isMember("interval_ms")) {
      attempt([&] { spec.interval_ms = interval(d["interval_ms"], where + ".interval_ms"); });
    }
    if (d.isMember("timeout_ms")) {
      attempt([&] {
        spec.timeout_ms =
            static_cast<unsigned>(number(d["timeout_ms"], where + ".timeout_ms", 1, kMaxMs));
      });
    }
    return spec;
  }

  // "ports": {"serial:/dev/ttyUSB0": {"line": "baud=19200&mode=8E1", "pause_ms": 5}, ...}, each
  // port by its URI without options, its line settings in the options' own words.
  std::map<std::string, PortSettings> ports(const Json::Value& v) {
    if (!v.isObject()) {
      fail(v, "ports", "must be an object of ports by their URI");
    }
    std::map<std::string, PortSettings> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string uri = it.name();
      const std::string where = "ports[" + quoted(uri) + "]";
      DeviceUri parsed;
      try {
        parsed = parse_device_uri(uri);
      } catch (const HostError& e) {
        fail(*it, where, e.what());
      }
      if (parsed.kind == DeviceUri::Kind::sim || uri.find('?') != std::string::npos) {
        fail(*it, where,
             "a port is named by its URI without options (tcp://HOST:PORT or serial:PATH); its "
             "line settings go in \"line\"");
      }
      if (!it->isObject()) {
        fail(*it, where, "must be an object");
      }
      check_keys(*it, where + ".", kPortKeys);
      PortSettings port;
      if (it->isMember("line")) {
        port.line = string((*it)["line"], where + ".line");
        if (parsed.kind != DeviceUri::Kind::serial) {
          fail((*it)["line"], where + ".line", "only a serial line has line settings");
        }
        try {
          parse_device_uri(uri + "?" + port.line);
        } catch (const HostError& e) {
          fail((*it)["line"], where + ".line", e.what());
        }
      }
      if (it->isMember("pause_ms")) {
        port.pause_ms =
            static_cast<unsigned>(number((*it)["pause_ms"], where + ".pause_ms", 0, kMaxPauseMs));
      }
      out.emplace(uri, std::move(port));
    }
    return out;
  }

  // Runs `read`, the reading of one value. In a check, the problem it throws is noted and the
  // reading goes on; otherwise it goes to the caller.
  template <typename Read>
  void attempt(Read&& read) {
    if (problems_ == nullptr) {
      read();
      return;
    }
    try {
      read();
    } catch (const HostError& e) {
      problems_->push_back(e.what());
    }
  }

  // What `read` reads from the file that the value `v` names. In a check, a problem in that file
  // is placed at `v` too, so that every problem is in the config's order.
  template <typename Read>
  auto from_file(const Json::Value& v, const std::string& key, Read&& read) -> decltype(read()) {
    if (problems_ == nullptr) {
      return read();
    }
    try {
      return read();
    } catch (const HostError& e) {
      fail(v, key, e.what());
    }
  }

  std::size_t problem_count() const { return problems_ == nullptr ? 0 : problems_->size(); }

  // What a run does with the file `path` that the value `v` names, checked before it starts:
  // the plug-in is a file it can read.
  void check_file(const Json::Value& v, const std::string& key, const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      fail(v, key, path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
      fail(v, key, path + ": not a regular file");
    }
  }

  // The folder that a file a run writes (the history, a cache) goes in is one, where it is
  // there: a folder not made yet is no fault of the config (the service's state folder is made
  // by systemd when it starts).
  void check_folder(const Json::Value& v, const std::string& key, const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat info {};
    const bool there = stat(folder.c_str(), &info) == 0;
    if ((there && !S_ISDIR(info.st_mode)) || (!there && errno == ENOTDIR)) {
      fail(v, key, folder + " (of " + path + ") is not a folder");
    }
  }

  // A cache a run restores at start: a record, or no file yet in a folder that is there.
  void check_cache(const Json::Value& v, const std::string& key, const std::string& path) {
    try {
      if (read_cache(path)) {
        return;
      }
    } catch (const HostError& e) {
      fail(v, key, e.what());
    }
    check_folder(v, key, path);
  }

  // The history's folder and the metrics' address, as a run would take them.
  void check_outputs(const Json::Value& root, const ConfigOptions& o) {
    if (o.history) {
      attempt([&] { check_folder(root["history"], "history", *o.history); });
    }
    if (o.metrics) {
      attempt([&] {
        MetricsAddress address;
        std::string error;
        if (!parse_metrics_address(*o.metrics, address, error)) {
          fail(root["metrics"], "metrics", error);
        }
      });
    }
  }

  // Refuses a key of `object` that is not in `known`, at the key, with the key meant if one is
  // close (in a check, notes every such key). `prefix` names the object ("devices[2].", or ""
  // at the top).
  void check_keys(const Json::Value& object, const std::string& prefix,
                  const std::vector<std::string>& known) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      const std::string key = it.name();
      if (std::find(known.begin(), known.end(), key) != known.end()) {
        continue;
      }
      const std::string meant = closest_key(key, known);
      attempt([&] {
        throw usage_error(
            "config " + doc_.where(key_offset(doc_.text, it->getOffsetStart())) +
            (prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1) + ": ") +
            "unknown key " + quoted(key) +
            (meant.empty() ? std::string() : " (did you mean '" + meant + "'?)"));
      });
    }
  }

  // The field map of a "fields" value: a map file's name (relative to the config) or the map
  // itself.
  std::shared_ptr<const FieldMap> field_map(const Json::Value& v, const std::string& key) {
    if (v.isString()) {
      return std::make_shared<const FieldMap>(
          from_file(v, key, [&] { return read_fields_(beside(doc_.path, string(v, key))); }));
    }
    if (!v.isObject()) {
      fail(v, key, "must be an object or a file name");
    }
    const std::string where = "config " + doc_.where(v.getOffsetStart()) + key + ": ";
    return std::make_shared<const FieldMap>(
        parse_field_map(v, [&where](const Json::Value&) { return where; }));
  }

  // "config FILE:LINE:COLUMN: KEY: WHAT", of the value `at`.
  std::string message(const Json::Value& at, const std::string& key, const std::string& what) {
    return "config " + doc_.where(at.getOffsetStart()) +
           (key.empty() ? std::string() : key + ": ") + what;
  }

  [[noreturn]] void fail(const Json::Value& at, const std::string& key, const std::string& what) {
    throw usage_error(message(at, key, what));
  }

  // isIntegral() goes by the value and not the notation, so 1e3 is accepted as 1000. A negative
  // number has to be caught before asUInt64(), which would throw the library's own error without a
  // position. Numbers above the signed 64-bit range are not isInt64() and go straight to the
  // comparison with the limits.
  uint64_t number(const Json::Value& v, const std::string& key, uint64_t min, uint64_t max) {
    if (!v.isIntegral() || (v.isInt64() && v.asInt64() < 0) || v.asUInt64() < min ||
        v.asUInt64() > max) {
      fail(v, key, "must be an integer " + std::to_string(min) + " to " + std::to_string(max));
    }
    return v.asUInt64();
  }

  // Depends on floor_ at the time of the call: the least value is kMinIntervalMs while it is set
  // and 0, requests back to back, once it is cleared.
  unsigned interval(const Json::Value& v, const std::string& key) {
    return static_cast<unsigned>(number(v, key, floor_ ? kMinIntervalMs : 0, kMaxMs));
  }

  // A string value. A file name, an address or a name holds no control character: each ends up
  // in messages that must stay one line. (A device URI is checked by its own parser.)
  std::string string(const Json::Value& v, const std::string& key, bool check_controls = true) {
    if (!v.isString()) {
      fail(v, key, "must be a string");
    }
    std::string text = v.asString();
    if (check_controls) {
      for (const char c : text) {
        // Plain char may be signed, and the bytes of a non-ASCII UTF-8 character would then be
        // negative and pass for values below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          static constexpr char kDigits[] = "0123456789abcdef";
          // Spells the character as two hex digits instead of printing it: a newline, 0x0A, takes
          // kDigits[0] and kDigits[10] and reads "0x0a".
          fail(v, key,
               std::string("holds the control character 0x") + kDigits[u >> 4] + kDigits[u & 0x0F]);
        }
      }
    }
    return text;
  }

  bool boolean(const Json::Value& v, const std::string& key) {
    if (!v.isBool()) {
      fail(v, key, "must be true or false");
    }
    return v.asBool();
  }

  jsonfile::Document doc_;
  const SettingsFileReader& read_settings_;
  const FieldMapFileReader& read_fields_;
  bool floor_;
  std::vector<std::string>* problems_;
};

}  // namespace

// The settings reader that read_config() uses; callers of read_config_text() pass one of their own
// choice.
Json::Value read_settings_file(const std::string& path) {
  Json::Value settings;
  std::string error;
  if (!read_json_file(path, settings, error)) {
    throw usage_error("settings " + error);
  }
  // Valid JSON can still be an array or a plain value, so the type is checked after parsing.
  if (!settings.isObject()) {
    throw usage_error("settings " + path + ": not a JSON object");
  }
  return settings;
}

// dlopen() looks up a name without a slash on the library search path. The "./" makes "unit.so"
// mean the file in the current directory, while a path that has a slash anywhere is left alone.
std::string plugin_path(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

Config read_config(const std::string& path, bool interval_floor) {
  jsonfile::Document doc;
  std::string error;
  if (!jsonfile::read(path, kLimits, doc, error)) {
    throw usage_error("config " + error);
  }
  // Reader holds references to std::function objects. As statics these two are built once and
  // outlive each Reader made here.
  static const SettingsFileReader reader = read_settings_file;
  static const FieldMapFileReader fields_reader = read_field_map;
  return Reader(std::move(doc), reader, fields_reader, interval_floor).read();
}

ConfigCheck check_config(const std::string& path) {
  ConfigCheck check;
  jsonfile::Document doc;
  std::string error;
  if (!jsonfile::read(path, kLimits, doc, error)) {
    check.problems.push_back("config " + error);
    return check;
  }
  static const SettingsFileReader reader = read_settings_file;
  static const FieldMapFileReader fields_reader = read_field_map;
  try {
    check.config = Reader(std::move(doc), reader, fields_reader, true, &check.problems).read();
  } catch (const HostError& e) {
    // A document that is not an object at all: nothing further to read.
    check.problems.push_back(e.what());
  }
  // In the file's order: by line, then column ("config PATH:LINE:COLUMN: ...").
  const std::string lead = "config " + path + ":";
  const auto place = [&lead](const std::string& problem) {
    unsigned line = 0;
    unsigned column = 0;
    if (problem.compare(0, lead.size(), lead) == 0) {
      std::sscanf(problem.c_str() + lead.size(), "%u:%u", &line, &column);
    }
    return std::make_pair(line, column);
  };
  std::stable_sort(check.problems.begin(), check.problems.end(),
                   [&](const std::string& a, const std::string& b) { return place(a) < place(b); });
  return check;
}

// Reads a config that is already in memory; the file at `path` is not opened here. The caller
// supplies the readers for settings and field maps, so the files that the document names need not
// come from disk.
Config read_config_text(const std::string& text, const std::string& path,
                        const SettingsFileReader& read_settings,
                        const FieldMapFileReader& read_fields, bool interval_floor) {
  // As a file of that size would be refused before it is read.
  if (text.size() > kLimits.max_bytes) {
    throw usage_error("config " + path + ": larger than " + std::to_string(kLimits.max_bytes) +
                      " bytes");
  }
  jsonfile::Document doc;
  std::string error;
  if (!jsonfile::parse(path, text, kLimits, doc, error)) {
    throw usage_error("config " + error);
  }
  return Reader(std::move(doc), read_settings, read_fields, interval_floor).read();
}

// Returns false with a message in `error`, leaving `out` as it was, when the text is malformed or
// out of range. In "90d" the first character that is no digit is at index 2; the count 90 times
// the unit 86400 gives 7776000 seconds.
bool parse_duration(const std::string& text, std::chrono::seconds& out, std::string& error) {
  // 36600 days, or 3162240000 seconds. The range message below states the same limit as text, so
  // the two have to change together.
  constexpr uint64_t kMaxSeconds = 100ull * 366 * 24 * 60 * 60;
  const std::string form = " (a whole number and a unit: 90d, 12h, 30m or 45s)";
  const std::size_t digits = text.find_first_not_of("0123456789");
  // Exactly one character has to follow the digits. At most 12 digits keep the count far inside 64
  // bits, so std::stoull() below cannot run out of range; a longer count is refused even if it is
  // only padded with zeros.
  if (text.empty() || digits == 0 || digits == std::string::npos || digits + 1 != text.size() ||
      digits > 12) {
    error = quoted(text) + " is not a duration" + form;
    return false;
  }
  uint64_t unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 24 * 60 * 60;
      break;
    case 'h':
      unit = 60 * 60;
      break;
    case 'm':
      unit = 60;
      break;
    case 's':
      unit = 1;
      break;
    default:
      error = quoted(text) + " is not a duration" + form;
      return false;
  }
  const uint64_t count = std::stoull(text.substr(0, digits));
  // Dividing the limit instead of multiplying the count keeps the test free of overflow. For d the
  // count may go up to 3162240000 / 86400 = 36600.
  if (count == 0 || count > kMaxSeconds / unit) {
    error = quoted(text) + " is out of range (1s to 36600d)";
    return false;
  }
  out = std::chrono::seconds(count * unit);
  return true;
}

// Measures the key against each known one and returns the nearest, or an empty string if none is
// near enough or two are equally near. check_keys() leaves out its "did you mean" when the result
// is empty.
std::string closest_key(const std::string& key, const std::vector<std::string>& known) {
  constexpr std::size_t kLongest = 64;  // no known key is near a longer one
  // The table below grows with the product of both lengths, so this also bounds the work for a
  // very long key.
  if (key.size() > kLongest) {
    return "";
  }
  // Optimal string alignment distance: insertions, deletions, substitutions, and a swap of two
  // neighbours ("metrcis") each count one.
  auto distance = [](const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Column 0
    // is therefore i deletions and row 0 is j insertions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
      d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
      d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // A swap continues from the state before both characters. For "metrcis" and "metrics" at i
        // = j = 6, "ci" faces "ic", so d[6][6] = d[4][4] + 1 = 1, where two substitutions would
        // cost 2.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  bool tie = false;
  for (const std::string& candidate : known) {
    const std::size_t dist = distance(key, candidate);
    // A strictly closer key clears an earlier tie, so only a tie at the smallest distance counts
    // in the end.
    if (dist < best_distance) {
      best = candidate;
      best_distance = dist;
      tie = false;
    } else if (dist == best_distance) {
      tie = true;
    }
  }
  // One edit in a short key, two in a longer one; a key as close to two known ones says nothing.
  const std::size_t allowed = key.size() <= 4 ? 1 : 2;
  // "plgn" is two edits from "plugin" but has only four characters, so nothing is proposed;
  // "metrcis" has seven and may differ by two. An empty `known` leaves best_distance at its
  // maximum and gives an empty result as well.
  return best_distance <= allowed && !tie ? best : std::string();
}

}  // namespace znehost
