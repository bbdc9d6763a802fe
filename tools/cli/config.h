// The config file of `zne-host run --config`: the run's options, under the names of the command
// line's (`interval_ms` for --interval-ms), and its devices, each with its plug-in, device URI,
// unit identifier, device id, settings, record cache, field map and its own interval and
// timeout. A "fields" at the top is the field map of every device that has none of its own.
//
// The reading is strict: a key that is not one of these, at any level, is refused with its line
// and column and, when a known key is close to it, the key meant.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "fields/field_map.h"
#include "loop/host.h"
#include "mqtt/mqtt.h"
#include "output/output.h"
#include "storage/history_writer.h"

namespace znehost {

// Request intervals below this are refused, on the command line and in a config file, unless
// the run asks for no floor (`--no-interval-floor`, for benchmarks and tests): a unit's Modbus
// stack is not built to be asked hundreds of times a second, a serial reply of this unit takes
// about 350 ms at 9600 baud anyway, and an interval of "1" or "5" is far more likely a value
// meant in seconds than a wish to poll that fast.
constexpr unsigned kMinIntervalMs = 100;
// The longest interval, timeout or wait: a day.
constexpr uint64_t kMaxMs = 24ull * 60 * 60 * 1000;

// What a config file says of the run as a whole; unset where it says nothing.
// The config keys of each summary tier's limit, and their command-line options.
inline constexpr std::array<const char*, 2> kHistoryStepKeys = {"history_keep_5m",
                                                                "history_keep_1h"};
inline constexpr std::array<const char*, 2> kHistoryStepOptions = {"--history-keep-5m",
                                                                   "--history-keep-1h"};

struct ConfigOptions {
  std::optional<std::string> plugin;  // the default plug-in of its devices
  std::optional<uint64_t> rounds;
  std::optional<unsigned> interval_ms;
  std::optional<unsigned> timeout_ms;
  std::optional<bool> no_interval_floor;
  std::optional<std::string> history;
  std::optional<HistorySync> history_sync;
  std::optional<unsigned> history_wait_ms;
  std::optional<std::chrono::seconds> history_keep;
  // When a history key (history_sync, history_wait_ms, history_keep, history_keep_5m or
  // history_keep_1h) is given without "history": the refusal,
  // with that key's line and column, for a run whose command line gives no --history either.
  std::optional<std::string> history_needed;
  // history_keep_5m, history_keep_1h: how long the summaries of each step are kept.
  std::array<std::optional<std::chrono::seconds>, 2> history_keep_steps;
  std::optional<Format> format;
  std::optional<bool> quiet;
  std::optional<bool> plugin_log;
  std::optional<std::string> metrics;  // as written: the caller parses it
  // "mqtt": a URL, or an object of the URL and its settings (file names relative to the
  // config); the defaults that depend on the machine are not filled in yet.
  std::optional<MqttSettings> mqtt;
  std::optional<std::string> web_config;  // relative to the config's directory
};

struct Config {
  ConfigOptions options;
  std::vector<DeviceSpec> devices;  // at least one, with distinct ids
  // "ports": a port's own settings, by its URI without options.
  std::map<std::string, PortSettings> ports;
};

// The keys a config file takes at its top and in a device's entry; zne-host.conf(5) names every
// one (a test checks it against these).
const std::vector<std::string>& config_top_keys();
const std::vector<std::string>& config_mqtt_keys();  // of "mqtt" as an object
const std::vector<std::string>& config_port_keys();  // of each port of "ports"
const std::vector<std::string>& config_device_keys();

// Reads a settings document that a config names by file (its path already taken relative to the
// config's directory): the document, or HostError (usage) saying why not.
using SettingsFileReader = std::function<Json::Value(const std::string& path)>;

// Reads a field map file that a config names (its path already taken relative to the config's
// directory): the map, or HostError (usage) saying why not.
using FieldMapFileReader = std::function<FieldMap(const std::string& path)>;

// The settings file at `path`, as --settings and a config read it: a JSON object, or HostError
// (usage) naming the file and what is wrong with it.
Json::Value read_settings_file(const std::string& path);

// A plug-in path for dlopen(). A name without a slash would be searched for on the library path;
// here it names a file in the current directory, like every other file argument.
std::string plugin_path(const std::string& path);

// The config file at `path`. Throws HostError (usage) with a one-line reason naming the file,
// the line and column and the key at fault ("config site.json:3:14: devices[0].addr: must be an
// integer 0 to 255"). Relative file names in it are taken relative to its directory. Device URIs
// are kept as written: the host parses them before it opens any port. An interval below
// kMinIntervalMs is refused unless the file sets no_interval_floor or `interval_floor` is false
// (the command line asked for no floor).
Config read_config(const std::string& path, bool interval_floor = true);

// What `zne-host check-config` finds in the config file at `path`: every problem, each one line
// naming the file, the line and the column as read_config() does, where read_config() stops at
// the first; beyond what it checks, that every device URI parses, that a plug-in a device names
// is a file, that each cache is a record (or not there yet) and that it and the history go in a
// folder (where that is there), and that the metrics' address is one. `config` holds what was read
// without fault.
struct ConfigCheck {
  Config config;
  std::vector<std::string> problems;
};
ConfigCheck check_config(const std::string& path);

// The same for the config document `text`, read as if from the file `path`, with settings files
// read by `read_settings` and field map files by `read_fields`.
Config read_config_text(const std::string& text, const std::string& path,
                        const SettingsFileReader& read_settings,
                        const FieldMapFileReader& read_fields = read_field_map,
                        bool interval_floor = true);

// A duration as `90d`, `12h`, `30m` or `45s`: a whole number of at least 1 and one unit, at most
// 100 years. False with `error` saying why not.
bool parse_duration(const std::string& text, std::chrono::seconds& out, std::string& error);

// The known key closest to `key` by edit distance (a swap of two neighbours counting as one),
// when one is close enough to be what was meant; empty otherwise.
std::string closest_key(const std::string& key, const std::vector<std::string>& known);

}  // namespace znehost
