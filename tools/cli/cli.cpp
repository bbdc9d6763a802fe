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
#include "cli/arguments.h"
#include "cli/config.h"
#include "fields/field_map.h"
#include "loop/host.h"
#include "output/output.h"
#include "service/install_paths.h"
#include "storage/history.h"

namespace znehost {

namespace {

using cli::Arguments;
using cli::format_option;
using cli::no_positional;
using cli::parse_number;

// The field map of --fields FILE; null without the option.
std::shared_ptr<const FieldMap> fields_option(const Arguments& args) {
  const auto file = args.get("--fields");
  return file ? std::make_shared<const FieldMap>(read_field_map(*file)) : nullptr;
}

int command_run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                const CliEnvironment& env) {
  RunCommand command = parse_run_command(argv);
  RunOptions& options = command.options;
  const Format format = command.format;
  options.stop_fd = env.stop_fd;

  std::unique_ptr<Output> output = env.out_fd >= 0 ? std::make_unique<Output>(env.out_fd, format)
                                                   : std::make_unique<Output>(out, format);
  const RunSummary summary = run_host(options, *output);
  if (!summary.output_failure.empty()) {
    err << "zne-host: " << summary.output_failure << '\n';
  }
  for (const DeviceSummary& stats : summary.devices) {
    err << "zne-host: " << summary_line(stats) << '\n';
  }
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
       "  --config FILE      the run's options and its devices, each polled on its own:\n"
       "                     {\"interval_ms\": N, \"history\": FILE, ..., \"devices\": [\n"
       "                     {\"device\": URI, \"addr\": N, \"id\": N, \"name\": TEXT,\n"
       "                     \"plugin\": PATH, \"settings\": {...} or FILE, \"cache\": FILE,\n"
       "                     \"fields\": {...} or FILE, \"interval_ms\": N, \"timeout_ms\": N},\n"
       "                     ...]}; a \"fields\" at the top is every device's\n"
       "                     Every option below is a key of the same name (interval_ms for\n"
       "                     --interval-ms); one given here overrides the file's. The\n"
       "                     single-device options above go in the file's devices. Relative\n"
       "                     file names are relative to the config file.\n"
       "  --rounds N         rounds per device, 0 to run until SIGINT or SIGTERM (default 0)\n"
       "  --interval-ms N    from one request to the next, at least 100 (default 1000)\n"
       "  --no-interval-floor  allow intervals below 100 ms, down to 0 (back to back), for\n"
       "                     tests and benchmarks\n"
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
       "  --plugin-log       show the plug-in's own lines in text output too (jsonl always\n"
       "                     has them, as log events)\n"
       "  --metrics A:P      serve Prometheus metrics at http://A:P/metrics (a numeric\n"
       "                     address: 127.0.0.1:9108, [::1]:9108, 0.0.0.0:9108 for every\n"
       "                     interface)\n"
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
