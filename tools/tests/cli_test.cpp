// The zne-host program as a user runs it: its commands, its errors and exit statuses, its
// signals, and history that survives the program being killed.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "storage_support.h"
#include "support.h"

using host_testing::count_events;
using host_testing::distinct_registers;
using host_testing::fetch_metrics;
using host_testing::free_port;
using host_testing::of;
using host_testing::parse_jsonl;
using host_testing::Process;
using host_testing::quiet;
using host_testing::tcp_uri;
using host_testing::TempDir;
using storage_testing::query;

namespace {

// The longest a test waits for the program to end or to print what is looked for. Waits return as
// soon as their condition holds, so a passing run does not pay for the length.
constexpr std::chrono::milliseconds kLimit{10000};

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Runs the program to its end and collects what it left. The output is taken after finish, so it
// is the output of the whole run.
Result run_program(const std::vector<std::string>& args) {
  Process p(args);
  const int status = p.finish(kLimit);
  return {status, p.out(), p.err()};
}

// `text` with "@DIR" replaced by `dir` and "@PORT" by `port`.
std::string fill_in(std::string text, const std::string& dir, uint16_t port) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"@DIR", dir},
        std::pair<std::string, std::string>{"@PORT", std::to_string(port)}}) {
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key)) {
      text.replace(pos, key.size(), value);
    }
  }
  return text;
}

tqsim::Options sim_options(const tqsim::Registers& regs) {
  tqsim::Options o;
  o.registers = regs;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors: one line on stderr naming what failed and why, and the documented exit status.

struct ErrorCase {
  // Also becomes part of the googletest name through the lambda at the end of the suite, so it
  // must be unique among the cases and made of letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;  // "@DIR" is replaced by the test's directory, "@PORT" by a
                                  // refused port
  int status;
  // It is searched for, not matched against the whole line, so it can be any telling part of the
  // message. Brackets, question marks and plus signs meant literally need a double backslash here.
  const char* message;  // a regular expression the stderr line must contain
};

// googletest finds this function by argument-dependent lookup, so it has to stand in the same
// namespace as ErrorCase. Without it a failing case would be shown as a dump of the struct's
// bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ProgramErrors : public ::testing::TestWithParam<ErrorCase> {
 protected:
  // Each case gets the full set of files in a directory of its own, whichever of them it uses.
  // Many expected messages give a line and a column, so the spacing inside these texts matters:
  // adding a blank before a key shifts the position that a case further down expects.
  void SetUp() override {
    // The doubled comma is on the second line, which is why the cases that read this file expect a
    // position starting with 2.
    dir_.write("bad.json", "{\n  \"appSetting\": {\"b_mode\": 3,,}\n}\n");
    dir_.write("array.json", "[1, 2]\n");
    dir_.write("addr.json", "{\"devices\": [{\"device\": \"sim\", \"addr\": 300}]}\n");
    dir_.write("unknown_key.json", "{\"devices\": [{\"devcie\": \"sim\"}]}\n");
    dir_.write("no_devices.json", "{\"devices\": []}\n");
    // A wrong value is reported where the value starts, not where its key does. Here the key takes
    // columns 2 to 10, the colon 11 and the blank 12, so the number is at column 13, as the case
    // expects.
    dir_.write("metrics_number.json",
               "{\"metrics\": 9108, \"devices\": [{\"device\": \"sim\"}]}\n");
    // Config typos and wrong values, at every level.
    dir_.write("top_typo.json", "{\"metrcis\": \"127.0.0.1:9108\", \"devices\": [{}]}\n");
    // An unknown key is reported at the key itself. It stands on the third line after three
    // blanks, which gives 3:4.
    dir_.write("nested_typo.json",
               "{\"devices\": [\n  {\"device\": \"sim\",\n   \"intreval_ms\": 500}]}\n");
    dir_.write("far_key.json", "{\"colour\": \"red\", \"devices\": [{}]}\n");
    dir_.write("interval_string.json", "{\"interval_ms\": \"500\", \"devices\": [{}]}\n");
    dir_.write("interval_floor.json", "{\"interval_ms\": 10, \"devices\": [{}]}\n");
    // The first device is valid, so the message has to name the second one, devices[1]. Its value
    // 5 is the 41st character of the line, hence 1:41.
    dir_.write("device_floor.json", "{\"devices\": [{\"id\": 2}, {\"interval_ms\": 5}]}\n");
    dir_.write("device_timeout.json", "{\"devices\": [{\"timeout_ms\": 0}]}\n");
    // The file does name a history, so the unit is the one thing wrong with it. keep_alone.json
    // below is the reverse: a good duration without a history.
    dir_.write("keep_unit.json",
               "{\"history\": \"h.db\", \"history_keep\": \"90x\", \"devices\": [{}]}\n");
    dir_.write("keep_alone.json", "{\"history_keep\": \"90d\", \"devices\": [{}]}\n");
    dir_.write("quiet_string.json", "{\"quiet\": \"yes\", \"devices\": [{}]}\n");
    dir_.write("format_xml.json", "{\"format\": \"xml\", \"devices\": [{}]}\n");
    // The password has no key of its own: only a file names it.
    dir_.write(
        "mqtt_password.json",
        "{\"mqtt\": {\"url\": \"mqtt://127.0.0.1\", \"password\": \"x\"}, \"devices\": [{}]}\n");
    dir_.write("mqtt_url.json", "{\"mqtt\": \"http://127.0.0.1\", \"devices\": [{}]}\n");
    dir_.write("sync_mode.json",
               "{\"history\": \"h.db\", \"history_sync\": \"off\", \"devices\": [{}]}\n");
    dir_.write("web_typo.yml", "tls_server_config:\n  cert_fle: a.crt\n  key_file: a.key\n");
    // Together with long.bin below, this gives a file well short of a record and one that is a
    // single byte too long, at 226 bytes against 225.
    dir_.write("short.bin", std::string(100, '\0'));
    // Exactly the size of a record, so the case that passes both HEX and --file fails for giving
    // both and not for the file's length.
    dir_.write("record.bin", std::string(225, '\0'));
    sqlite3* db = nullptr;
    sqlite3_open(dir_.file("newer.db").c_str(), &db);
    // The version is one above the 3 that the program's message names as its own, the smallest
    // step that must be refused.
    sqlite3_exec(db, "CREATE TABLE records (id INTEGER); PRAGMA user_version = 4;", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    // An SQLite database starts with a fixed header text. This file is large enough to hold one
    // but does not, so SQLite reports that it is not a database.
    dir_.write("not_a_db.db", std::string(4096, 'x'));
    // The limit is 64 levels, so the 65th bracket, at column 65, is the one reported. With 100000
    // levels, a parser that went down one call per level without a limit could run out of stack
    // before it reached the end.
    dir_.write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
    // The first object is complete and valid by itself. What must be refused is the second one
    // after it, which a parser that stops at the end of the first value would miss.
    dir_.write("trailing.json", "{\"appSetting\": {}} {\"x\": 1}\n");
    dir_.write("duplicate_key.json", "{\"appSetting\": {}, \"appSetting\": {\"b_mode\": 3}}");
    // The two devices with id 7 are not neighbours, so the check has to look at more than the
    // entry just before. The message names both positions, 2 and 0.
    dir_.write(
        "duplicate_id.json",
        "{\"devices\": [{\"device\": \"sim\", \"id\": 7}, {\"device\": \"sim\", \"id\": 8},\n"
        "             {\"device\": \"sim\", \"id\": 7}]}\n");
    // The file holds the six characters of a JSON escape, and the NUL appears when the string is
    // decoded. Used as a C string, the URI would end right after the host and lose its port.
    dir_.write("nul_uri.json", "{\"devices\": [{\"device\": \"tcp://127.0.0.1\\u0000:502\"}]}\n");
    // Keys holding control characters, raw (as jsoncpp takes them) and escaped.
    dir_.write("control_key.json", "{\"devices\": [{\"dev\x1b[2Jice\": \"sim\"}]}");
    dir_.write("control_duplicate_key.json", "{\"a\\tb\": 1, \"a\\tb\": 2}");
    dir_.write("long.bin", std::string(226, '\0'));
    // 200 MB that take no disk: refused by its size before it is read.
    dir_.write("huge.json", "");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. The program therefore has to look at the file's type without waiting, or the
    // cases using it would hang.
    if (truncate(dir_.file("huge.json").c_str(), 200 * 1024 * 1024) != 0 ||
        mkfifo(dir_.file("fifo").c_str(), 0600) != 0) {
      throw std::runtime_error("cannot make the test's files");
    }
  }

  // Fills in the case's arguments at the time of the call, when the directory and the port exist.
  // The case table itself is built before any fixture is.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    for (const std::string& a : GetParam().args) {
      out.push_back(fill_in(a, dir_.file(""), closed_.port()));
    }
    return out;
  }

  TempDir dir_;
  // Kept for the life of the test because two kinds of case need it: connecting to this port is
  // refused, and listening on it fails because the port is in use.
  host_testing::ClosedPort closed_;
};

TEST_P(ProgramErrors, OneLineOnStderrAndTheExitStatus) {
  const Result r = run_program(args());
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  // A program that fails on its arguments or files must leave standard output empty, so that a
  // reader of the records does not take a message for data.
  EXPECT_TRUE(r.out.empty()) << r.out;
  ASSERT_FALSE(r.err.empty());
  // The first newline has to be the last character. This relies on the ASSERT above: on an empty
  // string find gives npos and size() - 1 wraps round to that same value, so the comparison would
  // hold with nothing printed.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
  EXPECT_EQ(r.err.rfind("zne-host: ", 0), 0u) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(GetParam().message))) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramErrors,
    ::testing::Values(
        ErrorCase{"no_command", {}, 2, "no command"},
        ErrorCase{"unknown_command", {"poll"}, 2, "unknown command 'poll'"},
        ErrorCase{"unknown_option", {"run", "--speed", "9"}, 2, "unknown option --speed"},
        ErrorCase{"missing_value", {"run", "--rounds"}, 2, "--rounds needs a value"},
        ErrorCase{"bad_number", {"run", "--rounds", "ten"}, 2, "--rounds: 'ten' is not a number"},
        ErrorCase{"addr_out_of_range", {"run", "--addr", "256"}, 2, "--addr: 256 is out of range"},
        ErrorCase{"bad_format", {"run", "--format", "xml"}, 2, "unknown format 'xml'"},
        ErrorCase{"mqtt_not_a_url",
                  {"run", "--mqtt", "tcp://127.0.0.1:1883"},
                  2,
                  "--mqtt: 'tcp://127.0.0.1:1883' is not an MQTT URL"},
        ErrorCase{"mqtt_user_in_url",
                  {"run", "--mqtt", "mqtt://me:pw@127.0.0.1"},
                  2,
                  "--mqtt: .* holds a path, a user or a query"},
        ErrorCase{"mqtt_option_without_url",
                  {"run", "--mqtt-user", "me"},
                  2,
                  "--mqtt-user needs --mqtt URL"},
        ErrorCase{"mqtt_qos_two",
                  {"run", "--mqtt", "mqtt://127.0.0.1", "--mqtt-qos", "2"},
                  2,
                  "--mqtt-qos: 2 is out of range \\(0 to 1\\)"},
        ErrorCase{"mqtt_ca_without_tls",
                  {"run", "--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/etc/ssl/ca.pem"},
                  2,
                  "a CA file is for mqtts://"},
        ErrorCase{"mqtt_password_file_missing",
                  {"run", "--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "me", "--mqtt-password-file",
                   "/nonexistent/pw"},
                  2,
                  "mqtt password file /nonexistent/pw: No such file"},
        ErrorCase{"metrics_host_name",
                  {"run", "--metrics", "localhost:9108"},
                  2,
                  "--metrics: .*'localhost' is not a numeric IPv4 address"},
        ErrorCase{"metrics_without_port",
                  {"run", "--metrics", "127.0.0.1"},
                  2,
                  "--metrics: '127.0.0.1' is not ADDR:PORT"},
        ErrorCase{"web_config_typo",
                  {"run", "--metrics", "127.0.0.1:9108", "--web-config", "@DIR/web_typo.yml"},
                  2,
                  "web config .*web_typo.yml: tls_server_config: cert_fle: unknown key"},
        ErrorCase{"web_config_missing",
                  {"run", "--metrics", "127.0.0.1:9108", "--web-config", "@DIR/none.yml"},
                  2,
                  "web config .*none.yml: cannot open: No such file"},
        ErrorCase{"web_config_without_metrics",
                  {"run", "--web-config", "@DIR/web_typo.yml"},
                  2,
                  "--web-config: needs --metrics"},
        ErrorCase{"hash_password_cost",
                  {"hash-password", "--cost", "14"},
                  2,
                  "--cost: 14 is out of range"},
        ErrorCase{"metrics_port_negative",
                  {"run", "--metrics", "127.0.0.1:-1"},
                  2,
                  "--metrics: .*the port must be a number 0 to 65535"},
        ErrorCase{"metrics_port_too_high",
                  {"run", "--metrics", "127.0.0.1:65536"},
                  2,
                  "the port must be a number 0 to 65535"},
        ErrorCase{"metrics_ipv6_without_brackets",
                  {"run", "--metrics", "::1:9108"},
                  2,
                  "IPv6 address goes in brackets"},
        ErrorCase{"metrics_in_config_not_a_string",
                  {"run", "--config", "@DIR/metrics_number.json"},
                  2,
                  "metrics_number\\.json:1:13: metrics: must be a string"},
        ErrorCase{"config_top_level_typo",
                  {"run", "--config", "@DIR/top_typo.json"},
                  2,
                  "top_typo\\.json:1:2: unknown key \"metrcis\" \\(did you mean 'metrics'\\?\\)\n"},
        ErrorCase{"config_device_typo",
                  {"run", "--config", "@DIR/nested_typo.json"},
                  2,
                  "nested_typo\\.json:3:4: devices\\[0\\]: unknown key \"intreval_ms\" "
                  "\\(did you mean 'interval_ms'\\?\\)\n"},
        ErrorCase{"config_key_near_none",
                  {"run", "--config", "@DIR/far_key.json"},
                  2,
                  "far_key\\.json:1:2: unknown key \"colour\"\n"},
        ErrorCase{"config_interval_not_a_number",
                  {"run", "--config", "@DIR/interval_string.json"},
                  2,
                  "interval_string\\.json:1:17: interval_ms: must be an integer 100 to 86400000"},
        ErrorCase{"config_interval_below_floor",
                  {"run", "--config", "@DIR/interval_floor.json"},
                  2,
                  "interval_floor\\.json:1:17: interval_ms: must be an integer 100 to 86400000"},
        ErrorCase{"config_device_interval_below_floor",
                  {"run", "--config", "@DIR/device_floor.json"},
                  2,
                  "device_floor\\.json:1:41: devices\\[1\\]\\.interval_ms: must be an integer 100 "
                  "to"},
        ErrorCase{"config_device_timeout_zero",
                  {"run", "--config", "@DIR/device_timeout.json"},
                  2,
                  "devices\\[0\\]\\.timeout_ms: must be an integer 1 to 86400000"},
        ErrorCase{"config_history_keep_unit",
                  {"run", "--config", "@DIR/keep_unit.json"},
                  2,
                  "keep_unit\\.json:1:37: history_keep: \"90x\" is not a duration"},
        ErrorCase{"config_history_keep_without_history",
                  {"run", "--config", "@DIR/keep_alone.json"},
                  2,
                  "history_keep: needs \"history\": FILE"},
        ErrorCase{"config_quiet_not_a_boolean",
                  {"run", "--config", "@DIR/quiet_string.json"},
                  2,
                  "quiet: must be true or false"},
        ErrorCase{"config_mqtt_password",
                  {"run", "--config", "@DIR/mqtt_password.json"},
                  2,
                  "mqtt: unknown key \"password\""},
        ErrorCase{"config_mqtt_url",
                  {"run", "--config", "@DIR/mqtt_url.json"},
                  2,
                  "mqtt: 'http://127.0.0.1' is not an MQTT URL"},
        ErrorCase{"config_unknown_format",
                  {"run", "--config", "@DIR/format_xml.json"},
                  2,
                  "format: unknown format \"xml\" \\(text, jsonl or influx\\)"},
        ErrorCase{"config_unknown_history_sync",
                  {"run", "--config", "@DIR/sync_mode.json"},
                  2,
                  "history_sync: unknown mode \"off\" \\(full or normal\\)"},
        ErrorCase{"interval_below_floor",
                  {"run", "--interval-ms", "10"},
                  2,
                  "--interval-ms: 10 is out of range \\(100 to 86400000; --no-interval-floor"},
        ErrorCase{"history_keep_zero",
                  {"run", "--history", "@DIR/h.db", "--history-keep", "0d"},
                  2,
                  "--history-keep: \"0d\" is out of range"},
        ErrorCase{"history_keep_without_history",
                  {"run", "--history-keep", "12h"},
                  2,
                  "--history-keep needs --history FILE"},
        ErrorCase{"metrics_port_taken",
                  {"run", "--rounds", "1", "--metrics", "127.0.0.1:@PORT"},
                  1,
                  "metrics: cannot listen on 127\\.0\\.0\\.1:\\d+ \\(the port is in use"},
        ErrorCase{"plugin_missing",
                  {"run", "--plugin", "@DIR/none.so", "--rounds", "1"},
                  1,
                  "cannot load plug-in .*none\\.so: .*No such file"},
        ErrorCase{"plugin_without_entry",
                  {"run", "--plugin", NO_ENTRY_PLUGIN, "--rounds", "1"},
                  1,
                  "has no get_providers: .*undefined symbol: get_providers"},
        ErrorCase{"settings_unreadable",
                  {"run", "--settings", "@DIR/none.json"},
                  2,
                  "settings .*none\\.json: cannot open: No such file"},
        ErrorCase{"settings_invalid",
                  {"run", "--settings", "@DIR/bad.json"},
                  2,
                  "settings .*bad\\.json:2:\\d+: "},
        ErrorCase{"settings_nested_too_deep",
                  {"run", "--settings", "@DIR/deep.json"},
                  2,
                  "settings .*deep\\.json:1:65: nested deeper than 64 levels"},
        ErrorCase{"settings_trailing_data",
                  {"run", "--settings", "@DIR/trailing.json"},
                  2,
                  "settings .*trailing\\.json:1:\\d+: "},
        ErrorCase{"settings_duplicate_key",
                  {"run", "--settings", "@DIR/duplicate_key.json"},
                  2,
                  "settings .*duplicate_key\\.json:1:\\d+: Duplicate key: 'appSetting'"},
        ErrorCase{"settings_directory",
                  {"run", "--settings", "@DIR"},
                  2,
                  "settings .*: is a directory, not a regular file"},
        ErrorCase{"settings_fifo",
                  {"run", "--settings", "@DIR/fifo"},
                  2,
                  "settings .*fifo: is a FIFO, not a regular file"},
        ErrorCase{"config_fifo",
                  {"run", "--config", "@DIR/fifo"},
                  2,
                  "config .*fifo: is a FIFO, not a regular file"},
        ErrorCase{"config_device",
                  {"run", "--config", "/dev/null"},
                  2,
                  "config /dev/null: is a character device, not a regular file"},
        ErrorCase{"config_too_large",
                  {"run", "--config", "@DIR/huge.json"},
                  2,
                  "config .*huge\\.json: larger than 16777216 bytes"},
        ErrorCase{"config_nested_too_deep",
                  {"run", "--config", "@DIR/deep.json"},
                  2,
                  "config .*deep\\.json:1:65: nested deeper than 64 levels"},
        ErrorCase{"config_duplicate_id",
                  {"run", "--config", "@DIR/duplicate_id.json"},
                  2,
                  "devices\\[2\\]: id 7 is also the id of devices\\[0\\]"},
        ErrorCase{"uri_with_nul",
                  {"run", "--config", "@DIR/nul_uri.json"},
                  2,
                  "device URI holds the control character 0x00"},
        ErrorCase{"uri_with_newline",
                  {"run", "--device", "tcp://127.0.0.1:502\nx"},
                  2,
                  "argument 2 holds the control character 0x0a"},
        ErrorCase{"cache_directory",
                  {"run", "--cache", "@DIR", "--rounds", "1"},
                  2,
                  "cache .*: is a directory, not a regular file"},
        ErrorCase{"cache_device",
                  {"run", "--cache", "/dev/zero", "--rounds", "1"},
                  2,
                  "cache /dev/zero: .*not a regular file"},
        ErrorCase{"cache_fifo",
                  {"run", "--cache", "@DIR/fifo", "--rounds", "1"},
                  2,
                  "cache .*fifo: is a FIFO, not a regular file"},
        ErrorCase{"cache_one_byte_long",
                  {"run", "--cache", "@DIR/long.bin", "--rounds", "1"},
                  2,
                  "cache .*long\\.bin holds 226 bytes, not a 225-byte record"},
        ErrorCase{"settings_not_object",
                  {"run", "--settings", "@DIR/array.json"},
                  2,
                  "array\\.json: not a JSON object"},
        ErrorCase{"config_invalid",
                  {"run", "--config", "@DIR/bad.json"},
                  2,
                  "config .*bad\\.json:2:\\d+: "},
        ErrorCase{"config_bad_addr",
                  {"run", "--config", "@DIR/addr.json"},
                  2,
                  "devices\\[0\\]\\.addr: must be an integer 0 to 255"},
        ErrorCase{"config_unknown_key",
                  {"run", "--config", "@DIR/unknown_key.json"},
                  2,
                  "unknown_key\\.json:1:15: devices\\[0\\]: unknown key \"devcie\" \\(did you mean "
                  "'device'\\?\\)"},
        ErrorCase{"config_control_character_in_key",
                  {"run", "--config", "@DIR/control_key.json"},
                  2,
                  "devices\\[0\\]: unknown key \"dev\\\\u001b\\[2Jice\"\n"},
        ErrorCase{"settings_control_character_in_duplicate_key",
                  {"run", "--settings", "@DIR/control_duplicate_key.json"},
                  2,
                  "control_duplicate_key\\.json:1:\\d+: Duplicate key: 'a\\\\u0009b'"},
        ErrorCase{"config_no_devices",
                  {"run", "--config", "@DIR/no_devices.json"},
                  2,
                  "at least one device"},
        ErrorCase{"config_with_device",
                  {"run", "--config", "@DIR/addr.json", "--device", "sim"},
                  2,
                  "--device cannot be combined with --config"},
        ErrorCase{"unknown_uri",
                  {"run", "--device", "udp://1.2.3.4:502"},
                  2,
                  "unknown device URI 'udp://1\\.2\\.3\\.4:502'"},
        ErrorCase{"tcp_without_port", {"run", "--device", "tcp://127.0.0.1"}, 2, "no port"},
        ErrorCase{"tcp_host_with_bracket",
                  {"run", "--device", "tcp://a]:b:502"},
                  2,
                  "device tcp://a\\]:b:502: bad host"},
        ErrorCase{
            "tcp_bracket_in_brackets", {"run", "--device", "tcp://[[::1]:502"}, 2, "bad host"},
        ErrorCase{"bad_baud",
                  {"run", "--device", "serial:/dev/ttyS0?baud=1234"},
                  2,
                  "unsupported baud rate '1234'"},
        ErrorCase{"parity_letter",
                  {"run", "--device", "serial:/dev/ttyS0?baud=9600&parity=E"},
                  2,
                  "device serial:/dev/ttyS0\\?baud=9600&parity=E: unknown parity 'E' \\(none, "
                  "even or odd\\)"},
        ErrorCase{"stop_bits",
                  {"run", "--device", "serial:/dev/ttyS0?stop=1.5"},
                  2,
                  "unknown stop bits '1\\.5' \\(1 or 2\\)"},
        ErrorCase{"data_bits",
                  {"run", "--device", "serial:/dev/ttyS0?parity=odd&data=9"},
                  2,
                  "unknown data bits '9' \\(7 or 8\\)"},
        ErrorCase{"serial_unknown_option",
                  {"run", "--device", "serial:/dev/ttyS0?flow=rtscts"},
                  2,
                  "unknown option 'flow=rtscts' \\(baud=N, parity=none\\|even\\|odd, "
                  "stop=1\\|2, data=7\\|8\\)"},
        ErrorCase{"serial_mode_unknown",
                  {"run", "--device", "serial:/dev/ttyS0?mode=8X1"},
                  2,
                  "unknown mode '8X1' \\(data bits 7 or 8, parity N, E or O"},
        ErrorCase{"serial_mode_with_parity",
                  {"run", "--device", "serial:/dev/ttyS0?parity=odd&mode=8E1"},
                  2,
                  "mode= sets data, parity and stop: give either mode or those"},
        ErrorCase{"serial_option_twice",
                  {"run", "--device", "serial:/dev/ttyS0?baud=9600&baud=19200"},
                  2,
                  "option 'baud' given twice"},
        ErrorCase{"serial_empty_option",
                  {"run", "--device", "serial:/dev/ttyS0?baud=9600&"},
                  2,
                  "unknown option ''"},
        ErrorCase{"cache_wrong_size",
                  {"run", "--cache", "@DIR/short.bin", "--rounds", "1"},
                  2,
                  "cache .*short\\.bin holds 100 bytes, not a 225-byte record"},
        ErrorCase{"history_newer_schema",
                  {"run", "--history", "@DIR/newer.db", "--rounds", "1"},
                  1,
                  "newer\\.db: schema version 4 is newer than this host's 3"},
        ErrorCase{"history_not_a_database",
                  {"history", "--db", "@DIR/not_a_db.db"},
                  1,
                  "not_a_db\\.db: .*not a database"},
        ErrorCase{
            "history_missing", {"history", "--db", "@DIR/none.db"}, 1, "none\\.db: cannot open"},
        ErrorCase{"history_without_db", {"history"}, 2, "--db FILE is required"},
        ErrorCase{"decode_short", {"decode", "00112233"}, 2, "the record is 4 bytes, expected 225"},
        ErrorCase{"decode_bad_hex", {"decode", "0g"}, 2, "not a hex digit at position 2"},
        ErrorCase{"decode_odd_hex", {"decode", "001"}, 2, "odd number of hex digits"},
        ErrorCase{"decode_file_short",
                  {"decode", "--file", "@DIR/short.bin"},
                  2,
                  "the record is 100 bytes, expected 225"},
        ErrorCase{"decode_both",
                  {"decode", "00", "--file", "@DIR/record.bin"},
                  2,
                  "either HEX or --file"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------

// A port that cannot be opened is the device's error, not the end of the run: every round
// reports it, the summary counts it, and the exit status says that no record came.
struct PortFailure {
  // Used as the test's name, so the same rule holds as for ErrorCase: unique, with letters, digits
  // and underscores.
  const char* name;
  std::string device;  // "@DIR" and "@PORT" as for ErrorCase
  const char* message;
};

void PrintTo(const PortFailure& c, std::ostream* os) {
  *os << c.name;
}

class ProgramPortFailure : public ::testing::TestWithParam<PortFailure> {};

// Two rounds are enough to show that the first failure does not end the run. The same checks serve
// a missing device file, a file that is no terminal and a refused connection.
TEST_P(ProgramPortFailure, IsReportedEveryRoundAndEndsWithStatus3) {
  TempDir dir;
  host_testing::ClosedPort closed;
  const std::string uri = fill_in(GetParam().device, dir.file(""), closed.port());
  // The 10 ms interval lies below the least one normally allowed, 100 ms, so --no-interval-floor
  // has to go with it.
  const Result r = run_program({"run", "--device", uri, "--rounds", "2", "--no-interval-floor",
                                "--interval-ms", "10", "--format", "jsonl"});
  EXPECT_EQ(r.status, 3) << r.err;
  const auto errors = of(parse_jsonl(r.out), "error");
  // One device and two rounds give exactly two error events. The ASSERT also keeps the loop below
  // from passing on an empty list.
  ASSERT_EQ(errors.size(), 2u) << r.out;
  for (const Json::Value& e : errors) {
    EXPECT_TRUE(std::regex_search(e["text"].asString(), std::regex(GetParam().message))) << e;
  }
  // regex_match covers the whole of standard error, so nothing but the summary may be there. The
  // dot does not match a newline, so `.+` cannot take in a second line. The last error is quoted
  // in brackets, and the failures count as port errors, not as missing replies.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("zne-host: device 1 \\(.*\\): rounds 2, records 0, stored 0, lost 0, bad "
                        "replies 0, no replies 0, port errors 2 \\(last: .+\\)\n")))
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramPortFailure,
    ::testing::Values(PortFailure{"serial_missing", "serial:@DIR/ttyNone",
                                  "cannot open serial:.*ttyNone: No such file"},
                      PortFailure{"serial_not_a_tty", "serial:/dev/null",
                                  "cannot open serial:/dev/null: not a serial port"},
                      PortFailure{
                          "connection_refused", "tcp://127.0.0.1:@PORT",
                          "cannot connect to tcp://127\\.0\\.0\\.1:\\d+: Connection refused"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The summary of a run: one line per device on standard error.
const std::regex kCleanSummary(
    "zne-host: device 1 \\(sim\\): rounds \\d+, records \\d+, stored 0, "
    "lost 0, "
    "bad replies 0, no replies 0, port errors 0\n");

// With nothing attached, run polls the built-in simulated unit and prints readable blocks; the
// summary names it as the user did, `sim`.
TEST(Program, RunsAgainstTheBuiltInSimulatorByDefault) {
  // No --device is given, so this also shows what the default is.
  const Result r =
      run_program({"run", "--rounds", "2", "--no-interval-floor", "--interval-ms", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, kCleanSummary)) << r.err;
  EXPECT_EQ(host_testing::count_events(r.out, "publish"), 0u) << "text, not JSON";
  const std::regex header(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d  device 1  data 5101  225 bytes\n)");
  // A default-made regex iterator marks the end, so the distance between the two is the number of
  // matches: one header for each of the two rounds.
  EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), header),
                          std::sregex_iterator()),
            2)
      << r.out;
  // The plug-in's own lines only when asked for.
  EXPECT_EQ(r.out.find("[dev 1]"), std::string::npos) << r.out;
  // This run does without --no-interval-floor, since 100 ms is the smallest interval accepted
  // without it.
  const Result with_log =
      run_program({"run", "--rounds", "1", "--interval-ms", "100", "--plugin-log"});
  ASSERT_EQ(with_log.status, 0) << with_log.err;
  EXPECT_NE(with_log.out.find("[dev 1] rvSize is 0\n"), std::string::npos) << with_log.out;
  EXPECT_NE(r.out.find("  alarms: 烟感告警(smoke)=off 水浸告警(water leak)=off"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" dev_id=1 "), std::string::npos);
  EXPECT_NE(r.out.find(" smoke2_alarm=0 "), std::string::npos);
}

// A history database survives the host being killed at any moment while several devices commit
// in batches: it passes the integrity check and holds every record the host reported stored, in
// the order they were published. Killed three times, at different moments, on the same file.
TEST(Program, KilledMidRunLosesNoCommittedRecord) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  // One simulated unit serves four devices that differ in their id. They all write to one
  // database, so commits can hold records of several devices, and the id in a record tells whose
  // it is.
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers(21))));
  std::string config = "{\"devices\": [";
  // The comma goes before each entry but the first. The interval is left out here because the
  // command line below sets it for the four of them.
  for (int id = 1; id <= 4; ++id) {
    config += std::string(id > 1 ? ", " : "") + "{\"device\": \"" + tcp_uri(sim.port()) +
              "\", \"id\": " + std::to_string(id) + "}";
  }
  dir.write("site.json", config + "]}\n");

  // The rows found after the previous kill. The file is not cleared between the rounds of the
  // loop, so each run has to open what the kill before it left and add to that.
  std::size_t rows_before = 0;
  for (const int wanted : {20, 55, 90}) {
    SCOPED_TRACE("killed after " + std::to_string(wanted) + " stored");
    Process p({"run", "--config", dir.file("site.json"), "--no-interval-floor", "--interval-ms",
               "0", "--timeout-ms", "1000", "--history", db, "--format", "jsonl"});
    // Counted as the lines come, so that the reader keeps up with a host polling flat out: a
    // reader that falls behind has whole events dropped, the history's among them.
    std::size_t scanned = 0;
    // Both counters live outside the lambda, which is called again and again with the output so
    // far. They let each call count just the part that is new.
    std::size_t stored = 0;
    ASSERT_TRUE(p.read_until(
        [&](const std::string& out) {
          // Counts up to the last newline and leaves a line still being written for the next call.
          // With "abc\nde" the newline is at 3, four characters are scanned, and the next call
          // starts at "de". If no newline has come yet, rfind gives npos and nothing is counted.
          const std::size_t end = out.rfind('\n');
          if (end != std::string::npos && end + 1 > scanned) {
            stored += count_events(out.substr(scanned, end + 1 - scanned), "history");
            scanned = end + 1;
          }
          return stored >= static_cast<std::size_t>(wanted);
        },
        kLimit))
        << p.err();
    // SIGKILL cannot be caught, so the program has no chance to flush or close anything. What is
    // in the file afterwards is there because it was committed.
    p.kill_now(SIGKILL);
    EXPECT_EQ(p.finish(kLimit), 128 + SIGKILL);

    // Only whole lines: the last one may have been cut by the kill.
    std::string out = p.out();
    // If there is no newline, rfind gives npos, adding 1 wraps to 0, and the text becomes empty
    // instead of keeping a broken line.
    out.resize(out.rfind('\n') + 1);
    const auto events = parse_jsonl(out);
    const auto reported = of(events, "history");
    // More lines may have arrived between the last count and the kill, so the number can be above
    // `wanted`.
    ASSERT_GE(reported.size(), static_cast<std::size_t>(wanted));
    EXPECT_TRUE(of(events, "lost").empty());

    // Opening the database is also what lets SQLite recover from the kill. The check then answers
    // with the single row "ok" when it finds no damage.
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), std::vector<std::string>({"ok"}));
    // Every row reported holds a whole record of the device reported, its own (the record's
    // first byte is the device id).
    for (const Json::Value& h : reported) {
      const std::string row = std::to_string(h["row"].asInt64());
      // Two hex digits and the closing NUL. SQLite's hex() writes upper case with two digits a
      // byte, hence %02X: device 3 gives "03".
      char own[3];
      std::snprintf(own, sizeof own, "%02X", h["device"].asUInt());
      // Device, data id, record length and first byte come back joined as one string, for example
      // "3:5101:225:03". One comparison then catches a row that is missing, cut short or stored
      // under another device.
      EXPECT_EQ(query(db,
                      "SELECT device || ':' || data_id || ':' || length(record) || ':' || "
                      "hex(substr(record, 1, 1)) FROM records WHERE id = " +
                          row),
                std::vector<std::string>({h["device"].asString() + ":5101:225:" + own}))
          << "row " << row;
    }
    // Stored in the order received. (Not compared with the publish events one by one: a host
    // polling flat out outruns a reader on a loaded machine, whose output then loses whole
    // events, and a kill can come before the line that says so.)
    EXPECT_EQ(query(db,
                    "SELECT count(*) FROM records a JOIN records b ON b.id = a.id + 1 "
                    "WHERE b.time_ms < a.time_ms"),
              std::vector<std::string>({"0"}));
    const auto rows = query(db, "SELECT count(*) FROM records");
    ASSERT_EQ(rows.size(), 1u);
    // At least, not exactly: a commit can be done before the line that reports it is out, so the
    // file may hold more rows than were reported. If the earlier runs left 24 rows and this one
    // reported 57, there must be 81 or more.
    ASSERT_GE(std::stoul(rows[0]), rows_before + reported.size());
    // Takes the rows really found, including unreported ones. Adding up the reported numbers would
    // make the next comparison too weak to notice a row lost from an earlier run.
    rows_before = std::stoul(rows[0]);
  }
}

// Another program holding the database's write lock delays storage, never polling: the host
// goes on publishing, reports stored only what was committed before the lock, and stores every
// record once the lock is let go. The lock is taken at the first record, so that the run's
// rounds outlast it whatever the machine's load; what was committed by then is read from the
// database within the lock, not guessed from the output read so far.
TEST(Program, ALockedHistoryDelaysStorageNotPolling) {
  // The run must be long enough for the records already out when the lock is taken plus
  // kWhileLocked more. The ASSERT on `wanted` below checks that.
  constexpr std::size_t kRounds = 60;
  constexpr std::size_t kWhileLocked = 10;
  TempDir dir;
  const std::string db = dir.file("history.db");
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers(23))));
  // Records may wait longer than any wait of the test for the lock: none is lost meanwhile.
  Process p({"run", "--device", tcp_uri(sim.port()), "--rounds", std::to_string(kRounds),
             "--no-interval-floor", "--interval-ms", "20", "--history", db, "--history-wait-ms",
             "60000", "--format", "jsonl"});
  // By the time a record has been published the database is open and has its tables, so the second
  // connection can query them.
  ASSERT_TRUE(p.read_until([](const std::string& out) { return count_events(out, "publish") >= 1; },
                           kLimit))
      << p.err();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // The host may be in the middle of a commit. With a timeout, BEGIN IMMEDIATE waits for its turn
  // instead of failing at once with a busy error.
  sqlite3_busy_timeout(other, 5000);
  // Takes the write lock at once, not at a first write. Other connections can then commit nothing,
  // so the count read next stays true until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM records", -1, &rows, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);
  const auto committed = static_cast<std::size_t>(sqlite3_column_int64(rows, 0));
  // The statement has to be finalized before the connection is closed, because sqlite3_close
  // refuses a connection that still has one open.
  sqlite3_finalize(rows);
  const std::size_t published = count_events(p.out(), "publish");

  // Rounds go on while the lock is held: records published past what was committed, and past
  // what had been seen when the lock was taken.
  const std::size_t wanted = std::max(committed, published) + kWhileLocked;
  // With 3 rows committed and 4 records seen, wanted is 14. A number above kRounds could not be
  // reached by the run, and the wait after this would just time out.
  ASSERT_LE(wanted, kRounds);
  EXPECT_TRUE(p.read_until(
      [&](const std::string& out) { return count_events(out, "publish") >= wanted; }, kLimit))
      << p.err();
  // At most, because the lines for records committed just before the lock may still be on their
  // way. A count above `committed` would mean a record reported as stored that was not in the
  // database.
  EXPECT_LE(count_events(p.out(), "history"), committed)
      << "a record stored while another program held the lock";
  // Nothing was written in this transaction, so the COMMIT does no more than let the lock go.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  const auto events = parse_jsonl(p.out());
  EXPECT_EQ(of(events, "publish").size(), kRounds);
  // Each record published during the lock must be reported stored later, so the two counts meet at
  // kRounds, and the table holds that same number.
  EXPECT_EQ(of(events, "history").size(), kRounds);
  EXPECT_TRUE(of(events, "lost").empty());
  EXPECT_EQ(query(db, "SELECT count(*) FROM records"),
            std::vector<std::string>({std::to_string(kRounds)}));
}

// A record that cannot be stored in time is reported lost with the reason, and the run's status
// says so; polling is not held up meanwhile.
TEST(Program, AHistoryLockedTooLongLosesRecordsWithTheReason) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers(25))));
  // A record may wait 300 ms for the database, against an interval of 200 ms and four rounds. The
  // run is thus long enough to get a record in before the lock, and the wait short enough for the
  // later ones to be given up.
  Process p({"run", "--device", tcp_uri(sim.port()), "--rounds", "4", "--interval-ms", "200",
             "--history", db, "--history-wait-ms", "300", "--format", "jsonl"});
  // Waits for a stored record, not a published one, so that at least one is in the database before
  // the lock is taken.
  ASSERT_TRUE(p.read_until([](const std::string& out) { return count_events(out, "history") >= 1; },
                           kLimit))
      << p.err();
  // From the second record on, another program holds the write lock for the rest of the run.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is held until the program has ended. Rolling back earlier would let the waiting
  // records in, and none might be lost.
  const int status = p.finish(kLimit);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Each record was published, yet the status is not 0: lost history has a status of its own.
  EXPECT_EQ(status, 4) << p.err();
  const auto events = parse_jsonl(p.out());
  EXPECT_EQ(of(events, "publish").size(), 4u);
  const auto stored = of(events, "history");
  const auto lost = of(events, "lost");
  EXPECT_GE(stored.size(), 1u);
  EXPECT_GE(lost.size(), 2u) << p.out();
  // The second record may or may not get in before the lock, so either 1 is stored and 3 are lost
  // or 2 and 2. What is fixed is the sum: no record may go without being reported one way or the
  // other.
  EXPECT_EQ(stored.size() + lost.size(), 4u) << p.out();
  for (const Json::Value& e : lost) {
    EXPECT_NE(e["reason"].asString().find("locked"), std::string::npos) << e;
  }
  EXPECT_TRUE(std::regex_search(p.err(), std::regex("records 4, stored [12], lost [23],")))
      << p.err();
}

// A stop request ends the run at start too, while the host waits for a database another
// program holds locked, and long before that wait would give up.
TEST(Program, StopsAtStartWhileTheHistoryIsLocked) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  // This first run creates the database with its tables, so the run under test meets a finished
  // file that is locked, not a missing one.
  ASSERT_EQ(run_program({"run", "--rounds", "1", "--history", db}).status, 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // Asks for more than the IMMEDIATE used above: with a rollback journal it shuts out readers as
  // well as writers, so the host cannot even look at the schema.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Process p({"run", "--history", db, "--format", "jsonl"});
  // Once the host has the database open it is past its start, waiting for the lock.
  ASSERT_TRUE(host_testing::eventually([&] { return p.holds_open(db); }, 10000)) << p.err();
  const auto stopped = std::chrono::steady_clock::now();
  p.kill_now(SIGTERM);
  // The program must end while the lock is still held. Were the ROLLBACK done first, the host
  // could go on because of the free database, and the test would not show that the signal ended
  // the wait.
  const int status = p.finish(kLimit);
  const auto took = std::chrono::steady_clock::now() - stopped;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_LT(took, std::chrono::seconds(5)) << "the wait at start gives up after 10 s";
  EXPECT_NE(status, 0) << p.err();
  // 128 + SIGTERM would mean that the signal killed the process. Ruling out 0 as well leaves an
  // ordinary exit with an error status, which fits a run that ended before it polled anything.
  EXPECT_NE(status, 128 + SIGTERM) << "the signal ends the run, not the process" << p.err();
  EXPECT_TRUE(p.out().empty()) << p.out();
}

class ProgramSignal : public ::testing::TestWithParam<int> {};

// SIGINT or SIGTERM (or SIGHUP) ends an endless run cleanly: status 0, and the last record is in
// the cache.
TEST_P(ProgramSignal, EndsARunCleanly) {
  TempDir dir;
  const std::string cache = dir.file("cache.bin");
  Process p(
      {"run", "--no-interval-floor", "--interval-ms", "20", "--format", "jsonl", "--cache", cache});
  // There is no --rounds, so the run goes on until the signal. Waiting for two records makes sure
  // that it is in its polling loop by then.
  ASSERT_TRUE(p.read_until([](const std::string& out) { return count_events(out, "publish") >= 2; },
                           kLimit));
  p.kill_now(GetParam());
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  // Matches the whole of standard error, so the signal must not add a message of its own.
  EXPECT_TRUE(std::regex_match(p.err(), kCleanSummary)) << p.err();
  const auto publishes = of(parse_jsonl(p.out()), "publish");
  ASSERT_FALSE(publishes.empty());
  std::ifstream file(cache, std::ios::binary);
  // The extra brackets around the first iterator are needed: without them the line could be read
  // as the declaration of a function and no vector would be made.
  const std::vector<uint8_t> cached((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
  // Compares with the last record published, not just some record, so a cache left one round
  // behind would fail here.
  EXPECT_EQ(cached, host_testing::hex_bytes(publishes.back()["record"].asString()));
}

// Output to a regular file is written out in batches rather than round by round, and nothing of
// it is left behind: every round's lines are in the file when the run has ended.
TEST(Program, WritesEveryLineToARegularFile) {
  TempDir dir;
  const std::string path = dir.file("out.jsonl");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The descriptor becomes the program's standard output. The test's own copy is no longer needed
  // once the program has started, and the results are read back through the path.
  Process p(
      {"run", "--rounds", "50", "--no-interval-floor", "--interval-ms", "0", "--format", "jsonl"},
      fd);
  close(fd);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto events = parse_jsonl(text);
  EXPECT_EQ(of(events, "publish").size(), 50u);
  // Six alarm lines go with each record, so 50 rounds give 300. Counting a second kind of event
  // shows that no part of a round is missing.
  EXPECT_EQ(of(events, "alarm").size(), 300u);
  // The last line must be whole, not cut where the final batch ended.
  EXPECT_EQ(text.back(), '\n');
}

// Standard output that fails (a reader that has gone, a full disk) ends an endless run by itself,
// cleanly: the cache is written, the failure and the summary are on standard error, status 5.
struct OutputFailure {
  // The test compares this name to choose what kind of output to set up, so renaming "closed_pipe"
  // here without changing the comparison would run that case on /dev/full.
  const char* name;
  // The system's own text for the error, EPIPE or ENOSPC, which the program appends to its
  // message.
  const char* reason;
};

void PrintTo(const OutputFailure& c, std::ostream* os) {
  *os << c.name;
}

class ProgramOutputFails : public ::testing::TestWithParam<OutputFailure> {};

TEST_P(ProgramOutputFails, EndsTheRunWithStatus5) {
  TempDir dir;
  const std::string cache = dir.file("cache.bin");
  int fd = -1;
  if (std::string(GetParam().name) == "closed_pipe") {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The read end is closed before the program starts, so its first write already fails. By
    // default such a write also raises SIGPIPE, which would kill the process. Status 5 below shows
    // that this did not happen.
    close(ends[0]);
    fd = ends[1];
  } else {
    // This device accepts being opened, and each write to it fails as if the disk were full.
    fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  Process p({"run", "--no-interval-floor", "--interval-ms", "10", "--cache", cache}, fd);
  close(fd);
  // No --rounds is given, so a program that overlooked the failed writes would go on polling and
  // not end within the limit.
  EXPECT_EQ(p.finish(kLimit), 5) << p.err();
  EXPECT_NE(p.err().find(std::string("zne-host: standard output: ") + GetParam().reason + "\n"),
            std::string::npos)
      << p.err();
  // At least one round must be counted, which shows that the run got going and that the failure
  // came from its output, not from its start.
  EXPECT_TRUE(std::regex_search(p.err(), std::regex("zne-host: device 1 \\(.*\\): rounds [1-9]")))
      << p.err();
  std::ifstream file(cache, std::ios::binary);
  const std::vector<uint8_t> cached((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
  // 225 bytes are one whole record. It was saved although the same record could not be printed.
  EXPECT_EQ(cached.size(), 225u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramOutputFails,
                         ::testing::Values(OutputFailure{"closed_pipe", "Broken pipe"},
                                           OutputFailure{"dev_full", "No space left on device"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// SIGHUP too: without a config file there is nothing to reload, and a hang-up ends the run.
INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGINT    ? "sigint"
                                              : param_info.param == SIGTERM ? "sigterm"
                                                                            : "sighup");
                         });

// What run stored, history lists, filtered and decoded; decode takes a record as hex or a file.
TEST(Program, HistoryAndDecodeReadBackWhatRunStored) {
  TempDir dir;
  const std::string db = dir.file("history.db");
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers(23))));
  // The id is set to 4, not left at its default of 1, so the checks below can tell that the stored
  // device is the one asked for.
  const Result run = run_program({"run", "--device", tcp_uri(sim.port()), "--id", "4", "--rounds",
                                  "3", "--no-interval-floor", "--interval-ms", "10", "--history",
                                  db, "--format", "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto publishes = of(parse_jsonl(run.out), "publish");
  ASSERT_EQ(publishes.size(), 3u);

  const Result all = run_program({"history", "--db", db, "--format", "jsonl"});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto records = parse_jsonl(all.out);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i]["event"].asString(), "record");
    EXPECT_EQ(records[i]["row"].asInt(), static_cast<int>(i + 1));
    EXPECT_EQ(records[i]["device"].asInt(), 4);
    EXPECT_EQ(records[i]["data_id"].asInt(), 5101);
    // Compared by position: history lists the oldest row first, and the row numbers start at 1 in
    // a new database. The record and its decoded fields must both equal what was printed when it
    // was polled.
    EXPECT_EQ(records[i]["record"], publishes[i]["record"]);
    EXPECT_EQ(records[i]["fields"], publishes[i]["fields"]);
  }

  const Result last = run_program({"history", "--db", db, "--last", "1", "--format", "jsonl"});
  ASSERT_EQ(last.status, 0) << last.err;
  const auto last_records = parse_jsonl(last.out);
  ASSERT_EQ(last_records.size(), 1u);
  // Row 3 is the newest, so --last counts from the end of the table and not from its beginning.
  EXPECT_EQ(last_records[0]["row"].asInt(), 3);

  // No row belongs to device 5. An empty result is an answer, not an error: the status is 0 and
  // nothing is printed.
  const Result other = run_program({"history", "--db", db, "--device", "5"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(other.out.empty()) << other.out;

  const Result text = run_program({"history", "--db", db, "--device", "4", "--last", "2"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Both filters apply together, which leaves rows 2 and 3. The two blanks after the number belong
  // to the text format and keep "row 2" from matching a longer number.
  EXPECT_NE(text.out.find("row 2  "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("row 3  "), std::string::npos);
  EXPECT_EQ(text.out.find("row 1  "), std::string::npos);

  const std::string hex = publishes[0]["record"].asString();
  const Result decoded = run_program({"decode", hex, "--format", "jsonl"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const auto decoded_events = parse_jsonl(decoded.out);
  ASSERT_EQ(decoded_events.size(), 1u);
  // The fields decoded from the hex text alone equal those of the live run, so decoding needs
  // nothing from the device or the database.
  EXPECT_EQ(decoded_events[0]["fields"], publishes[0]["fields"]);

  // The file form of decode takes the raw bytes, not the hex text, so the record is converted
  // before it is written.
  const auto bytes = host_testing::hex_bytes(hex);
  dir.write("record.bin", std::string(bytes.begin(), bytes.end()));
  const Result from_file = run_program({"decode", "--file", dir.file("record.bin")});
  ASSERT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_NE(from_file.out.find("reg22               " + publishes[0]["fields"]["reg22"].asString() +
                               "\n"),
            std::string::npos)
      << from_file.out;
}

// A config file drives several devices, each with its own settings and unit address.
TEST(Program, ConfigFileRunsSeveralDevices) {
  TempDir dir;
  tqsim::TcpServer a(sim_options(quiet(distinct_registers(25))));
  tqsim::TcpServer b(sim_options(quiet(distinct_registers(26))));
  // Device 12 takes its settings from this file, named in the config without a directory, while
  // device 11 has them written inline. Different b_mode values show that neither gets the other's.
  dir.write("b.json", "{\"appSetting\": {\"b_mode\": \"2\"}}");
  const std::string config =
      dir.write("config.json",
                "{\"devices\": [\n"
                "  {\"device\": \"" +
                    tcp_uri(a.port()) +
                    "\", \"id\": 11, \"addr\": 2,\n"
                    "   \"settings\": {\"appSetting\": {\"b_mode\": \"1\"}}},\n"
                    "  {\"plugin\": \"" TQ_PLUGIN_PATH "\", \"device\": \"" +
                    tcp_uri(b.port()) +
                    "\", \"id\": 12, \"settings\": \"b.json\"}\n"
                    "]}\n");
  // --rounds holds for each device, not for the two together, as the counts of 2 and 2 below show.
  const Result r = run_program({"run", "--config", config, "--rounds", "2", "--no-interval-floor",
                                "--interval-ms", "10", "--format", "jsonl"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto events = parse_jsonl(r.out);
  EXPECT_EQ(of(events, "publish", 11).size(), 2u);
  EXPECT_EQ(of(events, "publish", 12).size(), 2u);
  const auto logs11 = of(events, "log", 11);
  const auto logs12 = of(events, "log", 12);
  ASSERT_FALSE(logs11.empty());
  ASSERT_FALSE(logs12.empty());
  // The first log line of each device repeats the b_mode it was given. This is how the test sees
  // that the settings reached the right instance.
  EXPECT_EQ(logs11[0]["text"].asString(), "InitSetting 11 b_mode_:1");
  EXPECT_EQ(logs12[0]["text"].asString(), "InitSetting 12 b_mode_:2");
  // Two rounds must have led to two requests on each simulator. If both devices had been sent to
  // one port, the counts would be 4 and 0.
  EXPECT_TRUE(host_testing::eventually([&] { return a.requests() == 2u && b.requests() == 2u; }))
      << a.requests() << " " << b.requests();
}

// ---------------------------------------------------------------------------------------------
// The config file says everything the command line can; the command line overrides it.

namespace {

// Two devices on one unit: device 1 at the file's interval (600 ms), device 2 at its own
// (100 ms); the history file relative to the config's directory.
std::string site_config(uint16_t unit, uint16_t metrics) {
  // Contains no --no-interval-floor counterpart and needs none, as 100 ms is just on the limit. It
  // fixes rounds and format too, so a test can run the program with nothing but --config.
  return "{\"interval_ms\": 600, \"timeout_ms\": 1000, \"rounds\": 3, \"format\": \"jsonl\",\n"
         " \"history\": \"h.db\", \"history_sync\": \"normal\", \"metrics\": \"127.0.0.1:" +
         std::to_string(metrics) +
         "\",\n"
         " \"devices\": [{\"device\": \"" +
         tcp_uri(unit) +
         "\", \"id\": 1, \"name\": \"hall\"},\n"
         "             {\"device\": \"" +
         tcp_uri(unit) + "\", \"id\": 2, \"interval_ms\": 100}]}\n";
}

}  // namespace

TEST(ProgramConfig, EveryKeyOfTheFileIsHonoured) {
  TempDir dir;
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers(27))));
  // The port has to be known before the program starts, because its number is written into the
  // config file.
  const uint16_t metrics = free_port();
  dir.write("site.json", site_config(sim.port(), metrics));
  // No other option is given, so whatever the checks below find must come from the file.
  Process p({"run", "--config", dir.file("site.json")});
  // Device 2 polls six times as often: when it has its three records, device 1 has one at most
  // (none when its first slot, later in its interval, has not come yet; at device 2's interval
  // it would have two or three).
  ASSERT_TRUE(p.read_until(
      [](const std::string& out) {
        // The output may end in the middle of a line, which would not parse, so the text is cut
        // after its last newline first.
        return of(parse_jsonl(out.substr(0, out.rfind('\n') + 1)), "publish", 2).size() >= 3;
      },
      kLimit))
      << p.err();
  std::string out = p.out();
  out.resize(out.rfind('\n') + 1);
  EXPECT_LE(of(parse_jsonl(out), "publish", 1).size(), 1u) << out;
  // Fetched while the program is still running: device 1 has rounds left at 600 ms each, so the
  // metrics port is still open. After the run there would be nothing to connect to.
  EXPECT_NE(fetch_metrics(metrics).find("zne_host_device_records_total{device=\"2\"} 3"),
            std::string::npos);

  // finish comes without a signal: the file's own "rounds" has to end the run.
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  const auto events = parse_jsonl(p.out());
  EXPECT_EQ(of(events, "publish", 1).size(), 3u);
  EXPECT_EQ(of(events, "publish", 2).size(), 3u);
  // Two devices with three rounds each make six rows. The file is looked for in the config's
  // directory, which shows that the relative name was resolved there and not against the working
  // directory.
  EXPECT_EQ(query(dir.file("h.db"), "SELECT count(*) FROM records"),
            std::vector<std::string>({"6"}));
}

TEST(ProgramConfig, TheCommandLineOverridesTheFile) {
  TempDir dir;
  tqsim::TcpServer sim(sim_options(quiet(distinct_registers(28))));
  // Two separate ports, so that the test can tell the option's address from the file's: one must
  // answer and the other must not.
  const uint16_t file_metrics = free_port();
  const uint16_t metrics = free_port();
  dir.write("site.json", site_config(sim.port(), file_metrics));
  const std::string db = dir.file("other.db");
  // Endless in place of 3 rounds, every device at 100 ms in place of 600, text in place of jsonl,
  // another database and another metrics port.
  Process p({"run", "--config", dir.file("site.json"), "--rounds", "0", "--interval-ms", "100",
             "--format", "text", "--history", db, "--metrics",
             "127.0.0.1:" + std::to_string(metrics)});
  const std::regex header("  device 1  data 5101  225 bytes\n");
  // Counts the text headers of device 1, the device that takes its interval from the top of the
  // file. The header regex leaves out the time at the front because it differs from record to
  // record.
  auto records_of_1 = [&](const std::string& out) {
    return static_cast<std::size_t>(std::distance(
        std::sregex_iterator(out.begin(), out.end(), header), std::sregex_iterator()));
  };
  // Five records are more than the three rounds the file allows, so reaching them proves that
  // --rounds 0 took over.
  ASSERT_TRUE(p.read_until([&](const std::string& out) { return records_of_1(out) >= 5; }, kLimit))
      << p.err();
  EXPECT_NE(fetch_metrics(metrics).find("zne_host_device_records_total{device=\"1\"}"),
            std::string::npos);
  // An empty answer here means that nothing serves the file's address. The option replaces that
  // address and does not add a second one.
  EXPECT_TRUE(fetch_metrics(file_metrics).empty());
  p.kill_now(SIGTERM);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  EXPECT_EQ(host_testing::count_events(p.out(), "publish"), 0u) << "text, not JSON";
  // The file's database must not even be created, let alone filled.
  EXPECT_FALSE(std::filesystem::exists(dir.file("h.db")));
  // The five records seen on standard output must also be in the option's database once the run
  // has ended.
  EXPECT_GE(std::stoi(query(db, "SELECT count(*) FROM records WHERE device = 1").at(0)), 5);
}

// A SIGTERM is how a service is stopped: after records were published and stored it is no
// failure (0); a device that never published is (3), stopped or not.
TEST(ProgramConfig, AStopBySigtermIsNoFailureByItself) {
  TempDir dir;
  host_testing::ClosedPort closed;
  // Device 1 names no unit and so polls the built-in simulator, while device 2 points at a port
  // that refuses it. The pair gives one device that publishes and one that cannot.
  dir.write("two.json",
            "{\"history\": \"h.db\", \"interval_ms\": 100, \"devices\": [{\"id\": 1}, {\"id\": 2, "
            "\"device\": \"" +
                tcp_uri(closed.port()) + "\"}]}\n");
  dir.write("one.json",
            "{\"history\": \"h.db\", \"interval_ms\": 100, \"devices\": [{\"id\": 1}]}\n");
  for (const auto& [file, status] : {std::pair<std::string, int>{"one.json", 0}, {"two.json", 3}}) {
    SCOPED_TRACE(file);
    Process p({"run", "--config", dir.file(file), "--format", "jsonl"});
    // In both files device 1 is the one that can store records, so this wait ends even though
    // device 2 fails each round. By then the run has proved itself, and the statuses differ
    // because of device 2 alone.
    ASSERT_TRUE(p.read_until(
        [](const std::string& out) { return count_events(out, "history") >= 2; }, kLimit))
        << p.err();
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.finish(kLimit), status) << p.err();
    // Stopping must not drop records that are still waiting to be stored.
    EXPECT_TRUE(of(parse_jsonl(p.out()), "lost").empty());
  }
}

// The summary line says what its counts are made of: exception replies by their code, and the
// last port error's text.
TEST(ProgramSummary, NamesTheExceptionCodesAndTheLastPortError) {
  tqsim::Options o = sim_options(quiet(distinct_registers(29)));
  // The unit answers each request with a Modbus exception instead of data. That is a reply, so it
  // counts under bad replies and not under no replies.
  o.fault = tqsim::Fault::exception;
  o.exception_code = 0x03;
  tqsim::TcpServer sim(o);
  host_testing::ClosedPort closed;
  TempDir dir;
  dir.write("two.json", "{\"devices\": [{\"id\": 1, \"device\": \"" + tcp_uri(sim.port()) +
                            "\"}, {\"id\": 2, \"device\": \"" + tcp_uri(closed.port()) + "\"}]}\n");
  const Result r = run_program({"run", "--config", dir.file("two.json"), "--rounds", "2",
                                "--interval-ms", "100", "--format", "jsonl"});
  // Neither device published a record, so the run ends with 3 although it went through its rounds.
  EXPECT_EQ(r.status, 3) << r.err;
  // Two rounds give two exceptions with the same code, shown once with a multiplier. The other
  // counts must be 0, so one failure is not counted under two headings.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("zne-host: device 1 \\(tcp://[^)]*\\): rounds 2, "
                                                  "records 0, stored 0, lost 0, bad replies 2 "
                                                  "\\(exception 0x03 \u00d72\\), no replies 0, "
                                                  "port errors 0\n")))
      << r.err;
  // For a refused connection the failures are port errors instead, and the text of the latest one
  // follows in brackets.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("zne-host: device 2 .*, port errors 2 \\(last: cannot connect to "
                        "tcp://127\\.0\\.0\\.1:\\d+: Connection refused\\)\n")))
      << r.err;
}

// A unit that never answers on a serial line gets one hint on its framing, after a few rounds
// of silence, however long the silence lasts.
TEST(ProgramSerial, SilenceOnASerialLineHintsAtRtuOnce) {
  // Opens the master side of a pseudo-terminal. Its other side is a real terminal device, so the
  // program accepts it as a serial port where /dev/null is refused. O_NOCTTY keeps it from
  // becoming the test's controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // grantpt and unlockpt have to succeed before the other side can be opened.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Never read nor written: the host's requests go unanswered.
  const std::string path = ptsname(master);
  // Eight rounds with a 50 ms timeout and no pause take about 400 ms, and they go well past the
  // third round, where the hint is due.
  const Result r =
      run_program({"run", "--device", "serial:" + path, "--rounds", "8", "--no-interval-floor",
                   "--interval-ms", "0", "--timeout-ms", "50", "--format", "jsonl"});
  // The master stays open until the run has ended. Closing it earlier would look like a hang-up to
  // the program and give a port error in place of silence.
  close(master);
  EXPECT_EQ(r.status, 3) << r.err;
  const auto events = parse_jsonl(r.out);
  EXPECT_EQ(of(events, "no_reply").size(), 8u) << r.out;
  const auto errors = of(events, "error");
  // The hint is sent as an error event, and there is just one: the five silent rounds after the
  // third do not repeat it. Each of the eight rounds still has its own no_reply event.
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_NE(errors[0]["text"].asString().find("in 3 rounds: the unit, or the converter in "
                                              "between, may be set to Modbus RTU"),
            std::string::npos)
      << errors[0];
}
