// The config file of `zne-host run --config`: the devices of one run, each with its plug-in,
// device URI, unit identifier, device id, settings and record cache.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "fields/field_map.h"
#include "loop/host.h"

namespace znehost {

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

// The devices of the config file at `path`, at least one, with distinct ids, and in `metrics`
// its "metrics" address if it has one (as written: the caller parses it). Throws HostError
// (usage) with a one-line reason naming the file (and the entry) at fault. Device URIs are kept
// as written: the host parses them before it opens any port.
std::vector<DeviceSpec> read_config(const std::string& path, std::optional<std::string>& metrics);

// The same for the config document `text`, read as if from the file `path` (relative file names
// in it are relative to its directory, errors name it), with settings files read by
// `read_settings` and field map files by `read_fields`.
std::vector<DeviceSpec> read_config_text(const std::string& text, const std::string& path,
                                         const SettingsFileReader& read_settings,
                                         std::optional<std::string>& metrics,
                                         const FieldMapFileReader& read_fields = read_field_map);

}  // namespace znehost
