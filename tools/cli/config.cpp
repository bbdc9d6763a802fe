#include "cli/config.h"

#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/json_util.h"
#include "fields/field_map.h"
#include "service/install_paths.h"

namespace znehost {

namespace {

// The directory part of `path`, with its slash; empty for a bare file name.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// `file` as named in the config file at `config`: a relative name is relative to its directory.
std::string beside(const std::string& config, const std::string& file) {
  return file.empty() || file[0] == '/' ? file : directory_of(config) + file;
}

// `text` in double quotes for a one-line message: quotes and backslashes escaped, and control
// characters (a key may hold any) as \u00XX, as JSON writes them.
std::string quoted(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out += kDigits[u >> 4];
      out += kDigits[u & 0x0F];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

uint64_t config_number(const Json::Value& v, const std::string& where, uint64_t max) {
  if (!v.isIntegral() || (v.isInt64() && v.asInt64() < 0) || v.asUInt64() > max) {
    throw usage_error(where + ": must be an integer 0 to " + std::to_string(max));
  }
  return v.asUInt64();
}

std::string config_string(const Json::Value& v, const std::string& where) {
  if (!v.isString()) {
    throw usage_error(where + ": must be a string");
  }
  return v.asString();
}

// The field map of a config's "fields" `v` at `where`: a map file's name (relative to the config)
// or the map itself.
std::shared_ptr<const FieldMap> config_fields(const Json::Value& v, const std::string& path,
                                              const std::string& where,
                                              const FieldMapFileReader& read_fields) {
  if (v.isString()) {
    return std::make_shared<const FieldMap>(read_fields(beside(path, v.asString())));
  }
  if (!v.isObject()) {
    throw usage_error(where + ": must be an object or a file name");
  }
  return std::make_shared<const FieldMap>(
      parse_field_map(v, [&where](const Json::Value&) { return where + ": "; }));
}

// The devices of the parsed config document `doc` of the file `path`, and its "metrics" address
// if it has one.
std::vector<DeviceSpec> config_devices(const Json::Value& doc, const std::string& path,
                                       const SettingsFileReader& read_settings,
                                       std::optional<std::string>& metrics,
                                       const FieldMapFileReader& read_fields) {
  const std::string name = "config " + path;
  if (!doc.isObject() || !doc["devices"].isArray() || doc["devices"].empty()) {
    throw usage_error(name + ": expected {\"devices\": [ ... ]} with at least one device");
  }
  if (doc.isMember("metrics")) {
    metrics = config_string(doc["metrics"], name + ": metrics");
  }
  // The map of every device that has none of its own.
  std::shared_ptr<const FieldMap> fields;
  if (doc.isMember("fields")) {
    fields = config_fields(doc["fields"], path, name + ": fields", read_fields);
  }
  static const std::set<std::string> kKeys = {"plugin",   "device", "addr",  "id",
                                              "settings", "cache",  "fields"};
  std::vector<DeviceSpec> specs;
  std::map<uint32_t, Json::ArrayIndex> ids;  // each device id, and the entry that has it
  const Json::Value& devices = doc["devices"];
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const std::string where = name + ": devices[" + std::to_string(i) + "]";
    const Json::Value& d = devices[i];
    if (!d.isObject()) {
      throw usage_error(where + ": must be an object");
    }
    for (const std::string& key : d.getMemberNames()) {
      if (kKeys.count(key) == 0) {
        throw usage_error(where + ": unknown key " + quoted(key));
      }
    }
    DeviceSpec spec;
    spec.plugin = d.isMember("plugin")
                      ? plugin_path(beside(path, config_string(d["plugin"], where + ".plugin")))
                      : default_plugin_path();
    if (d.isMember("device")) {
      spec.device = config_string(d["device"], where + ".device");
    }
    if (d.isMember("addr")) {
      spec.addr = static_cast<unsigned>(config_number(d["addr"], where + ".addr", 255));
    }
    if (d.isMember("id")) {
      spec.id = static_cast<uint32_t>(
          config_number(d["id"], where + ".id", std::numeric_limits<uint32_t>::max()));
    }
    if (d.isMember("settings")) {
      const Json::Value& s = d["settings"];
      if (s.isString()) {
        spec.settings = read_settings(beside(path, s.asString()));
      } else if (s.isObject()) {
        spec.settings = s;
      } else {
        throw usage_error(where + ".settings: must be an object or a file name");
      }
    }
    if (d.isMember("cache")) {
      spec.cache = beside(path, config_string(d["cache"], where + ".cache"));
    }
    spec.fields = d.isMember("fields")
                      ? config_fields(d["fields"], path, where + ".fields", read_fields)
                      : fields;
    // Events, history rows and the summary tell devices apart by id.
    const auto [it, added] = ids.emplace(spec.id, i);
    if (!added) {
      throw usage_error(where + ": id " + std::to_string(spec.id) + " is also the id of devices[" +
                        std::to_string(it->second) + "]");
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace

Json::Value read_settings_file(const std::string& path) {
  Json::Value settings;
  std::string error;
  if (!read_json_file(path, settings, error)) {
    throw usage_error("settings " + error);
  }
  if (!settings.isObject()) {
    throw usage_error("settings " + path + ": not a JSON object");
  }
  return settings;
}

std::string plugin_path(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

std::vector<DeviceSpec> read_config(const std::string& path, std::optional<std::string>& metrics) {
  Json::Value doc;
  std::string error;
  if (!read_json_file(path, doc, error)) {
    throw usage_error("config " + error);
  }
  return config_devices(doc, path, read_settings_file, metrics, read_field_map);
}

std::vector<DeviceSpec> read_config_text(const std::string& text, const std::string& path,
                                         const SettingsFileReader& read_settings,
                                         std::optional<std::string>& metrics,
                                         const FieldMapFileReader& read_fields) {
  Json::Value doc;
  std::string error;
  if (!parse_json_text(text, path, doc, error)) {
    throw usage_error("config " + error);
  }
  return config_devices(doc, path, read_settings, metrics, read_fields);
}

}  // namespace znehost
