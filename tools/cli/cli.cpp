#include "cli/cli.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "base/errors.h"
#include "base/record.h"
#include "cli/config.h"
#include "fields/field_map.h"
#include "loop/host.h"
#include "output/output.h"
#include "service/install_paths.h"
#include "storage/history.h"

namespace znehost {

namespace {

constexpr uint64_t kMaxMs = 24ull * 60 * 60 * 1000;

// The command's arguments as option/value pairs and positional words.
class Arguments {
 public:
  Arguments(const std::vector<std::string>& args, std::size_t first,
            const std::set<std::string>& with_value, const std::set<std::string>& flags) {
    for (std::size_t i = first; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
        positional_.push_back(arg);
        continue;
      }
      std::string name = arg;
      std::optional<std::string> value;
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
      }
      if (flags.count(name) != 0) {
        if (value) {
          throw usage_error(name + " takes no value");
        }
        values_[name] = "";
        continue;
      }
      if (with_value.count(name) == 0) {
        throw usage_error("unknown option " + name + " (see zne-host --help)");
      }
      if (!value) {
        if (i + 1 >= args.size()) {
          throw usage_error(name + " needs a value");
        }
        value = args[++i];
      }
      if (values_.count(name) != 0) {
        throw usage_error(name + " given more than once");
      }
      values_[name] = *value;
    }
  }

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::optional<std::string> get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

uint64_t parse_number(const std::string& option, const std::string& text, uint64_t min,
                      uint64_t max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw usage_error(option + ": '" + text + "' is not a number (" + range + ")");
  }
  uint64_t value = 0;
  for (char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      throw usage_error(option + ": " + text + " is out of range (" + range + ")");
    }
    value = value * 10 + digit;
  }
  if (value < min || value > max) {
    throw usage_error(option + ": " + text + " is out of range (" + range + ")");
  }
  return value;
}

Format format_option(const Arguments& args) {
  Format format = Format::text;
  if (auto text = args.get("--format")) {
    if (!parse_format(*text, format)) {
      throw usage_error("--format: unknown format '" + *text + "' (" + format_names() + ")");
    }
  }
  return format;
}

// The field map of --fields FILE; null without the option.
std::shared_ptr<const FieldMap> fields_option(const Arguments& args) {
  const auto file = args.get("--fields");
  return file ? std::make_shared<const FieldMap>(read_field_map(*file)) : nullptr;
}

void no_positional(const Arguments& args, const char* command) {
  if (!args.positional().empty()) {
    throw usage_error(std::string(command) + ": unexpected argument '" + args.positional()[0] +
                      "'");
  }
}

int command_run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                const CliEnvironment& env) {
  const Arguments args(argv, 1,
                       {"--plugin", "--device", "--addr", "--id", "--settings", "--config",
                        "--rounds", "--interval-ms", "--timeout-ms", "--history", "--history-sync",
                        "--history-wait-ms", "--cache", "--format", "--metrics", "--fields"},
                       {});
  no_positional(args, "run");
  RunOptions options;
  const Format format = format_option(args);
  if (auto v = args.get("--rounds")) {
    options.rounds = parse_number("--rounds", *v, 0, std::numeric_limits<uint64_t>::max());
  }
  if (auto v = args.get("--interval-ms")) {
    options.interval_ms = static_cast<unsigned>(parse_number("--interval-ms", *v, 0, kMaxMs));
  }
  if (auto v = args.get("--timeout-ms")) {
    options.timeout_ms = static_cast<unsigned>(parse_number("--timeout-ms", *v, 1, kMaxMs));
  }
  if (auto v = args.get("--history")) {
    options.history = *v;
  }
  if (auto v = args.get("--history-sync")) {
    if (*v == "full") {
      options.history_sync = HistorySync::full;
    } else if (*v == "normal") {
      options.history_sync = HistorySync::normal;
    } else {
      throw usage_error("--history-sync: unknown mode '" + *v + "' (full or normal)");
    }
    if (options.history.empty()) {
      throw usage_error("--history-sync needs --history FILE");
    }
  }
  if (auto v = args.get("--history-wait-ms")) {
    options.history_store_within_ms =
        static_cast<unsigned>(parse_number("--history-wait-ms", *v, 1, kMaxMs));
    if (options.history.empty()) {
      throw usage_error("--history-wait-ms needs --history FILE");
    }
  }

  if (auto config = args.get("--config")) {
    for (const char* single :
         {"--plugin", "--device", "--addr", "--id", "--settings", "--cache", "--fields"}) {
      if (args.has(single)) {
        throw usage_error(std::string(single) +
                          " cannot be combined with --config (set it in the config file)");
      }
    }
    std::optional<std::string> metrics;
    options.devices = read_config(*config, metrics);
    if (metrics) {
      if (args.has("--metrics")) {
        throw usage_error("--metrics cannot be combined with \"metrics\" in the config file");
      }
      options.metrics.emplace();
      std::string error;
      if (!parse_metrics_address(*metrics, *options.metrics, error)) {
        throw usage_error("config " + *config + ": metrics: " + error);
      }
    }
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
      spec.settings = read_settings_file(*v);
    }
    spec.cache = args.get("--cache").value_or("");
    spec.fields = fields_option(args);
    options.devices.push_back(std::move(spec));
  }
  if (auto v = args.get("--metrics")) {
    options.metrics.emplace();
    std::string error;
    if (!parse_metrics_address(*v, *options.metrics, error)) {
      throw usage_error("--metrics: " + error);
    }
  }
  options.stop_fd = env.stop_fd;

  std::unique_ptr<Output> output = env.out_fd >= 0 ? std::make_unique<Output>(env.out_fd, format)
                                                   : std::make_unique<Output>(out, format);
  const RunSummary summary = run_host(options, *output);
  output->end_run(summary, err);
  return run_status(summary);
}

int command_history(const std::vector<std::string>& argv, std::ostream& out) {
  const Arguments args(argv, 1, {"--db", "--device", "--last", "--format", "--fields"}, {});
  no_positional(args, "history");
  const Format format = format_option(args);
  // Read before any record, so that a bad map ends the command before anything is listed.
  const std::shared_ptr<const FieldMap> fields = fields_option(args);
  const auto db = args.get("--db");
  if (!db) {
    throw usage_error("history: --db FILE is required");
  }
  std::optional<uint32_t> device;
  if (auto v = args.get("--device")) {
    device = static_cast<uint32_t>(
        parse_number("--device", *v, 0, std::numeric_limits<uint32_t>::max()));
  }
  std::optional<uint64_t> last;
  if (auto v = args.get("--last")) {
    last = parse_number("--last", *v, 0, std::numeric_limits<uint64_t>::max());
  }
  const HistoryDb history(*db);
  Output output(out, format);
  for (const HistoryRow& row : history.rows(device, last)) {
    output.stored_record(row.row, row.device, row.data_id, row.time, row.record);
  }
  return kExitOk;
}

int command_decode(const std::vector<std::string>& argv, std::ostream& out) {
  const Arguments args(argv, 1, {"--file", "--format", "--fields"}, {});
  const Format format = format_option(args);
  // Read before the record, so that a bad map ends the command whatever the record.
  const std::shared_ptr<const FieldMap> fields = fields_option(args);
  std::vector<uint8_t> record;
  const auto file = args.get("--file");
  if (file && !args.positional().empty()) {
    throw usage_error("decode: give either HEX or --file PATH, not both");
  }
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      throw usage_error("cannot read " + *file + ": " + std::strerror(errno));
    }
    record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    if (args.positional().size() != 1) {
      throw usage_error(args.positional().empty()
                            ? "decode: give the record as HEX or --file PATH"
                            : "decode: unexpected argument '" + args.positional()[1] + "'");
    }
    std::string error;
    if (!from_hex(args.positional()[0], record, error)) {
      throw usage_error("decode: " + error);
    }
  }
  if (record.size() != kRecordSize) {
    throw usage_error("decode: the record is " + std::to_string(record.size()) +
                      " bytes, expected " + std::to_string(kRecordSize));
  }
  Output output(out, format);
  output.decoded_record(record);
  return kExitOk;
}

}  // namespace

std::string usage_text() {
  std::ostringstream u;
  u << "Usage:\n"
       "  zne-host run [options]      poll devices through their plug-in and report each round\n"
       "  zne-host history --db FILE [--device ID] [--last N] [--format text|jsonl]\n"
       "                   [--fields FILE]\n"
       "                              list stored records, decoded\n"
       "  zne-host decode HEX | --file PATH [--format text|jsonl] [--fields FILE]\n"
       "                              decode one 225-byte record\n"
       "  zne-host --help | --version\n"
       "\n"
       "Options of run:\n"
       "  --plugin PATH      device plug-in (default: the tq8240r.so installed with\n"
       "                     zne-host, ../lib/zne-host/ from the program's directory)\n"
       "  --device URI       tcp://HOST:PORT        a Modbus TCP unit or gateway\n"
       "                     serial:PATH[?baud=N]   a serial line, 8N1, default 9600 baud\n"
       "                     sim                    a built-in simulated unit (the default)\n"
       "  --addr N           Modbus unit identifier, 0 to 255 (default 1)\n"
       "  --id N             device id (default 1)\n"
       "  --settings FILE    the device's JSON settings document\n"
       "  --config FILE      several devices in one run, each polled on its own:\n"
       "                     {\"devices\": [{\"plugin\": PATH, \"device\": URI, \"addr\": N,\n"
       "                     \"id\": N, \"settings\": {...} or FILE, \"cache\": FILE,\n"
       "                     \"fields\": {...} or FILE}, ...], \"fields\": {...} or FILE}\n"
       "                     (not combined with the single-device options above;\n"
       "                     relative file names are relative to the config file)\n"
       "  --rounds N         rounds per device, 0 to run until SIGINT or SIGTERM (default 0)\n"
       "  --interval-ms N    from one request to the next (default 1000)\n"
       "  --timeout-ms N     wait for a reply at most this long (default 2000)\n"
       "  --history FILE     store every record in this SQLite database\n"
       "  --history-sync M   full (default): every commit is on disk when reported;\n"
       "                     normal: faster; the last commits may be lost on power loss\n"
       "  --history-wait-ms N  a record not stored within N ms (a locked database) is\n"
       "                     reported lost (default 10000)\n"
       "  --cache FILE       restore the record in FILE at start, write the last one at exit\n"
       "  --fields FILE      the field map: names, types, scales and units of record fields,\n"
       "                     {\"reg22\": {\"name\": \"temperature_1\", \"type\": \"int16\",\n"
       "                     \"scale\": 0.1, \"unit\": \"celsius\"}} (also for history, decode)\n"
       "  --format F         text (default) or jsonl: one JSON object per line, events\n"
       "                     publish, alarm, history, lost, no_reply, bad_reply, dropped,\n"
       "                     log and error\n"
       "  --metrics A:P      serve Prometheus metrics at http://A:P/metrics (a numeric\n"
       "                     address: 127.0.0.1:9108, [::1]:9108, 0.0.0.0:9108 for every\n"
       "                     interface); also \"metrics\": \"A:P\" in a --config file\n"
       "\n"
       "Exit status:\n"
       "  0  success; for run: every device published a record and none was lost\n"
       "  1  run-time failure: a plug-in that cannot be loaded or has no get_providers, a\n"
       "     history database that cannot be used, a cache that cannot be written\n"
       "  2  usage or input error: bad options, an unreadable or invalid settings or config\n"
       "     file, an unknown device URI, a record of the wrong length or a bad cache file\n"
       "  3  run: a device published no record (a port that cannot be opened, a silent unit)\n"
       "  4  run: a record could not be stored in the history database (event lost)\n"
       "  5  run: standard output could not be written (a closed pipe, a full disk)\n"
       "  Of 3, 4 and 5 the highest that applies. A run that ends prints one summary line per\n"
       "  device on standard error.\n";
  return u.str();
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const CliEnvironment& env) {
  try {
    if (args.empty()) {
      throw usage_error("no command given (run, history or decode; see zne-host --help)");
    }
    const std::string& command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
      out << usage_text();
      return kExitOk;
    }
    if (command == "--version") {
      out << "zne-host " << host_version() << '\n';
      return kExitOk;
    }
    for (const std::string& arg : args) {
      if (arg == "--help" || arg == "-h") {
        out << usage_text();
        return kExitOk;
      }
    }
    if (command == "run") {
      return command_run(args, out, err, env);
    }
    if (command == "history") {
      return command_history(args, out);
    }
    if (command == "decode") {
      return command_decode(args, out);
    }
    throw usage_error("unknown command '" + command + "' (run, history or decode)");
  } catch (const HostError& e) {
    err << "zne-host: " << e.what() << '\n';
    return e.exit_code();
  } catch (const std::exception& e) {
    err << "zne-host: " << e.what() << '\n';
    return kExitRuntime;
  }
}

}  // namespace znehost
