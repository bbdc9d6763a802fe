/*
 * Turns the arguments of `run` into one checked RunCommand. The devices come either from a config
 * file or from a single spec built out of the command line. The other settings are then merged one
 * at a time, a command-line value going over the file's and the file's over the default already in
 * RunOptions. Checks that tie one setting to another come after both sources are merged, so an
 * option is judged by the combined result. A fault is thrown as a usage error, so no half-built
 * command is returned.
 */
#include "cli/run_command.h"

#include <memory>

#include "cli/arguments.h"
#include "cli/options.h"
#include "fields/field_map.h"
#include "metrics/web_config.h"
#include "service/install_paths.h"

namespace znehost {

using cli::Arguments;
using cli::format_option;
using cli::no_positional;
using cli::parse_number;

RunCommand parse_run_command(const std::vector<std::string>& argv, const CliFiles& files) {
  const cli::CommandOptions& known = cli::command_options().at("run");
  const Arguments args(argv, 1, known.with_value, known.flags);
  no_positional(args, "run");
  RunCommand command;
  RunOptions& options = command.options;
  ConfigOptions file;  // what the config file says, if there is one
  bool floor = !args.has("--no-interval-floor");
  if (auto config = args.get("--config")) {
    // These options describe one device, while the file brings its own list of devices, so it
    // would be unclear which one they apply to. The --fields step further down relies on this
    // check: past it, --fields can only meet the single device built without a config.
    for (const char* single :
         {"--plugin", "--device", "--addr", "--id", "--settings", "--cache", "--fields"}) {
      if (args.has(single)) {
        throw usage_error(std::string(single) +
                          " cannot be combined with --config (set it in the config file)");
      }
    }
    Config read =
        files.read_config ? files.read_config(*config, floor) : read_config(*config, floor);
    options.devices = std::move(read.devices);
    options.ports = std::move(read.ports);
    options.config = *config;
    file = std::move(read.options);
    // Either source can lift the floor and neither can put it back. With no_interval_floor true in
    // the file, `floor` turns false here and the --interval-ms check below accepts even 0.
    floor = floor && !file.no_interval_floor.value_or(false);
  } else {
    DeviceSpec spec;
    spec.plugin = args.has("--plugin") ? plugin_path(*args.get("--plugin")) : default_plugin_path();
    spec.device = args.get("--device").value_or("sim");
    if (auto v = args.get("--addr")) {
      spec.addr = static_cast<unsigned>(parse_number("--addr", *v, 0, 255));
    }
    if (auto v = args.get("--id")) {
      spec.id =
          static_cast<uint32_t>(parse_number("--id", *v, 0, std::numeric_limits<uint32_t>::max()));
    }
    if (auto v = args.get("--settings")) {
      spec.settings = files.read_settings ? files.read_settings(*v) : read_settings_file(*v);
    }
    spec.cache = args.get("--cache").value_or("");
    options.devices.push_back(std::move(spec));
  }

  // Each option from the command line, else from the file, else its default. An interval or
  // timeout given on the command line is every device's, whatever the file says.
  // MQTT: the file's settings, each option over its own; the options need a URL from one of them.
  command.mqtt = file.mqtt;
  if (auto v = args.get("--mqtt")) {
    // The URL is parsed into a copy that starts from the file's settings, so user, topic and the
    // rest are not lost when only the URL is given on the command line.
    MqttSettings s = command.mqtt.value_or(MqttSettings{});
    parse_mqtt_url("--mqtt", *v, s);
    command.mqtt = s;
  }
  for (const char* option : {"--mqtt-ca", "--mqtt-user", "--mqtt-password-file", "--mqtt-client-id",
                             "--mqtt-topic", "--mqtt-qos", "--mqtt-discovery-prefix",
                             "--mqtt-republish-s", "--mqtt-per-value", "--mqtt-no-retain"}) {
    // Runs after --mqtt is merged, so settings from either source will do. `--mqtt-qos 1` with
    // neither is refused here; without this check it would be dropped silently, because the block
    // below is skipped when there are no settings.
    if (args.has(option) && !command.mqtt) {
      throw usage_error(std::string(option) + " needs --mqtt URL (or \"mqtt\" in the config)");
    }
  }
  if (command.mqtt) {
    MqttSettings& s = *command.mqtt;
    s.ca_file = args.get("--mqtt-ca").value_or(s.ca_file);
    s.user = args.get("--mqtt-user").value_or(s.user);
    s.password_file = args.get("--mqtt-password-file").value_or(s.password_file);
    s.client_id = args.get("--mqtt-client-id").value_or(s.client_id);
    s.topic = args.get("--mqtt-topic").value_or(s.topic);
    s.discovery_prefix = args.get("--mqtt-discovery-prefix").value_or(s.discovery_prefix);
    if (auto v = args.get("--mqtt-qos")) {
      s.qos = static_cast<int>(parse_number("--mqtt-qos", *v, 0, 1));
    }
    if (auto v = args.get("--mqtt-republish-s")) {
      s.republish_s = static_cast<unsigned>(parse_number("--mqtt-republish-s", *v, 1, 86400));
    }
    // The two flags each work one way: --mqtt-per-value can only switch per_value on, and
    // --mqtt-no-retain can only switch retain off. Without the flag the file's choice stands.
    s.per_value = s.per_value || args.has("--mqtt-per-value");
    s.retain = s.retain && !args.has("--mqtt-no-retain");
    // Comes last so that it works on the merged settings, not on values an option would still
    // replace.
    finish_mqtt_settings(s);
  }
  command.format = file.format.value_or(Format::text);
  if (args.has("--format")) {
    command.format = format_option(args);
  }
  options.format = command.format;
  // On the right, options.rounds still holds the default of RunOptions, so that default is written
  // in one place only. The interval, timeout and history settings below follow the same pattern.
  options.rounds = file.rounds.value_or(options.rounds);
  if (auto v = args.get("--rounds")) {
    options.rounds = parse_number("--rounds", *v, 0, std::numeric_limits<uint64_t>::max());
  }
  options.interval_ms = file.interval_ms.value_or(options.interval_ms);
  if (auto v = args.get("--interval-ms")) {
    const uint64_t min = floor ? kMinIntervalMs : 0;
    // Parsed from 0, not from `min`, so that a value under the floor reaches the test below, whose
    // message names the flag that lifts it. With `floor` false, `min` is 0 and that test rejects
    // nothing.
    const uint64_t value = parse_number("--interval-ms", *v, 0, kMaxMs);
    if (value < min) {
      throw usage_error("--interval-ms: " + *v + " is out of range (" + std::to_string(min) +
                        " to " + std::to_string(kMaxMs) +
                        "; --no-interval-floor allows less, for tests and benchmarks)");
    }
    options.interval_ms = static_cast<unsigned>(value);
    // A device from the config may carry an interval of its own. Clearing it leaves
    // options.interval_ms as the only one given.
    for (DeviceSpec& spec : options.devices) {
      spec.interval_ms.reset();
    }
  }
  options.timeout_ms = file.timeout_ms.value_or(options.timeout_ms);
  if (auto v = args.get("--timeout-ms")) {
    options.timeout_ms = static_cast<unsigned>(parse_number("--timeout-ms", *v, 1, kMaxMs));
    for (DeviceSpec& spec : options.devices) {
      spec.timeout_ms.reset();
    }
  }
  // An empty path stands for no history; the check after the keep options tests for it.
  options.history = args.get("--history").value_or(file.history.value_or(""));
  options.history_sync = file.history_sync.value_or(options.history_sync);
  if (auto v = args.get("--history-sync")) {
    if (*v == "full") {
      options.history_sync = HistorySync::full;
    } else if (*v == "normal") {
      options.history_sync = HistorySync::normal;
    } else {
      throw usage_error("--history-sync: unknown mode '" + *v + "' (full or normal)");
    }
  }
  options.history_store_within_ms = file.history_wait_ms.value_or(options.history_store_within_ms);
  if (auto v = args.get("--history-wait-ms")) {
    options.history_store_within_ms =
        static_cast<unsigned>(parse_number("--history-wait-ms", *v, 1, kMaxMs));
  }
  options.history_keep = file.history_keep.value_or(options.history_keep);
  if (auto v = args.get("--history-keep")) {
    std::string error;
    if (!parse_duration(*v, options.history_keep, error)) {
      throw usage_error("--history-keep: " + error);
    }
  }
  // The option names and both history_keep_steps arrays are parallel: index t must mean the same
  // step in all three.
  for (std::size_t t = 0; t < kHistoryStepOptions.size(); ++t) {
    options.history_keep_steps[t] =
        file.history_keep_steps[t].value_or(options.history_keep_steps[t]);
    if (auto v = args.get(kHistoryStepOptions[t])) {
      std::string error;
      if (!parse_duration(*v, options.history_keep_steps[t], error)) {
        throw usage_error(std::string(kHistoryStepOptions[t]) + ": " + error);
      }
    }
  }
  // With a path from either source this whole block is skipped. file.history_needed is an error
  // held back until here, because only now is it known whether --history supplies the path.
  if (options.history.empty()) {
    // The file's history keys hold with the command line's --history, as any option of the
    // command line goes over the file's.
    if (file.history_needed) {
      throw usage_error(*file.history_needed);
    }
    for (const char* needs : {"--history-sync", "--history-wait-ms", "--history-keep",
                              "--history-keep-5m", "--history-keep-1h"}) {
      if (args.has(needs)) {
        throw usage_error(std::string(needs) + " needs --history FILE");
      }
    }
  }
  // Both settings can only be switched on from the command line; a true in the file cannot be
  // undone there.
  options.quiet = args.has("--quiet") || file.quiet.value_or(false);
  options.plugin_log = args.has("--plugin-log") || file.plugin_log.value_or(false);
  if (auto v = args.get("--fields")) {
    // Without --config: the one device's map.
    const auto map = std::make_shared<const FieldMap>(files.read_fields ? files.read_fields(*v)
                                                                        : read_field_map(*v));
    for (DeviceSpec& spec : options.devices) {
      spec.fields = map;
    }
  }
  if (auto v = args.get("--metrics")) {
    options.metrics.emplace();
    std::string error;
    if (!parse_metrics_address(*v, *options.metrics, error, true)) {
      throw usage_error("--metrics: " + error);
    }
  } else if (file.metrics) {
    options.metrics.emplace();
    std::string error;
    if (!parse_metrics_address(*file.metrics, *options.metrics, error, true)) {
      // file.metrics is set only when a config was read, so --config is present and its value can
      // be dereferenced.
      throw usage_error("config " + *args.get("--config") + ": metrics: " + error);
    }
  }
  if (auto v = args.get("--web-config")) {
    options.web_config = *v;
  } else if (file.web_config) {
    options.web_config = file.web_config;
  }
  if (options.web_config) {
    // Tested against the merged metrics, so --web-config may go with an address from the file, and
    // the file's web config with --metrics.
    if (!options.metrics) {
      throw usage_error("--web-config: needs --metrics (or the config's metrics)");
    }
    // Read and checked now: a bad one is a usage error before anything starts.
    read_web_config(*options.web_config);
  }
  return command;
}

}  // namespace znehost
