/*
 * Takes the program's arguments to one of its commands and turns the outcome into an exit code.
 * run_cli picks the command by its first word; the commands report bad input by throwing, and
 * run_cli catches that in one place, logs the text and returns the error's code. Results go to
 * `out`, prompts, notices and errors to `err`, so that a command's output can be piped. run and
 * history also watch a stop descriptor from the environment, which lets a signal end them in an
 * orderly way.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <openssl/crypto.h>

#include "base/errors.h"
#include "base/record.h"
#include "cli/arguments.h"
#include "cli/check_command.h"
#include "cli/config.h"
#include "cli/options.h"
#include "fields/field_map.h"
#include "loop/host.h"
#include "metrics/web_guard.h"
#include "mqtt/mqtt.h"
#include "output/csv_rows.h"
#include "output/output.h"
#include "output/step_listing.h"
#include "ports/port.h"
#include "service/install_paths.h"
#include "storage/history.h"

namespace znehost {

namespace {

using cli::Arguments;
using cli::format_option;
using cli::no_positional;
using cli::parse_number;

}  // namespace

// Milliseconds in a duration such as "90d": the last character picks the unit, the rest must be a
// whole number of at least 1. 90d gives 90 * 86,400,000 = 7,776,000,000. parse_when uses it for
// relative times as well.
uint64_t parse_history_keep(const std::string& option, const std::string& text) {
  static const std::map<char, uint64_t> kUnits = {
      {'s', 1000}, {'m', 60 * 1000}, {'h', 3600 * 1000}, {'d', 86400 * 1000}};
  // back() on an empty text is undefined, so that case goes straight to the error.
  const auto unit = text.empty() ? kUnits.end() : kUnits.find(text.back());
  if (unit == kUnits.end()) {
    throw usage_error(option + ": '" + text + "' is not a duration (a number and s, m, h or d)");
  }
  // At most ten years: a limit beyond that keeps everything anyway.
  const uint64_t most = 3650ull * 86400 * 1000 / unit->second;
  // The bound is counted in the text's own unit, 3650 for d and 87,600 for h, so the product stays
  // within ten years and cannot overflow.
  return parse_number(option, text.substr(0, text.size() - 1), 1, most) * unit->second;
}

namespace {

// A time of --since / --until: ISO 8601 (2026-12-18, 2026-12-18T19:52, 2026-12-18T19:52:42,
// with .mmm, and Z or +HH:MM; without an offset it is local time) or relative to now (-2h, -30m,
// -90s, -7d). Milliseconds since the epoch.
int64_t parse_when(const std::string& option, const std::string& text) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // No absolute time starts with a minus, as the year's first digit must stand there. -2h becomes
  // now less 7,200,000 ms, and the limits of a duration, 1 unit to ten years, hold here too.
  if (!text.empty() && text[0] == '-') {
    return now - static_cast<int64_t>(parse_history_keep(option, text.substr(1)));
  }
  const auto bad = [&]() -> HostError {
    return usage_error(option + ": '" + text +
                       "' is not a time (2026-12-18T19:52:42, with +01:00 or Z, or -2h)");
  };
  // What the text leaves out stays 0, so a bare date means midnight.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  std::size_t i = 0;
  // Reads exactly `n` digits and moves the shared position `i` past them; no sign, blank or
  // shorter number is taken, so 2026-1-5 fails at the month.
  const auto digits = [&](int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k, ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        throw bad();
      }
      out = out * 10 + (text[i] - '0');
    }
  };
  const auto expect = [&](char c) {
    if (i >= text.size() || text[i] != c) {
      throw bad();
    }
    ++i;
  };
  digits(4, year);
  expect('-');
  digits(2, month);
  expect('-');
  digits(2, day);
  if (i < text.size() && (text[i] == 'T' || text[i] == ' ')) {
    ++i;
    digits(2, hour);
    expect(':');
    digits(2, minute);
    if (i < text.size() && text[i] == ':') {
      ++i;
      digits(2, second);
      // Three digits are required, so the number is the milliseconds as it stands; .5 is refused.
      if (i < text.size() && text[i] == '.') {
        ++i;
        digits(3, ms);
      }
    }
  }
  // Empty means local time, which is not the same as an offset of 0.
  std::optional<int> offset;  // minutes east
  if (i < text.size()) {
    if (text[i] == 'Z') {
      ++i;
      offset = 0;
    } else if (text[i] == '+' || text[i] == '-') {
      const int sign = text[i++] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      digits(2, oh);
      expect(':');
      digits(2, om);
      if (oh > 23 || om > 59) {
        throw bad();
      }
      // +01:00 gives 60 and -05:30 gives -330: the sign covers the minutes too.
      offset = sign * (oh * 60 + om);
    }
  }
  // Anything left after the last part read, such as a stray letter, is an error. A second of 60
  // passes because ISO 8601 writes a leap second so; the conversion below carries it into the next
  // minute.
  if (i != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    throw bad();
  }
  std::tm parts{};
  // tm counts years from 1900 and months from 0: December 2026 is 126 and 11.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  std::time_t seconds;
  if (offset) {
    // timegm reads the parts as UTC whatever the local zone. An offset east is ahead of UTC and is
    // taken off: 19:52 at +01:00 is 18:52 UTC.
    seconds = timegm(&parts) - static_cast<std::time_t>(*offset) * 60;
  } else {
    // Lets mktime find out whether summer time holds on that date; the 0 from the initialisation
    // would claim it does not and shift summer times by an hour.
    parts.tm_isdst = -1;
    seconds = std::mktime(&parts);
  }
  // -1 is the error value but also a real moment, one second before the epoch. That falls in 1969
  // or, in zones east of UTC, in 1970, so for these two years it is believed.
  if (seconds == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) {
    throw bad();
  }
  return static_cast<int64_t>(seconds) * 1000 + ms;
}

// The field map of --fields FILE; null without the option.
std::shared_ptr<const FieldMap> fields_option(const Arguments& args) {
  const auto file = args.get("--fields");
  return file ? std::make_shared<const FieldMap>(read_field_map(*file)) : nullptr;
}

// Each part leans on the one before: options first, then the Output, then the broker's sink around
// it, then run_host, which does the polling. The summary and the failures are written after it
// returns, and the summary decides the exit code.
int command_run(const std::vector<std::string>& argv, std::ostream& out, Log& err,
                const CliEnvironment& env) {
  RunCommand command = parse_run_command(argv);
  RunOptions& options = command.options;
  const Format format = command.format;
  options.stop_fd = env.stop_fd;
  options.log = &err;
  if (options.metrics && options.metrics->port == 0) {
    // Port 0 is any free port: which one the endpoint got is said on one line, once it listens.
    options.on_metrics_listening = [&err, at = *options.metrics](uint16_t port) mutable {
      // `at` is the callback's own copy, changed in place, because `options` has been moved into
      // the run by the time a port is known.
      at.port = port;
      err.notice("metrics at " + at.text());
    };
  }
  if (!options.config.empty() && env.reload_fd >= 0) {
    // SIGHUP reads the config again, with these same arguments over it.
    options.reload_fd = env.reload_fd;
    // Only the options of the newly read config are taken; its output format and broker are not,
    // as both are set up once, below. `argv` is captured by copy and does not tie the callback to
    // this call.
    options.reload = [argv] { return parse_run_command(argv).options; };
    // Told only when a reload exists, since SIGHUP without a config is to end the run.
    sighup_reloads(true);
  }

  OutputOptions output_options;
  output_options.quiet = options.quiet;
  output_options.plugin_log = options.plugin_log;
  std::unique_ptr<Output> output =
      env.out_fd >= 0 ? std::make_unique<Output>(env.out_fd, format, output_options)
                      : std::make_unique<Output>(out, format, output_options);
  // Connected before the first poll: a broker that refuses the login ends the run here.
  std::unique_ptr<MqttPublisher> mqtt;
  if (command.mqtt) {
    mqtt = std::make_unique<MqttPublisher>(*command.mqtt);
    // The inner sink is handed on into the tee rather than dropped, so printing goes on beside
    // publishing.
    output->wrap_sink(
        [&mqtt](std::unique_ptr<Sink> inner, OutputBuffer& buffer, EventClock& clock) {
          return make_mqtt_tee(std::move(inner), buffer, clock, *mqtt);
        });
  }
  // The options go to the run: a site's thousands of device specs are not held twice.
  const RunSummary summary = run_host(std::move(options), *output);
  if (mqtt) {
    mqtt->stop();
  }
  output->end_run(summary, err);
  // After every summary line: what kept the run from ending as it should.
  for (const std::string& failure : summary.cache_failures) {
    err.error(failure);
  }
  if (!summary.failure.empty()) {
    err.error(summary.failure);
  }
  return run_status(summary);
}

// True once a stop (SIGINT, SIGTERM) has been asked for on `fd`.
bool stop_asked(int fd) {
  if (fd < 0) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  // The timeout of 0 makes this a glance, not a wait. Nothing is read from the descriptor, so a
  // stop once asked for is seen again by later calls.
  return poll(&p, 1, 0) > 0;
}

// Works in three stages: options and their combinations are checked, then the database is opened,
// then one of four listings runs: summaries, alarm changes, CSV rows or the Output's formats. Each
// hands the query a callback per row that gives false once the output has failed, and the shared
// `stop`.
int command_history(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
                    const CliEnvironment& env) {
  const cli::CommandOptions& known = cli::command_options().at("history");
  const Arguments args(argv, 1, known.with_value, known.flags);
  no_positional(args, "history");
  bool csv = false;
  Format format = Format::text;
  if (auto text = args.get("--format")) {
    // csv is no Format of its own but a flag beside it; `format` then stays text, which the tests
    // below must allow for.
    csv = *text == "csv";
    if (!csv && !parse_format(*text, format)) {
      throw usage_error("--format: unknown format '" + *text + "' (text, jsonl, csv or influx)");
    }
  }
  // Read before any record, so that a bad map ends the command before anything is listed.
  const std::shared_ptr<const FieldMap> fields = fields_option(args);
  const auto columns_option = args.get("--columns");
  if (columns_option && !csv) {
    throw usage_error("history: --columns is for --format csv");
  }
  int64_t step_s = 0;  // 0: the raw rows
  if (auto v = args.get("--step")) {
    if (*v != "5m" && *v != "1h") {
      throw usage_error("--step: unknown step '" + *v + "' (5m or 1h)");
    }
    step_s = *v == "5m" ? 300 : 3600;
  }
  const bool alarms = args.has("--alarms");
  if (alarms && step_s != 0) {
    throw usage_error("history: --alarms and --step cannot be combined");
  }
  if (alarms && columns_option) {
    throw usage_error("history: --columns is not for --alarms");
  }
  if ((alarms || step_s != 0) && !csv && format != Format::text && format != Format::jsonl) {
    throw usage_error(std::string("history: ") + (alarms ? "--alarms" : "--step") +
                      " lists text, jsonl or csv");
  }
  // The names are resolved here, so a complaint about them comes before the database is opened or
  // a header written. Summaries take the option's text themselves later, and alarms have no column
  // choice.
  const std::vector<CsvColumn> columns =
      step_s != 0 || alarms ? std::vector<CsvColumn>{}
                            : csv_columns(fields.get(), columns_option.value_or(""));
  const auto db = args.get("--db");
  if (!db) {
    throw usage_error("history: --db FILE is required");
  }
  HistoryQuery query;
  if (auto v = args.get("--device")) {
    query.device = static_cast<uint32_t>(
        parse_number("--device", *v, 0, std::numeric_limits<uint32_t>::max()));
  }
  if (auto v = args.get("--last")) {
    query.last = parse_number("--last", *v, 0, std::numeric_limits<uint64_t>::max());
  }
  if (auto v = args.get("--since")) {
    query.since_ms = parse_when("--since", *v);
  }
  if (auto v = args.get("--until")) {
    query.until_ms = parse_when("--until", *v);
  }
  const HistoryDb history(*db);
  // Asked every 256 rows and inside long queries: a stop ends the listing within a moment.
  std::size_t asked = 0;
  const int stop_fd = env.stop_fd;
  // True at most on every 256th call: the low eight bits of the count are 0 at 256, 512 and so on,
  // and only then is the descriptor polled, which costs a system call. `asked` lives outside and
  // is held by reference, since copies of a std::function would each count for themselves.
  const std::function<bool()> stop = [stop_fd, &asked] {
    return (++asked & 0xFF) == 0 && stop_asked(stop_fd);
  };
  bool complete = true;
  // A range with no raw row (pruned, the summaries kept longer) is read from the finest tier
  // that has steps in it.
  if (step_s == 0 && !alarms && !columns_option && (query.since_ms || query.until_ms)) {
    // With no raw row at all, or with an end at or before the oldest one, the range is taken to
    // hold no raw row. A range with only a start, or an end after that row, stays with the raw
    // rows. --columns rules the switch out, as its names were resolved for raw rows.
    const std::optional<int64_t> oldest = history.oldest_raw_ms();
    if (!oldest || (query.until_ms && *query.until_ms <= *oldest)) {
      // The finer step is tried first. Setting step_s sends the listing down the same branch as
      // --step would; when neither tier has anything, it stays 0 and the raw listing follows.
      for (const int64_t step : {int64_t{300}, int64_t{3600}}) {
        if (history.has_steps(step, query)) {
          step_s = step;
          break;
        }
      }
    }
  }
  if (step_s != 0) {
    // Said on `err`, so that the rows on `out` stay readable by a program. It comes for --step
    // too, not only when the tier was chosen here.
    err << "zne-host: history: the " << (step_s == 300 ? "5-minute" : "hourly") << " summaries of "
        << *db << "\n";
    StepListing listing(out, format, csv, fields.get(), step_s, columns_option.value_or(""));
    listing.header();
    complete = history.steps(
        step_s, query,
        [&](const StepRow& row) {
          listing.step(row);
          // false after a failed write, a closed pipe for instance, asks the query to end instead
          // of reading rows for nobody.
          return static_cast<bool>(out);
        },
        stop);
  } else if (alarms) {
    alarm_change_header(out, csv);
    complete = history.alarm_changes(
        query,
        [&](const AlarmChangeRow& row) {
          list_alarm_change(out, format, csv, row);
          return static_cast<bool>(out);
        },
        stop);
  } else if (csv) {
    CsvRows rows(out, columns, fields.get());
    rows.header();
    complete = history.rows(
        query,
        [&](const HistoryRow& row) {
          rows.row(row.row, row.time, row.device, row.data_id, row.record);
          return static_cast<bool>(out);
        },
        stop);
  } else {
    Output output(out, format);
    complete = history.rows(
        query,
        [&](const HistoryRow& row) {
          output.stored_record(row.row, row.device, row.data_id, row.time, row.record,
                               fields.get());
          return !output.failed();
        },
        stop);
  }
  out.flush();
  // `stop` samples one call in 256, so a stop during the last few rows can slip by it; asking once
  // more catches that. A listing cut short must not look like a whole one, hence the error.
  if (!complete || stop_asked(stop_fd)) {
    throw runtime_failure("history: stopped before the end of the listing");
  }
  return kExitOk;
}

// The record in `path`: a regular file, read no further than one byte past a record, so that a
// huge or endless file is refused without being read.
std::vector<uint8_t> read_record_file(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; both are then refused as not regular.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw usage_error("cannot read " + path + ": " + std::strerror(errno));
  }
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    throw usage_error("cannot read " + path + ": " + std::strerror(errno));
  }
  // Asked of the open descriptor rather than the path, so it is the very file read below that is
  // tested.
  if (!S_ISREG(info.st_mode)) {
    throw usage_error("decode: " + path + " is not a regular file");
  }
  // The spare byte tells a file of just a record from a longer one: for 225 bytes, 226 are asked
  // for, and getting them all means too long.
  std::vector<uint8_t> record(kRecordSize + 1);
  std::size_t got = 0;
  // read may give less than asked for, so it is repeated until the buffer is full or 0 marks the
  // end; a call broken off by a signal is simply tried again.
  while (got < record.size()) {
    const ssize_t n = read(fd, record.data() + got, record.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw usage_error("cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // A shorter file is returned as it is; command_decode refuses it by its length.
  record.resize(got);
  if (got > kRecordSize) {
    throw usage_error("decode: " + path + " is longer than a record (" +
                      std::to_string(kRecordSize) + " bytes)");
  }
  return record;
}

int command_decode(const std::vector<std::string>& argv, std::ostream& out) {
  const cli::CommandOptions& known = cli::command_options().at("decode");
  const Arguments args(argv, 1, known.with_value, known.flags);
  const Format format = format_option(args);
  if (format == Format::influx) {
    // A decoded record has no device and no time for a line of its own.
    throw usage_error("decode: --format influx is for run and history (text or jsonl)");
  }
  // Read before the record, so that a bad map ends the command whatever the record.
  const std::shared_ptr<const FieldMap> fields = fields_option(args);
  std::vector<uint8_t> record;
  const auto file = args.get("--file");
  if (file && !args.positional().empty()) {
    throw usage_error("decode: give either HEX or --file PATH, not both");
  }
  if (file) {
    record = read_record_file(*file);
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
  output.decoded_record(record, fields.get());
  return kExitOk;
}

// `seconds` as a config writes it: 90d, 12h, 30m or 45s.
std::string duration_text(std::chrono::seconds seconds) {
  // Takes the largest unit that divides exactly, so nothing is rounded: 86,400 gives 1d, 5400
  // gives 90m since 3600 does not divide it, and 45 falls through to 45s.
  const int64_t s = seconds.count();
  for (const auto& [unit, length] :
       {std::pair<char, int64_t>{'d', 86400}, {'h', 3600}, {'m', 60}}) {
    if (s % length == 0) {
      return std::to_string(s / length) + unit;
    }
  }
  return std::to_string(s) + "s";
}

// `check-config FILE`: every problem of the config, or what a run of it would poll and where its
// records would go. Opens no port, loads no plug-in, writes nothing.
int command_check_config(const std::vector<std::string>& argv, std::ostream& out, Log& err) {
  const cli::CommandOptions& known = cli::command_options().at("check-config");
  const Arguments args(argv, 1, known.with_value, known.flags);
  if (args.positional().size() != 1) {
    throw usage_error(args.positional().empty()
                          ? "check-config: give the config FILE"
                          : "check-config: unexpected argument '" + args.positional()[1] + "'");
  }
  const std::string& file = args.positional()[0];
  const ConfigCheck check = check_config(file);
  if (!check.problems.empty()) {
    for (const std::string& problem : check.problems) {
      err.error(problem);
    }
    err.error("config " + file + ": " + std::to_string(check.problems.size()) +
              (check.problems.size() == 1 ? " problem" : " problems"));
    // Returned, not thrown: the errors are already printed, and a throw would make run_cli add one
    // more.
    return kExitUsage;
  }
  // As a run of the file takes it, with every default filled in.
  const RunCommand command = parse_run_command({"run", "--config", file});
  const RunOptions& run = command.options;
  out << "config " << file << ": ok, " << run.devices.size()
      << (run.devices.size() == 1 ? " device\n" : " devices\n");
  for (const DeviceSpec& d : run.devices) {
    out << "device " << d.id;
    if (!d.name.empty()) {
      out << " \"" << d.name << '"';
    }
    // The URI is parsed and written back, which shows it in the form format_device_uri gives, not
    // as typed. An interval or timeout missing from the device is taken from the run.
    out << ": " << format_device_uri(parse_device_uri(d.device)) << " unit " << d.addr << ", every "
        << d.interval_ms.value_or(run.interval_ms) << " ms, timeout "
        << d.timeout_ms.value_or(run.timeout_ms) << " ms\n";
    // Settings are shown by their number of keys alone, not their content.
    out << "  plug-in " << d.plugin << "; settings "
        << (d.settings.isNull()
                ? std::string("none")
                : std::to_string(d.settings.size()) + (d.settings.size() == 1 ? " key" : " keys"))
        << "; cache " << (d.cache.empty() ? std::string("none") : d.cache) << "; field map "
        << (d.fields ? std::to_string(d.fields->entries().size()) + " fields" : std::string("none"))
        << '\n';
  }
  out << "rounds: " << (run.rounds == 0 ? std::string("until stopped") : std::to_string(run.rounds))
      << '\n';
  if (run.history.empty()) {
    out << "history: none\n";
  } else {
    // A keep of 0 means no limit here, so it must not reach duration_text, which would write 0d.
    out << "history: " << run.history << " (sync "
        << (run.history_sync == HistorySync::full ? "full" : "normal") << ", wait "
        << run.history_store_within_ms << " ms, keep "
        << (run.history_keep.count() == 0 ? std::string("everything")
                                          : duration_text(run.history_keep))
        << ")\n";
  }
  out << "metrics: " << (run.metrics ? run.metrics->text() : std::string("none")) << '\n';
  out << "mqtt: " << (command.mqtt ? command.mqtt->url : std::string("none")) << '\n';
  out << "output: " << command.format.name() << (run.quiet ? ", quiet" : "")
      << (run.plugin_log ? ", with the plug-in's lines" : "") << '\n';
  return kExitOk;
}

// Reads one password line from standard input (never the command line, where any user could
// read it in /proc) and prints its bcrypt hash for a web config's basic_auth_users.
int command_hash_password(const std::vector<std::string>& argv, std::ostream& out,
                          std::ostream& err, const CliEnvironment& env) {
  const Arguments args(argv, 1, {"--cost"}, {});
  no_positional(args, "hash-password");
  // bcrypt's work is two to the power of the cost: 10 means 1024 rounds, and each step more
  // doubles the time of hashing and of every later check.
  unsigned cost = 10;
  if (auto v = args.get("--cost")) {
    cost = static_cast<unsigned>(parse_number("--cost", *v, 4, kMostBcryptCost));
  }
  if (env.in == nullptr) {
    throw usage_error("hash-password: no standard input to read the password from");
  }
  termios saved{};
  // True only if the terminal's settings have been saved, so whenever echo is switched off there
  // is something to restore. With a pipe there is no prompt either.
  const bool quiet = env.in_is_terminal && tcgetattr(0, &saved) == 0;
  if (quiet) {
    // The prompt goes to `err`, since `out` is to hold the hash alone.
    err << "password: " << std::flush;
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away what was typed before echo went off.
    tcsetattr(0, TCSAFLUSH, &silent);
  }
  std::string password;
  std::getline(*env.in, password);
  if (quiet) {
    // Echo comes back before the checks below can throw, else a refused password would leave the
    // terminal silent. The newline makes up for the Enter key, which was not echoed.
    tcsetattr(0, TCSAFLUSH, &saved);
    err << '\n';
  }
  // A line ended by CR LF leaves the CR behind, and hashed along it would make a password nobody
  // types.
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  if (password.empty()) {
    throw usage_error("hash-password: no password on standard input");
  }
  // size() counts bytes, not characters: in UTF-8, 37 letters such as é are 74 bytes and too long.
  if (password.size() > 72) {
    // OPENSSL_cleanse is used because a plain fill of memory about to be freed may be optimised
    // away.
    OPENSSL_cleanse(password.data(), password.size());
    throw usage_error(
        "hash-password: longer than 72 bytes, of which bcrypt would take only the "
        "first 72");
  }
  const std::string hash = bcrypt_hash(password, static_cast<int>(cost));
  OPENSSL_cleanse(password.data(), password.size());
  out << hash << '\n';
  return kExitOk;
}

}  // namespace

std::string usage_text() {
  // One literal with nothing filled in: defaults, limits and option names are written out by hand,
  // so a change to an option has to be repeated here.
  std::ostringstream u;
  u << "Usage:\n"
       "  zne-host run [options]      poll devices through their plug-in and report each round\n"
       "  zne-host history --db FILE [--device ID] [--last N] [--since T] [--until T]\n"
       "                   [--step 5m|1h | --alarms]\n"
       "                   [--format text|jsonl|csv|influx] [--fields FILE] [--columns A,B,...]\n"
       "                              list stored records, decoded; T is ISO 8601\n"
       "                              (2026-12-18T19:52:42, +01:00 or Z) or relative (-2h);\n"
       "                              --columns picks CSV columns by name (time,temperature_1)\n"
       "  zne-host decode HEX | --file PATH [--format text|jsonl] [--fields FILE]\n"
       "                              decode one 225-byte record\n"
       "  zne-host check [--device URI --addr N --id N --settings F --fields F | --config F\n"
       "                 --id N | --from http://HOST:PORT --id N] [--timeout-ms N]\n"
       "                 [-w NAME=RANGE,...] [-c NAME=RANGE,...]\n"
       "                              poll a unit once (or read a host's /status.json) and\n"
       "                              answer as a monitoring plugin: OK, WARNING, CRITICAL\n"
       "                              or UNKNOWN, exit 0 to 3, with performance data; any\n"
       "                              alarm on or a silent unit is CRITICAL; RANGE as the\n"
       "                              plugins have it (10, 10:, ~:10, 10:20, @10:20)\n"
       "  zne-host check-config FILE  check a config of run: every problem with its line and\n"
       "                              column (exit 2), or what it would poll (exit 0); opens\n"
       "                              no port\n"
       "  zne-host hash-password [--cost N]\n"
       "                              read a password from standard input and print its bcrypt\n"
       "                              hash for a web config's basic_auth_users (cost 4 to 13,\n"
       "                              default 10)\n"
       "  zne-host --help | --version\n"
       "\n"
       "Options of run:\n"
       "  --plugin PATH      device plug-in (default: the tq8240r.so installed with\n"
       "                     zne-host, ../lib/zne-host/ from the program's directory)\n"
       "  --device URI       tcp://HOST:PORT        a Modbus TCP unit or gateway\n"
       "                     serial:PATH[?baud=N]   a serial line, 8N1, default 9600 baud\n"
       "                                            (also parity=, stop=, data=, mode=8E1)\n"
       "                     sim                    a built-in simulated unit (the default)\n"
       "  --addr N           Modbus unit identifier, 0 to 255 (default 1)\n"
       "  --id N             device id (default 1)\n"
       "  --settings FILE    the device's JSON settings document\n"
       "  --config FILE      the run's options and its devices, each polled on its own:\n"
       "                     {\"interval_ms\": N, \"history\": FILE, ..., \"devices\": [\n"
       "                     {\"device\": URI, \"addr\": N, \"id\": N, \"name\": TEXT,\n"
       "                     \"plugin\": PATH, \"settings\": {...} or FILE, \"cache\": FILE,\n"
       "                     \"fields\": {...} or FILE, \"interval_ms\": N, \"timeout_ms\": N},\n"
       "                     ...]}; a \"fields\" at the top is every device's; devices\n"
       "                     naming one serial line or gateway share it, one request at\n"
       "                     a time, with \"ports\": {URI: {\"line\": OPTIONS,\n"
       "                     \"pause_ms\": N}} for each port's own settings\n"
       "                     Every option below is a key of the same name (interval_ms for\n"
       "                     --interval-ms); one given here overrides the file's. The\n"
       "                     single-device options above go in the file's devices. Relative\n"
       "                     file names are relative to the config file.\n"
       "                     SIGHUP reads it again: devices added start, removed ones\n"
       "                     stop, changed ones restart, the others go on untouched\n"
       "  --rounds N         rounds per device, 0 to run until SIGINT or SIGTERM, or\n"
       "                     SIGHUP without --config (default 0)\n"
       "  --interval-ms N    from one request to the next, at least 100 (default 1000)\n"
       "  --no-interval-floor  allow intervals below 100 ms, down to 0 (back to back), for\n"
       "                     tests and benchmarks\n"
       "  --timeout-ms N     wait for a reply at most this long (default 2000)\n"
       "  --history FILE     store every record in this SQLite database\n"
       "  --history-sync M   full (default): every commit is on disk when reported;\n"
       "                     normal: faster; the last commits may be lost on power loss\n"
       "  --history-wait-ms N  a record not stored within N ms (a locked database) is\n"
       "                     reported lost (default 10000)\n"
       "  --history-keep D   delete rows received longer ago than D (90d, 12h, 30m, 45s)\n"
       "  --history-keep-5m D, --history-keep-1h D  the same for the 5-minute and hourly\n"
       "                     summaries (minimum, mean, maximum, last of every field)\n"
       "  --cache FILE       restore the record in FILE at start, write the last one at exit\n"
       "  --fields FILE      the field map: names, types, scales and units of record fields,\n"
       "                     {\"reg22\": {\"name\": \"temperature_1\", \"type\": \"int16\",\n"
       "                     \"scale\": 0.1, \"unit\": \"celsius\"}} (also for history, decode)\n"
       "  --format F         text (default); jsonl: one JSON object per line, events\n"
       "                     publish, alarm, history, lost, no_reply, bad_reply, dropped,\n"
       "                     log and error; influx: InfluxDB line protocol, one line per\n"
       "                     record (measurement tq8240r, tags device and name)\n"
       "  --quiet            print only what changes: a device's first record, alarms that\n"
       "                     change, a device down (3 rounds without a record) and up again,\n"
       "                     the first of a run of bad replies, lost records, port errors\n"
       "  --plugin-log       show the plug-in's own lines in text output too (jsonl always\n"
       "                     has them, as log events)\n"
       "  --metrics A:P      serve Prometheus metrics at http://A:P/metrics (a numeric\n"
       "                     address: 127.0.0.1:9108, [::1]:9108, 0.0.0.0:9108 for every\n"
       "                     interface)\n"
       "  --mqtt URL         publish to an MQTT broker, with Home Assistant discovery:\n"
       "                     mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS)\n"
       "  --mqtt-ca FILE     mqtts: the CA the broker's certificate must chain to\n"
       "  --mqtt-user NAME   log in as NAME, with the password from --mqtt-password-file\n"
       "  --mqtt-password-file FILE  its first line (a file others cannot read)\n"
       "  --mqtt-client-id ID  default zne-host-HOSTNAME\n"
       "  --mqtt-topic T     the topics' prefix (default zne-host/HOSTNAME)\n"
       "  --mqtt-qos N       0 (default) or 1\n"
       "  --mqtt-discovery-prefix P  Home Assistant's (default homeassistant; \"\" for none)\n"
       "  --mqtt-republish-s N  send every state again at least this often (default 60)\n"
       "  --mqtt-per-value   one topic per value rather than one JSON object per device\n"
       "  --mqtt-no-retain   the state topics not retained\n"
       "  --web-config FILE  TLS and logins for the metrics endpoint: a YAML file with\n"
       "                     tls_server_config (cert_file, key_file, min_version,\n"
       "                     max_version, client_auth_type, client_ca_file) and\n"
       "                     basic_auth_users (name: bcrypt hash); read again on SIGHUP and\n"
       "                     when it or its files change\n"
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

// Errors thrown by a command are logged once, by the handlers at the end, which also choose the
// exit code.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const CliEnvironment& env) {
  Log log(err, env.err_journal);
  try {
    if (args.empty()) {
      throw usage_error(
          "no command given (run, history, decode, check or check-config; see zne-host --help)");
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
    // Looks at every word before any command starts, so `run --config F --help` shows the help and
    // polls nothing; an option's value spelled -h counts as well.
    for (const std::string& arg : args) {
      if (arg == "--help" || arg == "-h") {
        out << usage_text();
        return kExitOk;
      }
    }
    if (command == "run") {
      return command_run(args, out, log, env);
    }
    if (command == "history") {
      return command_history(args, out, err, env);
    }
    if (command == "decode") {
      return command_decode(args, out);
    }
    if (command == "check") {
      return command_check(args, out, env);
    }
    if (command == "check-config") {
      return command_check_config(args, out, log);
    }
    if (command == "hash-password") {
      return command_hash_password(args, out, err, env);
    }
    throw usage_error("unknown command '" + command +
                      "' (run, history, decode, check, check-config or hash-password)");
  } catch (const HostError& e) {
    // Handled before std::exception because it carries its own exit code, 2 for a usage error for
    // example.
    log.error(e.what());
    return e.exit_code();
  } catch (const std::exception& e) {
    log.error(e.what());
    return kExitRuntime;
  }
}

}  // namespace znehost
