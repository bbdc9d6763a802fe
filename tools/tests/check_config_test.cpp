// `zne-host check-config FILE` as a user meets it: the real program over config files with
// several problems at once, each reported with its file, line and column; good ones with what a
// run would poll; and no port opened either way.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

using host_testing::Process;
using host_testing::TempDir;

namespace {

using namespace std::chrono_literals;

// Splits at each newline, keeping empty lines: "a\n\nb\n" gives "a", "" and "b". A final newline
// adds no empty entry, so the size is the number of lines printed, which both tests below check
// exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Text that does not end in a newline still counts as a line, so stray output at the end shows
  // up in the count.
  if (!line.empty()) {
    lines.push_back(line);
  }
  return lines;
}

// One faulty config: `text` is written as site.json, and `problems` must list what the program
// prints in the same order. Each entry need only be the beginning of its line, so it can stop
// before a limit or a system message.
struct BadConfig {
  const char* name;
  std::string text;
  // Each problem's line after "zne-host: config site.json:", in order; "@" stands for the
  // folder of the config.
  std::vector<std::string> problems;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadConfig; without it a failing case would be shown as raw bytes.
void PrintTo(const BadConfig& c, std::ostream* os) {
  *os << c.name;
}

class CheckConfigBad : public testing::TestWithParam<BadConfig> {};

// Every problem on its own line at its place, then their count; exit 2, nothing on standard
// output.
TEST_P(CheckConfigBad, ReportsEveryProblemAtItsPlace) {
  const BadConfig& c = GetParam();
  const TempDir dir;
  dir.write("settings.json", "{\"appSetting\": {\"b_mode\": \"1\"},\n  \"x\": }\n");
  dir.write("fields.json", "{\"reg22\": {\"name\": \"t\", \"scale\": \"ten\"}}\n");
  dir.write("short.cache", "abc");
  const std::string config = dir.write("site.json", c.text);
  Process p({"check-config", config});
  EXPECT_EQ(p.finish(10s), 2) << p.err();
  EXPECT_EQ(p.out(), "");
  const std::vector<std::string> lines = lines_of(p.err());
  // One line for each problem and one for the count. It must be an ASSERT: the loop indexes
  // `lines` by problem and would run past the end if there were fewer.
  ASSERT_EQ(lines.size(), c.problems.size() + 1) << p.err();
  for (std::size_t i = 0; i < c.problems.size(); ++i) {
    std::string expected = c.problems[i];
    // Repeats until no "@" is left, as a text may hold several: the history problem names both the
    // folder and the file in it. The folder's path ends in a slash, so the file name follows "@"
    // directly.
    for (std::size_t at; (at = expected.find('@')) != std::string::npos;) {
      expected.replace(at, 1, dir.file(""));
    }
    // A problem of another file (a settings file, a field map) names that file: "~" stands for
    // it, at the start of the expected text.
    const std::string lead = expected[0] == '~' ? "zne-host: " : "zne-host: config " + config + ":";
    // The mark goes only after `lead` has been chosen by it.
    if (expected[0] == '~') {
      expected.erase(0, 1);
    }
    // Compares only as much of the line as is expected. A line shorter than that is cut at its own
    // end and so fails to match instead of throwing.
    EXPECT_EQ(lines[i].substr(0, lead.size() + expected.size()), lead + expected)
        << "wanted: " << expected;
  }
  EXPECT_EQ(lines.back(), "zne-host: config " + config + ": " + std::to_string(c.problems.size()) +
                              (c.problems.size() == 1 ? " problem" : " problems"));
}

// Places are line:column, counted from 1. A bad value is reported where the value starts (the 5 of
// interval_ms at 1:17), an unknown key at the key ("formt" at 1:34). A fault inside a named file
// has two places: 1:12 in site.json, where the file is named, then 1:34 in fields.json. In
// HistoryKeysWithoutHistory the second device is {}: its id defaults to 1 and collides, and having
// no id value to point at, the problem is placed at its brace, 1:48.
INSTANTIATE_TEST_SUITE_P(
    Configs, CheckConfigBad,
    testing::Values(
        BadConfig{"KeysAndValues",
                  "{\"interval_ms\": 5, \"rounds\": -1, \"formt\": \"text\",\n"
                  " \"devices\": [{\"device\": \"tcp://127.0.0.1:1502\", \"adr\": 1,\n"
                  "   \"id\": 1}, {\"device\": \"tcp://127.0.0.1:1503\", \"id\": 1}]}\n",
                  {"1:17: interval_ms: must be an integer 100 to 86400000",
                   "1:30: rounds: must be an integer 0 to",
                   "1:34: unknown key \"formt\" (did you mean 'format'?)",
                   "2:49: devices[0]: unknown key \"adr\" (did you mean 'addr'?)",
                   "3:55: devices[1]: id 1 is also the id of devices[0]"}},
        BadConfig{
            "UrisAddressesAndFiles",
            "{\"metrics\": \"localhost:9108\", \"history\": \"site.json/h.db\",\n"
            " \"devices\": [\n"
            "  {\"device\": \"serial:/dev/ttyS0?parity=weird\", \"cache\": \"short.cache\"},\n"
            "  {\"device\": \"udp://1.2.3.4\", \"id\": 2, \"plugin\": \"none.so\"}]}\n",
            {"1:13: metrics: 'localhost:9108': 'localhost' is not a numeric IPv4 address",
             "1:42: history: @site.json/ (of @site.json/h.db) is not a folder",
             "3:14: devices[0].device: device serial:/dev/ttyS0?parity=weird: unknown "
             "parity 'weird'",
             "3:57: devices[0].cache: cache @short.cache holds 3 bytes, not a 225-byte "
             "record",
             "4:14: devices[1].device:", "4:50: devices[1].plugin: @none.so: No such file"}},
        BadConfig{"SettingsAndFieldMapFiles",
                  "{\"fields\": \"fields.json\", \"quiet\": 1,\n"
                  " \"devices\": [{\"settings\": \"settings.json\", \"timeout_ms\": 0}]}\n",
                  {"1:12: fields: fields @fields.json:1:34: reg22: scale must be a number",
                   "1:36: quiet: must be true or false",
                   "2:27: devices[0].settings: settings @settings.json:2:8: Syntax error",
                   "2:58: devices[0].timeout_ms: must be an integer 1 to"}},
        BadConfig{"NoDevices",
                  "{\"quiet\": \"yes\", \"devices\": []}\n",
                  {"1:11: quiet: must be true or false",
                   "1:29: devices: expected {\"devices\": [ ... ]} with at least one device"}},
        BadConfig{"HistoryKeysWithoutHistory",
                  "{\"history_keep\": \"90d\", \"devices\": [{\"id\": 1}, {}]}\n",
                  {"1:18: history_keep: needs \"history\": FILE",
                   "1:48: devices[1]: id 1 is also the id of devices[0]"}},
        BadConfig{"NotJson", "{\"devices\": [}\n", {"1:14: "}}),
    [](const testing::TestParamInfo<BadConfig>& param) { return std::string(param.param.name); });

// A sound config: exit 0, nothing on standard error, and the run it makes, defaults filled in,
// without a connection to the unit it names.
TEST(CheckConfig, ASoundConfigIsSummedUpWithoutOpeningAPort) {
  const TempDir dir;
  // A real listener plays the unit, so that a connection would be noticed. It is non-blocking so
  // that the accept at the end returns at once when nobody has connected.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in where = host_testing::loopback_address();
  socklen_t len = sizeof where;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // Reads back the address the socket is really bound to; its port goes into the config.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&where), &len), 0);
  const std::string unit = host_testing::tcp_uri(ntohs(where.sin_port));
  dir.write("settings.json", "{\"appSetting\": {\"b_mode\": \"1\"}}\n");
  // Each device leaves out something the other sets, to show the defaults: the first has no
  // timeout_ms (2000 ms), the second no addr (unit 1). The interval at the top applies to both.
  const std::string config =
      dir.write("site.json",
                "{\"interval_ms\": 500, \"history\": \"h.db\", \"history_keep\": \"12h\",\n"
                " \"metrics\": \"127.0.0.1:9108\", \"format\": \"jsonl\", \"quiet\": true,\n"
                " \"devices\": [{\"device\": \"" +
                    unit +
                    "\", \"addr\": 7, \"id\": 3, \"name\": \"hall\",\n"
                    "   \"settings\": \"settings.json\", \"cache\": \"3.cache\",\n"
                    "   \"fields\": {\"reg22\": {\"name\": \"t\"}}},\n"
                    "  {\"device\": \"serial:/dev/ttyUSB0?baud=19200&parity=even\", \"id\": "
                    "4, \"timeout_ms\": 900}]}\n");
  Process p({"check-config", config});
  EXPECT_EQ(p.finish(10s), 0) << p.err();
  EXPECT_EQ(p.err(), "");
  const std::vector<std::string> lines = lines_of(p.out());
  ASSERT_EQ(lines.size(), 10u) << p.out();
  EXPECT_EQ(lines[0], "config " + config + ": ok, 2 devices");
  EXPECT_EQ(lines[1], "device 3 \"hall\": " + unit + " unit 7, every 500 ms, timeout 2000 ms");
  // A pattern, since the plug-in's folder depends on where the program is; regex_match still
  // demands the whole line. The counts are b_mode in settings.json and reg22 in the inline field
  // map.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("  plug-in .*/tq8240r\\.so; settings 1 key; "
                                                    "cache .*/3\\.cache; field map 1 fields")))
      << lines[2];
  EXPECT_EQ(lines[3],
            "device 4: serial:/dev/ttyUSB0?baud=19200&parity=even unit 1, every 500 ms, timeout "
            "900 ms");
  EXPECT_EQ(lines[5], "rounds: until stopped");
  // The relative h.db is taken from the config's folder. Only the 12h comes from the config; sync
  // and wait are defaults.
  EXPECT_EQ(lines[6], "history: " + dir.file("h.db") + " (sync full, wait 10000 ms, keep 12h)");
  EXPECT_EQ(lines[7], "metrics: 127.0.0.1:9108");
  EXPECT_EQ(lines[8], "mqtt: none");
  EXPECT_EQ(lines[9], "output: jsonl, quiet");
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  // The kernel completes connections to a listening socket by itself and queues them, so one made
  // during the run would still be waiting here although the program has ended. A failing accept
  // means there was none.
  EXPECT_LT(accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
  close(listener);
}

}  // namespace
