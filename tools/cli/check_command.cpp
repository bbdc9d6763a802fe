// `zne-host check`: polls a unit once through the plug-in, as `run` would for one round, or reads
// a running host's /status.json (--from), and answers as a monitoring plugin (cli/check.h).
#include "cli/check_command.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/errors.h"
#include "base/record.h"
#include "cli/arguments.h"
#include "cli/check.h"
#include "cli/options.h"
#include "cli/run_command.h"
#include "fields/field_map.h"
#include "loop/host.h"
#include "output/output.h"

namespace znehost {

namespace {

using cli::Arguments;
using cli::parse_number;

// Collects the one round's record, checks and troubles.
class CheckSink final : public Sink {
 public:
  // Only a reference to `device` is kept, so the device has to outlive the sink; poll_once
  // declares it before the Output, which is therefore destroyed first.
  CheckSink(OutputBuffer& buffer, EventClock& clock, CheckDevice& device)
      : Sink(buffer, clock), d_(device) {}

  // Alarms and values are cleared before they are filled, so a further record replaces the one
  // before it rather than adding to it. What kModel.is_record turns down leaves the device as it
  // was.
  void record_checked(const RoundRecord& r) override {
    if (!kModel.is_record(r.len)) {
      return;
    }
    d_.answered = true;
    d_.alarms.clear();
    for (std::size_t i = 0; i < r.alarm_count; ++i) {
      const AlarmView& a = r.alarms[i];
      d_.alarms.push_back(
          {std::string(a.label.empty() ? a.name : a.label), static_cast<bool>(a.state)});
    }
    d_.values.clear();
    if (r.values.any()) {
      const auto& entries = r.values.map->entries();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // A NaN or infinity has no place in performance data and no meaning against a range, so
        // the value is left out; a threshold on its name is then answered as an unknown name.
        if (!std::isfinite(r.values.values[i])) {
          continue;
        }
        CheckValue v;
        v.name = entries[i].name;
        v.symbol = entries[i].unit != nullptr ? std::string(entries[i].unit->symbol) : "";
        v.counter = entries[i].kind == ValueKind::counter;
        v.value = r.values.values[i];
        char text[kValueTextSize];
        v.text.assign(text, format_value(entries[i], v.value, text));
        d_.values.push_back(std::move(v));
      }
    } else {
      // Without a map, the record's numeric fields as the unit holds them.
      for (const Field& f : kFields) {
        if (f.encoding == Encoding::wire || f.encoding == Encoding::time) {
          continue;
        }
        CheckValue v;
        v.name = f.name;
        v.value = field_number(f, r.data);
        v.text = std::to_string(field_number(f, r.data));
        d_.values.push_back(std::move(v));
      }
    }
  }
  // With 12 bytes held this reads "no reply within 2000 ms (12 bytes of one)". Silence is the
  // unit's own state, so `unknown` is false and the answer CRITICAL.
  void no_reply(uint32_t, uint32_t held, std::optional<double>, unsigned timeout_ms) override {
    problem("no reply within " + std::to_string(timeout_ms) + " ms" +
                (held > 0 ? " (" + std::to_string(held) + " bytes of one)" : ""),
            false);
  }
  void bad_reply(uint32_t, std::string_view, std::string_view reason, std::string_view) override {
    problem("bad reply: " + std::string(reason), true);
  }
  void error(uint32_t, std::string_view text) override { problem(std::string(text), false); }

  // These events are taken and dropped: record_checked has the record and the alarms' states
  // already, and nothing may be printed beside the plugin's one line.
  void publish(uint32_t, int, const uint8_t*, std::size_t, bool, const NamedValues&) override {}
  void alarm(uint32_t, const AlarmView&) override {}
  // A restored record says nothing of the unit now.
  void restored(uint32_t, int, const uint8_t*, std::size_t, std::string_view,
                const NamedValues&) override {}
  void history(uint32_t, std::size_t, int64_t) override {}
  void lost(uint32_t, std::string_view) override {}
  void dropped(uint32_t, uint64_t) override {}
  void log(uint32_t, std::string_view) override {}
  void alarm_change(uint32_t, const AlarmView&) override {}
  void device_down(uint32_t, uint64_t) override {}
  void device_up(uint32_t, double) override {}
  void bad_replies_ended(uint32_t, std::string_view, uint64_t) override {}
  void output_dropped(uint64_t, double) override {}
  void stored_record(int64_t, uint32_t, int, std::string_view, const std::vector<uint8_t>&,
                     const FieldMap*) override {}
  void decoded_record(const std::vector<uint8_t>&, const FieldMap*) override {}
  void end_run(const RunSummary&, Log&) override {}

 private:
  // The first trouble of the round says why there was no record.
  void problem(std::string text, bool unknown) {
    if (d_.problem.empty()) {
      d_.problem = std::move(text);
      d_.unknown = unknown;
    }
  }
  CheckDevice& d_;
};

// Builds the options of a run from `run_args`, narrows them to one device and one round, and lets
// run_host do the work with a CheckSink listening. On return either `answered` is true or
// `problem` holds a reason; a failure of the run itself is thrown.
CheckDevice poll_once(const std::vector<std::string>& run_args, std::optional<uint32_t> id,
                      const CliEnvironment& env) {
  RunCommand command = parse_run_command(run_args);
  RunOptions& options = command.options;
  if (!options.config.empty()) {
    // Without an id the choice is clear only when the config has exactly one device.
    if (!id && options.devices.size() != 1) {
      throw usage_error("check: --id N picks the device of the config to check");
    }
    std::vector<DeviceSpec> picked;
    for (DeviceSpec& spec : options.devices) {
      if (!id || spec.id == *id) {
        picked.push_back(std::move(spec));
      }
    }
    // Only a given id can lead here, as without one the single device has been picked, so reading
    // *id is valid.
    if (picked.empty()) {
      throw usage_error("check: the config has no device " + std::to_string(*id));
    }
    options.devices = std::move(picked);
  }
  // One round, and nothing left behind: no history, cache, metrics or reload.
  options.rounds = 1;
  // The config may be the one a running host uses, and a check beside it must not write to its
  // database or claim its metrics port.
  options.history.clear();
  options.metrics.reset();
  options.quiet = false;
  options.config.clear();
  options.reload = nullptr;
  options.stop_fd = env.stop_fd;
  for (DeviceSpec& spec : options.devices) {
    spec.cache.clear();
  }
  // Copied from the options now, as run_host takes them over below and they cannot be read
  // afterwards.
  CheckDevice device;
  device.id = options.devices[0].id;
  device.name = options.devices[0].name;
  device.uri = options.devices[0].device;
  std::ostringstream discard;
  Output output(discard, Format::text);
  // The sink handed in is dropped, not wrapped, so the round's events reach CheckSink alone;
  // `discard` catches whatever the Output may still write.
  output.wrap_sink([&device](std::unique_ptr<Sink>, OutputBuffer& buffer, EventClock& clock) {
    return std::make_unique<CheckSink>(buffer, clock, device);
  });
  const RunSummary summary = run_host(std::move(options), output);
  if (!summary.failure.empty()) {
    throw runtime_failure(summary.failure);
  }
  if (!device.answered && device.problem.empty()) {
    device.problem = "no record";
  }
  return device;
}

// http://HOST:PORT[/PATH]: the document at PATH, or at /status.json when there is none.
std::string fetch_status(const std::string& url, unsigned timeout_ms) {
  const std::string scheme = "http://";
  // Only plain http is spoken, so https and a bare HOST:PORT are turned away before anything is
  // opened.
  if (url.compare(0, scheme.size(), scheme) != 0) {
    throw usage_error("check: --from takes http://HOST:PORT, not '" + url + "'");
  }
  std::string rest = url.substr(scheme.size());
  std::string path = "/status.json";
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    if (slash + 1 < rest.size()) {
      path = rest.substr(slash);
    }
    // What stays in `rest` is host and port with any brackets, the form the Host header takes
    // below.
    rest.resize(slash);
  }
  std::string host = rest;
  std::string port = "80";
  // A bracketed IPv6 address is looked for first, since its own colons would be taken for the
  // port's. The brackets are stripped for the resolver, which takes the bare address.
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      throw usage_error("check: --from: '" + url + "' has no closing ]");
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') {
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) {
    throw usage_error("check: --from: '" + url + "' names no host");
  }
  // Called for its check alone: the resolver takes the port as text and would also accept a
  // service name such as http, which is refused here.
  parse_number("--from's port", port, 1, 65535);

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request(http::verb::get, path, 11);
  request.set(http::field::host, rest);
  request.set(http::field::user_agent, "zne-host check");
  request.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response is smaller; a body over these 64 MiB ends the read with
  // an error.
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code failed;
  stream.expires_after(std::chrono::milliseconds(timeout_ms));
  // Each step is started by the success of the one before; an error is kept in `failed` and starts
  // nothing more, so the context runs out of work and run_for returns early. The callbacks hold
  // references to locals of this function, which works because they run only inside run_for.
  resolver.async_resolve(
      host, port, [&](beast::error_code ec, const asio::ip::tcp::resolver::results_type& results) {
        if (ec) {
          failed = ec;
          return;
        }
        stream.async_connect(results, [&](beast::error_code ec2, const asio::ip::tcp::endpoint&) {
          if (ec2) {
            failed = ec2;
            return;
          }
          http::async_write(stream, request, [&](beast::error_code ec3, std::size_t) {
            if (ec3) {
              failed = ec3;
              return;
            }
            http::async_read(stream, buffer, parser,
                             [&](beast::error_code ec4, std::size_t) { failed = ec4; });
          });
        });
      });
  // Every step has the one deadline; the resolver's own is bounded by the run below.
  io.run_for(std::chrono::milliseconds(timeout_ms + 100));
  // run_for returns when no work is left, and the context then counts as stopped, or when time is
  // up. Still not stopped means a step is pending, such as a slow name lookup. The extra 100 ms
  // let the stream's own deadline come first and leave its error in `failed`: 5000 ms there, 5100
  // here.
  if (!io.stopped()) {
    throw runtime_failure("cannot read " + url + ": no answer within " +
                          std::to_string(timeout_ms) + " ms");
  }
  if (failed) {
    throw runtime_failure("cannot read " + url + ": " + failed.message());
  }
  const auto& response = parser.get();
  if (response.result_int() != 200) {
    throw runtime_failure("cannot read " + url + ": HTTP " + std::to_string(response.result_int()));
  }
  return response.body();
}

}  // namespace

// All the work is inside the try block, so a bad option, a failed fetch and a poll that cannot
// start all become an UNKNOWN line on `out` with status 3. Left to run_cli, an exception would end
// with an exit code of 1 or 2, which a monitoring system reads as WARNING or CRITICAL.
int command_check(const std::vector<std::string>& argv, std::ostream& out,
                  const CliEnvironment& env) {
  CheckResult result;
  try {
    // The plugins' short options, as Nagios and Icinga command definitions use them.
    std::vector<std::string> words;
    for (const std::string& a : argv) {
      words.push_back(a == "-w" ? "--warning" : a == "-c" ? "--critical" : a);
    }
    const cli::CommandOptions& known = cli::command_options().at("check");
    const Arguments args(words, 1, known.with_value, known.flags);
    cli::no_positional(args, "check");
    std::map<std::string, CheckRange> warning;
    std::map<std::string, CheckRange> critical;
    // Thresholds are read before any poll or fetch, so a typing error costs the unit no request.
    if (auto v = args.get("--warning")) {
      warning = parse_check_thresholds("-w", *v);
    }
    if (auto v = args.get("--critical")) {
      critical = parse_check_thresholds("-c", *v);
    }
    std::optional<uint32_t> id;
    if (auto v = args.get("--id")) {
      id = static_cast<uint32_t>(parse_number("--id", *v, 0, std::numeric_limits<uint32_t>::max()));
    }
    std::vector<CheckDevice> devices;
    if (auto from = args.get("--from")) {
      // These would have no effect on a fetched document, so they are refused rather than ignored.
      for (const char* poll_only :
           {"--plugin", "--device", "--addr", "--settings", "--config", "--fields"}) {
        if (args.has(poll_only)) {
          throw usage_error(std::string(poll_only) + " is for a poll, not with --from");
        }
      }
      const unsigned timeout_ms = args.has("--timeout-ms")
                                      ? static_cast<unsigned>(parse_number(
                                            "--timeout-ms", *args.get("--timeout-ms"), 1, 600000))
                                      : 5000;
      devices = check_devices_of_status(fetch_status(*from, timeout_ms), id);
    } else {
      std::vector<std::string> run_args{"run"};
      for (const char* option : {"--plugin", "--device", "--addr", "--id", "--settings", "--config",
                                 "--timeout-ms", "--fields"}) {
        // With a config, --id picks its device here, not in the run's options.
        if (auto v = args.get(option);
            v && !(std::strcmp(option, "--id") == 0 && args.has("--config"))) {
          run_args.push_back(option);
          run_args.push_back(*v);
        }
      }
      if (args.has("--no-interval-floor")) {
        run_args.push_back("--no-interval-floor");
      }
      devices.push_back(poll_once(run_args, id, env));
    }
    result = evaluate_check(devices, warning, critical);
  } catch (const std::exception& e) {
    result = check_unknown(e.what());
  }
  out << result.line << '\n';
  out.flush();
  return static_cast<int>(result.status);
}

}  // namespace znehost
