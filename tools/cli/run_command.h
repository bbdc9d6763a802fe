// The options of `zne-host run`, from its arguments and the config file they name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "cli/config.h"
#include "loop/host.h"
#include "output/output.h"

namespace znehost {

// A `run` command as its arguments and its config file give it.
struct RunCommand {
  RunOptions options;
  Format format = Format::text;
  // Where to publish the records, with Home Assistant discovery (--mqtt, "mqtt"); the
  // machine's defaults filled in.
  std::optional<MqttSettings> mqtt;
};

// How parse_run_command() reads the files its arguments name; the real files where unset.
struct CliFiles {
  std::function<Config(const std::string& path, bool interval_floor)> read_config;
  std::function<Json::Value(const std::string& path)> read_settings;
  std::function<FieldMap(const std::string& path)> read_fields;
};

// The options of `run` from its arguments (`args[0]` is "run") and the config file they name:
// each from the command line, else from the file, else its default. Throws HostError (usage)
// with a one-line reason for anything wrong in either.
RunCommand parse_run_command(const std::vector<std::string>& args, const CliFiles& files = {});

}  // namespace znehost
