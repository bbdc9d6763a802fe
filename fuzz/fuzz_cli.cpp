// Fuzz target: the arguments of `zne-host run` with the config file they may name, read as the
// command reads them (parse_run_command(): the argument parser, the strict config reader with
// its suggestions for unknown keys, and the merging of the two).
//
// Whatever the arguments and the file: nothing but HostError is thrown, always a usage error on
// one line. Accepted options have at least one device; an interval below 100 ms only where the
// floor was lifted (--no-interval-floor, or "no_interval_floor" in the file); an interval or
// timeout given on the command line is every device's; the options of the history only with a
// history; a repeated option or a single-device option beside --config never accepted.
//
// Input: the config text, a NUL byte, then the arguments after "run", each ended by a NUL byte.
// The config is read from memory whatever --config names; settings files are not read from
// disk: a name ending in ".json" reads as an empty object, any other is refused; field map files
// are all refused.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "cli/run_command.h"
#include "host_fuzz.h"

namespace {

constexpr const char* kTarget = "fuzz_cli";

Json::Value read_settings(const std::string& path) {
  if (path.size() < 5 || path.compare(path.size() - 5, 5, ".json") != 0) {
    throw znehost::usage_error("settings: cannot open");
  }
  return Json::Value(Json::objectValue);
}

znehost::FieldMap read_fields(const std::string&) {
  throw znehost::usage_error("fields: cannot open");
}

// Whether `option` is given, as the parser reads the arguments: the word after an option that
// takes a value is that value, whatever it looks like.
bool has(const std::vector<std::string>& args, const std::string& option) {
  static const std::set<std::string> kWithValue = {
      "--plugin",       "--device",          "--addr",         "--id",         "--settings",
      "--config",       "--rounds",          "--interval-ms",  "--timeout-ms", "--history",
      "--history-sync", "--history-wait-ms", "--history-keep", "--cache",      "--format",
      "--metrics",      "--fields"};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string name = a.substr(0, a.find('='));
    if (name == option) {
      return true;
    }
    if (a.find('=') == std::string::npos && kWithValue.count(name) != 0) {
      ++i;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\0');
  const std::string config = input.substr(0, end);
  std::vector<std::string> args = {"run"};
  if (end != std::string::npos) {
    for (std::size_t at = end + 1; at < input.size();) {
      std::size_t next = input.find('\0', at);
      if (next == std::string::npos) {
        next = input.size();
      }
      args.push_back(input.substr(at, next - at));
      at = next + 1;
    }
  }
  znehost::CliFiles files;
  files.read_config = [&config](const std::string& path, bool floor) {
    return znehost::read_config_text(config, path, read_settings, read_fields, floor);
  };
  files.read_settings = read_settings;
  files.read_fields = read_fields;

  znehost::RunCommand command;
  try {
    command = znehost::parse_run_command(args, files);
  } catch (const znehost::HostError& e) {
    HOST_CHECK(e.exit_code() == znehost::kExitUsage);
    const std::string message = e.what();
    HOST_CHECK(!message.empty());
    HOST_CHECK(!host_fuzz::has_control(message));
    return 0;
  } catch (const std::exception&) {
    HOST_FAIL("parse_run_command threw something other than HostError");
  }
  const znehost::RunOptions& o = command.options;
  HOST_CHECK(!o.devices.empty());
  const bool with_config = has(args, "--config");
  if (with_config) {
    for (const char* single :
         {"--plugin", "--device", "--addr", "--id", "--settings", "--cache", "--fields"}) {
      HOST_CHECK(!has(args, single));
    }
  } else {
    HOST_CHECK(o.devices.size() == 1);
  }
  const bool floor =
      !has(args, "--no-interval-floor") && config.find("no_interval_floor") == std::string::npos;
  if (floor) {
    HOST_CHECK(o.interval_ms >= znehost::kMinIntervalMs);
  }
  std::set<uint32_t> ids;
  for (const znehost::DeviceSpec& spec : o.devices) {
    HOST_CHECK(ids.insert(spec.id).second);
    HOST_CHECK(spec.addr <= 255);
    HOST_CHECK(!floor ||
               spec.interval_ms.value_or(znehost::kMinIntervalMs) >= znehost::kMinIntervalMs);
    HOST_CHECK(!has(args, "--interval-ms") || !spec.interval_ms);
    HOST_CHECK(!has(args, "--timeout-ms") || !spec.timeout_ms);
  }
  HOST_CHECK(o.timeout_ms >= 1);
  if (o.history.empty()) {
    HOST_CHECK(!has(args, "--history-sync") && !has(args, "--history-wait-ms") &&
               !has(args, "--history-keep"));
  }
  return 0;
}
