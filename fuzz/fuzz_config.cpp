// Fuzz target: the config document of `zne-host run --config`, read as the command reads it
// (read_config_text(), then each device URI as the host parses it before it opens any port).
//
// Whatever the text: nothing but HostError is thrown, always a usage error on one line that names
// the config file, and for a key it does not know the key's line and column and, if any, a known
// key as the one meant. An accepted config has only known keys, at least one device, distinct
// ids, unit identifiers 0 to 255, intervals of at least 100 ms unless the document lifts the
// floor, and exactly the document's values (read again by a strict JSON reader of the target's
// own) with the defaults where the document has none: the plug-in, the device URI, the ids, the
// settings (an object, or what the settings reader returned for the file named), the cache with
// relative names taken relative to the config's directory, each device's interval and timeout;
// the run's options likewise; the "metrics" address is passed on as written. Every device URI
// either parses or is refused with a usage error.
//
// Input: the config text. Settings files are not read from disk: a name ending in ".json" reads
// as a small object naming the file, any other is refused as a file that cannot be opened. Nor
// are field map files: each is refused as a file that cannot be opened; a map given in the
// config itself is read as the command reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "base/errors.h"
#include "cli/config.h"
#include "host_fuzz.h"
#include "ports/port.h"

namespace {

constexpr const char* kTarget = "fuzz_config";
// Where the config is read from, as far as its relative names go.
constexpr const char* kPath = "/fuzz/site/config.json";
constexpr const char* kDir = "/fuzz/site/";
constexpr const char* kRefused = "settings: cannot open: No such file or directory";
constexpr const char* kFieldsRefused = "fields: cannot open: No such file or directory";

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Json::Value read_settings(const std::string& path) {
  if (!ends_with(path, ".json")) {
    throw znehost::usage_error(kRefused);
  }
  Json::Value settings(Json::objectValue);
  settings["file"] = path;
  return settings;
}

znehost::FieldMap read_fields(const std::string&) {
  throw znehost::usage_error(kFieldsRefused);
}

std::string beside(const std::string& file) {
  return file.empty() || file[0] == '/' ? file : kDir + file;
}

// The document as the target's own strict reader sees it; false when it does not parse.
bool parse(const std::string& text, Json::Value& doc) {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &doc, &errors);
  } catch (const std::exception&) {
    return false;  // nested deeper than the reader allows
  }
}

void check_uri(const std::string& device) {
  try {
    znehost::parse_device_uri(device);
  } catch (const znehost::HostError& e) {
    HOST_CHECK(e.exit_code() == znehost::kExitUsage);
    HOST_CHECK(!host_fuzz::has_control(e.what()));
  } catch (const std::exception&) {
    HOST_FAIL("parse_device_uri threw something other than HostError");
  }
}

// An accepted config against the document it came from.
// The reader's own lists: a key added there is known here, and what is checked is that the
// reader keeps to them.
const std::vector<std::string>& kTop = znehost::config_top_keys();
const std::vector<std::string>& kDevice = znehost::config_device_keys();

bool known(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A refused key: at "PATH:LINE:COLUMN: ", and a key meant only when it is a known one.
void check_refusal(const std::string& message) {
  if (message.find("unknown key ") == std::string::npos) {
    return;
  }
  static const std::regex kAt(std::string("^config ") + kPath + ":[0-9]+:[0-9]+: ");
  HOST_CHECK(std::regex_search(message, kAt));
  // The key is quoted with its own quotes escaped: what follows its closing quote is ours.
  const auto meant = message.find(" (did you mean '", message.rfind('"'));
  if (meant != std::string::npos) {
    const std::size_t from = meant + 16;
    const std::string key = message.substr(from, message.rfind("'?)") - from);
    HOST_CHECK(known(kTop, key) || known(kDevice, key) || known(znehost::config_mqtt_keys(), key) ||
               known(znehost::config_port_keys(), key));
  }
}

void check_options(const znehost::ConfigOptions& o, const Json::Value& doc) {
  for (const std::string& key : doc.getMemberNames()) {
    HOST_CHECK(known(kTop, key));
  }
  HOST_CHECK(o.rounds.has_value() == doc.isMember("rounds"));
  HOST_CHECK(!o.rounds || *o.rounds == doc["rounds"].asUInt64());
  HOST_CHECK(o.interval_ms.has_value() == doc.isMember("interval_ms"));
  HOST_CHECK(!o.interval_ms || *o.interval_ms == doc["interval_ms"].asUInt());
  HOST_CHECK(o.timeout_ms.has_value() == doc.isMember("timeout_ms"));
  HOST_CHECK(!o.timeout_ms || (*o.timeout_ms >= 1 && *o.timeout_ms == doc["timeout_ms"].asUInt()));
  HOST_CHECK(o.history.has_value() == doc.isMember("history"));
  HOST_CHECK(!o.history || *o.history == beside(doc["history"].asString()));
  // The options of the history only with a history.
  HOST_CHECK(o.history || !(o.history_sync || o.history_wait_ms || o.history_keep));
  HOST_CHECK(!o.history_keep || o.history_keep->count() >= 1);
  HOST_CHECK(o.quiet.has_value() == doc.isMember("quiet"));
  HOST_CHECK(!o.quiet || *o.quiet == doc["quiet"].asBool());
  HOST_CHECK(o.plugin_log.has_value() == doc.isMember("plugin_log"));
  HOST_CHECK(!o.plugin_log || *o.plugin_log == doc["plugin_log"].asBool());
  HOST_CHECK(o.format.has_value() == doc.isMember("format"));
}

void check_accepted(const std::vector<znehost::DeviceSpec>& specs, const Json::Value& doc) {
  HOST_CHECK(doc.isObject());
  const bool floor = !doc.isMember("no_interval_floor") || !doc["no_interval_floor"].asBool();
  const Json::Value& devices = doc["devices"];
  HOST_CHECK(devices.isArray());
  HOST_CHECK(!specs.empty());
  HOST_CHECK(specs.size() == devices.size());
  std::set<uint32_t> ids;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const Json::Value& d = devices[i];
    const znehost::DeviceSpec& spec = specs[i];
    HOST_CHECK(d.isObject());
    for (const std::string& key : d.getMemberNames()) {
      HOST_CHECK(known(kDevice, key));
    }
    HOST_CHECK(ids.insert(spec.id).second);
    HOST_CHECK(spec.interval_ms.has_value() == d.isMember("interval_ms"));
    HOST_CHECK(!spec.interval_ms || *spec.interval_ms == d["interval_ms"].asUInt());
    HOST_CHECK(!spec.interval_ms || !floor || *spec.interval_ms >= znehost::kMinIntervalMs);
    HOST_CHECK(spec.timeout_ms.has_value() == d.isMember("timeout_ms"));
    HOST_CHECK(spec.name == (d.isMember("name") ? d["name"].asString() : ""));
    // A device's own map, else the one at the top, else none.
    HOST_CHECK((spec.fields != nullptr) == (d.isMember("fields") || doc.isMember("fields")));
    HOST_CHECK(spec.addr <= 255);
    HOST_CHECK(spec.id == (d.isMember("id") ? d["id"].asUInt() : 1u));
    HOST_CHECK(spec.addr == (d.isMember("addr") ? d["addr"].asUInt() : 1u));
    HOST_CHECK(spec.device == (d.isMember("device") ? d["device"].asString() : "sim"));
    if (d.isMember("plugin") || doc.isMember("plugin")) {
      const std::string plugin =
          beside(d.isMember("plugin") ? d["plugin"].asString() : doc["plugin"].asString());
      HOST_CHECK(spec.plugin == (plugin.find('/') == std::string::npos ? "./" + plugin : plugin));
    } else {
      HOST_CHECK(!spec.plugin.empty());
    }
    HOST_CHECK(spec.cache == (d.isMember("cache") ? beside(d["cache"].asString()) : ""));
    if (!d.isMember("settings")) {
      HOST_CHECK(spec.settings.isNull());
    } else if (d["settings"].isString()) {
      HOST_CHECK(spec.settings == read_settings(beside(d["settings"].asString())));
    } else {
      HOST_CHECK(d["settings"].isObject());
      HOST_CHECK(spec.settings == d["settings"]);
    }
    check_uri(spec.device);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const znehost::SettingsFileReader reader = read_settings;
  static const znehost::FieldMapFileReader fields_reader = read_fields;
  const std::string text(reinterpret_cast<const char*>(data), size);
  znehost::Config config;
  try {
    config = znehost::read_config_text(text, kPath, reader, fields_reader);
  } catch (const znehost::HostError& e) {
    const std::string message = e.what();
    HOST_CHECK(e.exit_code() == znehost::kExitUsage);
    HOST_CHECK(message.rfind(std::string("config ") + kPath, 0) == 0 || message == kRefused ||
               message == kFieldsRefused);
    // One line, as the command prints it, whatever the document holds.
    HOST_CHECK(!host_fuzz::has_control(message));
    check_refusal(message);
    return 0;
  } catch (const std::exception&) {
    HOST_FAIL("read_config_text threw something other than HostError");
  }
  // What the command accepted, its own reader accepts too, with the same values.
  Json::Value doc;
  HOST_CHECK(parse(text, doc));
  check_accepted(config.devices, doc);
  check_options(config.options, doc);
  // The metrics address is passed on as written, for the command to parse.
  const std::optional<std::string>& metrics = config.options.metrics;
  HOST_CHECK(metrics.has_value() == doc.isMember("metrics"));
  HOST_CHECK(!metrics || *metrics == doc["metrics"].asString());
  return 0;
}
