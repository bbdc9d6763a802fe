// The options of each command, as its parser takes them; zne-host(1) names every one (a test
// checks it against this table).
#pragma once

#include <map>
#include <set>
#include <string>

namespace znehost::cli {

struct CommandOptions {
  std::set<std::string> with_value;  // "--db FILE"
  std::set<std::string> flags;       // "--quiet"
};

inline const std::map<std::string, CommandOptions>& command_options() {
  static const std::map<std::string, CommandOptions> kTable = {
      {"run",
       {{"--plugin",
         "--device",
         "--addr",
         "--id",
         "--settings",
         "--config",
         "--rounds",
         "--interval-ms",
         "--timeout-ms",
         "--history",
         "--history-sync",
         "--history-wait-ms",
         "--history-keep",
         "--history-keep-5m",
         "--history-keep-1h",
         "--cache",
         "--format",
         "--metrics",
         "--fields",
         "--mqtt",
         "--mqtt-ca",
         "--mqtt-user",
         "--mqtt-password-file",
         "--mqtt-client-id",
         "--mqtt-topic",
         "--mqtt-qos",
         "--mqtt-discovery-prefix",
         "--mqtt-republish-s",
         "--web-config"},
        {"--quiet", "--plugin-log", "--no-interval-floor", "--mqtt-per-value",
         "--mqtt-no-retain"}}},
      {"history",
       {{"--db", "--device", "--last", "--since", "--until", "--format", "--fields", "--columns",
         "--step"},
        {"--alarms"}}},
      {"decode", {{"--file", "--format", "--fields"}, {}}},
      {"check-config", {{}, {}}},
      {"hash-password", {{"--cost"}, {}}},
      // -w and -c are read as --warning and --critical.
      {"check",
       {{"--warning", "--critical", "--from", "--plugin", "--device", "--addr", "--id",
         "--settings", "--config", "--timeout-ms", "--fields"},
        {"--no-interval-floor"}}},
  };
  return kTable;
}

}  // namespace znehost::cli
