// The field map's values as a user meets them: the real zne-host polling a real tq8240r-sim
// process on loopback, with the sample map, through every output (text, jsonl, the history's
// CSV, decode, the metrics); and the metrics of a unit that stops answering, whose values must
// leave the scrape when its record grows old.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <httplib.h>

#include "base/json_util.h"
#include "base/utf8.h"
#include "fields/field_map.h"
#include "host_run.h"
#include "metrics/metrics.h"

using host_testing::ClosedPort;
using host_testing::parse_jsonl;
using host_testing::Process;
using host_testing::tcp_uri;
using host_testing::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kSampleMap = std::string(TQ_SOURCE_DIR) + "/deploy/fields/tq8240r-sim.json";

// A tq8240r-sim process on a loopback port of its own choosing, with `args` (--set ...), killed
// and reaped when this goes (or earlier, by kill_now()).
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_text = {TQ_SIM_BINARY, "--port", "0", "--bind", "127.0.0.1"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // "listening on 127.0.0.1:PORT", within 5 s.
    std::string text;
    const auto until = Clock::now() + 5s;
    while (text.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(out[0]);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) {
      port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
    }
  }
  ~SimProcess() { kill_now(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  uint16_t port() const { return port_; }  // 0 when it did not start
  // Kills it at once (the unit stops answering: its connections are reset) and reaps it.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The value of the sample `series` (name and labels exactly as exposed), if the text has it.
std::optional<std::string> sample(const std::string& text, const std::string& series) {
  const std::string line_start = "\n" + series + " ";
  const std::string whole = "\n" + text;
  const auto at = whole.find(line_start);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const auto begin = at + line_start.size();
  return whole.substr(begin, whole.find('\n', begin) - begin);
}

std::string scrape(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  const auto r = client.Get("/metrics");
  return r && r->status == 200 ? r->body : "";
}

// Scrapes every 50 ms until `done(body)` holds, up to `limit`: the last body, "" when it never
// held. `each`, when given, sees every body.
std::string scrape_until(uint16_t port, const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit,
                         const std::function<void(const std::string&)>& each = nullptr) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const std::string body = scrape(port);
    if (!body.empty()) {
      if (each) {
        each(body);
      }
      if (done(body)) {
        return body;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// /dev/null as a host's standard output, opened once for the test program.
int null_output() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran run(const std::vector<std::string>& args) {
  Process p(args);
  const int status = p.finish(20s);
  return {status, p.out(), p.err()};
}

// One round of device 1 on the unit at `port` with the sample map, in `format`, optionally into
// the history `db`.
Ran one_round(uint16_t port, const std::string& format, const std::string& db = "") {
  std::vector<std::string> args = {"run", "--device", tcp_uri(port), "--id",     "1",   "--rounds",
                                   "1",   "--fields", kSampleMap,    "--format", format};
  if (!db.empty()) {
    args.insert(args.end(), {"--history", db});
  }
  return run(args);
}

// What an output shows of temperature_1, read from the program's output as a user would.
struct OutputCase {
  const char* name;
  // The text the output gives for the unit at `port`; a failure is reported by the case.
  std::function<std::string(uint16_t port, TempDir& dir)> produce;
  // What must be in it, with VALUE for the temperature as text shows it and RAW for reg22.
  const char* expect;
};

std::string text_run(uint16_t port, TempDir&) {
  const Ran r = one_round(port, "text");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The publish event's line, once it parses as JSON with its values beside its fields.
std::string jsonl_run(uint16_t port, TempDir&) {
  const Ran r = one_round(port, "jsonl");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto publish = host_testing::of(parse_jsonl(r.out), "publish", 1);
  if (publish.size() != 1 || !publish[0]["values"].isObject() || !publish[0]["fields"].isObject()) {
    ADD_FAILURE() << "expected one publish event with fields and values\n" << r.out;
    return "";
  }
  return r.out;
}

std::string csv_history(uint16_t port, TempDir& dir) {
  const std::string db = dir.file("history.db");
  const Ran r = one_round(port, "jsonl", db);
  EXPECT_EQ(r.status, 0) << r.err;
  const Ran csv = run({"history", "--db", db, "--device", "1", "--since", "-1d", "--fields",
                       kSampleMap, "--format", "csv", "--columns", "device,temperature_1,reg22"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  return csv.out;
}

std::string decoded(uint16_t port, TempDir&) {
  const Ran r = one_round(port, "jsonl");
  const auto publish = host_testing::of(parse_jsonl(r.out), "publish", 1);
  if (publish.size() != 1) {
    ADD_FAILURE() << "expected one publish event\n" << r.out;
    return "";
  }
  const Ran d = run({"decode", publish[0]["record"].asString(), "--fields", kSampleMap});
  EXPECT_EQ(d.status, 0) << d.err;
  return d.out;
}

std::string metrics(uint16_t port, TempDir&) {
  const uint16_t metrics_port = ClosedPort().port();
  Process host({"run", "--device", tcp_uri(port), "--id", "1", "--rounds", "0", "--fields",
                kSampleMap, "--metrics", "127.0.0.1:" + std::to_string(metrics_port),
                "--interval-ms", "100", "--format", "jsonl"},
               null_output());
  const std::string body = scrape_until(
      metrics_port,
      [](const std::string& b) {
        return sample(b, "tq8240r_temperature_1_celsius{device=\"1\"}").has_value();
      },
      10s);
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 0) << host.err();
  // Named from the map, typed by its kind, helped by its text; the mapped field has no raw
  // series left, an unmapped one keeps its own.
  EXPECT_NE(body.find("# HELP tq8240r_temperature_1_celsius Temperature at sensor 1\n"
                      "# TYPE tq8240r_temperature_1_celsius gauge\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("# TYPE tq8240r_events_total counter\n"), std::string::npos);
  EXPECT_TRUE(sample(body, "tq8240r_running_time_seconds{device=\"1\"}"));
  EXPECT_FALSE(sample(body, "tq8240r_reg22{device=\"1\"}"));
  EXPECT_EQ(sample(body, "tq8240r_reg115{device=\"1\"}"), "115");
  return body;
}

// `pattern` with VALUE and RAW put in.
std::string expected(std::string pattern, const std::string& value, const std::string& raw) {
  for (const auto& [key, with] :
       {std::pair<std::string, std::string>{"VALUE", value}, {"RAW", raw}}) {
    for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key)) {
      pattern.replace(at, key.size(), with);
    }
  }
  return pattern;
}

}  // namespace

// The simulator's default temperature (235 in tenths) and a reading below zero (0xFFCE, read as
// int16 with scale 0.1), through every output of the program.
TEST(NamedValues, EveryOutputShowsTheMappedTemperature) {
  struct UnitCase {
    const char* what;
    std::vector<std::string> sim_args;
    const char* value;
    const char* raw;
  };
  const UnitCase units[] = {
      {"the default image", {}, "23.5", "235"},
      {"0xFFCE in register 22", {"--set", "22=0xFFCE"}, "-5.0", "65486"},
  };
  const OutputCase outputs[] = {
      {"text", text_run, "\n  values: online="},
      {"text", text_run, " temperature_1=VALUE °C "},
      {"text", text_run, " reg22=RAW "},
      {"jsonl", jsonl_run, "\"temperature_1\":VALUE,"},
      {"jsonl", jsonl_run, "\"reg22\":RAW,"},
      {"history csv", csv_history, "device,temperature_1,reg22\r\n1,VALUE,RAW\r\n"},
      {"decode", decoded, "\nreg22               RAW"},
      {"decode", decoded, "temperature_1=VALUE °C\n"},
      {"metrics", metrics, "\ntq8240r_temperature_1_celsius{device=\"1\"} VALUE\n"},
  };
  for (const UnitCase& u : units) {
    SimProcess sim(u.sim_args);
    ASSERT_NE(sim.port(), 0) << "tq8240r-sim did not start";
    for (const OutputCase& o : outputs) {
      TempDir dir;
      const std::string got = o.produce(sim.port(), dir);
      EXPECT_NE(got.find(expected(o.expect, u.value, u.raw)), std::string::npos)
          << o.name << ", " << u.what << ": no '" << expected(o.expect, u.value, u.raw) << "' in\n"
          << got;
    }
  }
}

// Two units, one of which stops answering: on every scrape a device's values are there exactly
// while it is up, the dead one's go within its window (three intervals and a timeout) while its
// counters, its record time and its info stay, and the other unit is untouched.
TEST(NamedValues, AUnitThatStopsAnsweringLeavesOnlyItsUpAndCounters) {
  SimProcess dying({});
  SimProcess living({"--set", "22=0xFFCE"});
  ASSERT_NE(dying.port(), 0);
  ASSERT_NE(living.port(), 0);
  const uint16_t port = ClosedPort().port();
  TempDir dir;
  // Window: 3 * 100 ms + 200 ms. The name needs escaping as a label value.
  const std::string config =
      dir.write("site.json", "{\"metrics\": \"127.0.0.1:" + std::to_string(port) +
                                 "\", \"fields\": \"" + kSampleMap +
                                 "\", \"interval_ms\": 100, \"timeout_ms\": 200, \"devices\": ["
                                 "{\"device\": \"" +
                                 tcp_uri(dying.port()) +
                                 "\", \"id\": 1, \"name\": \"hall \\\"north\\\" \\\\ 2\"},"
                                 "{\"device\": \"" +
                                 tcp_uri(living.port()) + "\", \"id\": 2}]}\n");
  Process host({"run", "--config", config, "--rounds", "0", "--format", "jsonl"}, null_output());

  // Each device's values are shown exactly while it is up; checked on every scrape.
  int scrapes = 0;
  const auto consistent = [&](const std::string& body) {
    ++scrapes;
    for (const char* id : {"1", "2"}) {
      const std::string device = std::string("{device=\"") + id + "\"}";
      const bool up =
          sample(body, "zne_host_device_up" + device) == std::optional<std::string>("1");
      EXPECT_EQ(up, sample(body, "tq8240r_temperature_1_celsius" + device).has_value())
          << "device " << id << "\n"
          << body;
      EXPECT_EQ(up, sample(body, "tq8240r_reg115" + device).has_value()) << body;
      EXPECT_EQ(up,
                body.find("tq8240r_alarm{device=\"" + std::string(id) + "\"") != std::string::npos)
          << body;
    }
  };
  const std::string both = scrape_until(
      port,
      [](const std::string& b) {
        return sample(b, "zne_host_device_up{device=\"1\"}") == std::optional<std::string>("1") &&
               sample(b, "zne_host_device_up{device=\"2\"}") == std::optional<std::string>("1");
      },
      10s, consistent);
  ASSERT_FALSE(both.empty()) << host.err();
  EXPECT_EQ(sample(both, "tq8240r_temperature_1_celsius{device=\"1\"}"), "23.5");
  EXPECT_EQ(sample(both, "tq8240r_temperature_1_celsius{device=\"2\"}"), "-5.0");
  EXPECT_EQ(sample(both,
                   "zne_host_device_info{device=\"1\",name=\"hall \\\"north\\\" \\\\ 2\","
                   "uri=\"" +
                       tcp_uri(dying.port()) + "\"}"),
            "1")
      << both;
  EXPECT_EQ(sample(both, "zne_host_device_info{device=\"2\",name=\"\",uri=\"" +
                             tcp_uri(living.port()) + "\"}"),
            "1");

  // promtool's lint has nothing to say of the mapped names, types and help.
  if (std::system("command -v promtool > /dev/null 2>&1") == 0) {
    const std::string file = dir.write("metrics.txt", both);
    const std::string report = dir.file("promtool.txt");
    EXPECT_EQ(
        std::system(
            ("timeout 30 promtool check metrics < " + file + " > " + report + " 2>&1").c_str()),
        0);
    std::ifstream in(report);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
  }

  dying.kill_now();
  const auto killed = Clock::now();
  const std::string after = scrape_until(
      port,
      [](const std::string& b) {
        return sample(b, "zne_host_device_up{device=\"1\"}") == std::optional<std::string>("0");
      },
      10s, consistent);
  const auto gone_after = Clock::now() - killed;
  ASSERT_FALSE(after.empty()) << "device 1 stayed up\n" << host.err();
  // Its window and one round, with room for a loaded machine.
  EXPECT_LT(gone_after, 3s);
  EXPECT_EQ(after.find("{device=\"1\"} ", after.find("\ntq8240r_")), std::string::npos)
      << "a reading of the dead unit is still exposed\n"
      << after;
  EXPECT_TRUE(sample(after, "zne_host_device_rounds_total{device=\"1\"}"));
  EXPECT_TRUE(sample(after, "zne_host_device_last_record_timestamp_seconds{device=\"1\"}"));
  EXPECT_TRUE(after.find("zne_host_device_info{device=\"1\",") != std::string::npos);
  EXPECT_EQ(sample(after, "tq8240r_temperature_1_celsius{device=\"2\"}"), "-5.0");
  EXPECT_EQ(sample(after, "zne_host_device_up{device=\"2\"}"), "1");
  EXPECT_GT(scrapes, 2);
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 0) << host.err();
}

// The store by itself: each device has its own window, help texts from a map are escaped, and a
// value that is no number goes out as the format spells it.
TEST(NamedValues, StoreWindowsPerDeviceAndEscapesTheMapsHelp) {
  Json::Value map;
  map["reg22"]["name"] = "temperature";
  map["reg22"]["unit"] = "celsius";
  map["reg22"]["help"] = "Sensor at C:\\probe";
  map["reg3_4"]["name"] = "level";
  map["reg3_4"]["type"] = "float32";
  const auto fields = std::make_shared<const znehost::FieldMap>(
      znehost::parse_field_map(map, [](const Json::Value&) { return std::string("map: "); }));
  znehost::DeviceEntry quick{1, "", "sim", 50ms, fields};
  znehost::DeviceEntry slow{2, "", "sim", 60s, fields};
  znehost::MetricsStore store({quick, slow});
  std::vector<uint8_t> record(znehost::kRecordSize, 0);
  const znehost::Field* reg3_4 = znehost::find_field("reg3_4");
  const znehost::Field* reg22 = znehost::find_field("reg22");
  ASSERT_TRUE(reg3_4 && reg22);
  // reg3_4: 0x7FC00000, a quiet NaN as float32; reg22: 300.
  record[reg3_4->offset] = 0x00, record[reg3_4->offset + 1] = 0x00;
  record[reg3_4->offset + 2] = 0xC0, record[reg3_4->offset + 3] = 0x7F;
  record[reg22->offset] = 0x2C, record[reg22->offset + 1] = 0x01;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    znehost::DeviceSnapshot s;
    s.device = static_cast<uint32_t>(slot + 1);
    s.record_published(znehost::kModel.data_id, record.data(), record.size());
    store.publish(slot, s);
  }
  std::this_thread::sleep_for(100ms);
  const std::string text = store.exposition();
  EXPECT_EQ(sample(text, "zne_host_device_up{device=\"1\"}"), "0");
  EXPECT_EQ(sample(text, "zne_host_device_up{device=\"2\"}"), "1");
  EXPECT_FALSE(sample(text, "tq8240r_temperature_celsius{device=\"1\"}"));
  EXPECT_EQ(sample(text, "tq8240r_temperature_celsius{device=\"2\"}"), "300");
  EXPECT_EQ(sample(text, "tq8240r_level{device=\"2\"}"), "NaN") << text;
  EXPECT_NE(text.find("# HELP tq8240r_temperature_celsius Sensor at C:\\\\probe\n"),
            std::string::npos)
      << text;
  // The status page's view: the same values by name, none for the stale device.
  const auto views = store.devices();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].values().empty());
  ASSERT_EQ(views[1].values().size(), 2u);
  EXPECT_EQ(views[1].values()[1].field->name, "temperature");
  EXPECT_EQ(views[1].values()[1].value, 300.0);
}

// ---------------------------------------------------------------------------------------------
// Values no text format holds as they are: a float field at infinity, a value with more digits
// than the buffer, names and texts that are not UTF-8.

namespace {

// The port of a host started with --metrics 127.0.0.1:0, from its line on standard error
// ("zne-host: metrics at 127.0.0.1:PORT"); 0 when none came within 10 s.
uint16_t metrics_port_of(Process& host) {
  const std::regex line("zne-host: metrics at 127\\.0\\.0\\.1:(\\d+)\n");
  std::smatch m;
  host.read_until([&](const std::string&) { return std::regex_search(host.err(), m, line); }, 10s);
  const std::string err = host.err();
  return std::regex_search(err, m, line) ? static_cast<uint16_t>(std::stoi(m[1].str())) : 0;
}

struct Got {
  int status = -1;
  std::string body;
};

Got get(uint16_t port, const char* path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  Got g;
  if (const auto r = client.Get(path)) {
    g.status = r->status;
    g.body = r->body;
  }
  return g;
}

}  // namespace

// A float32 field at +Inf (registers 83 and 84 as 0x7F80 0x0000): the page is served with the
// value's number and without a sparkline (there is no finite point to draw), /status.json stays
// strict JSON with null for the value and its point, and the host, sanitizers and all, goes on
// serving and ends as it should.
TEST(NamedValues, AFloatFieldAtInfinityLeavesThePageAndItsJsonSound) {
  SimProcess sim({"--set", "83=32640", "--set", "84=0"});
  ASSERT_NE(sim.port(), 0) << "the simulator did not start";
  TempDir dir;
  const std::string map = dir.write(
      "map.json", R"({"reg83_84": {"name": "flow", "type": "float32", "unit": "meters"}})");
  Process host({"run", "--device", tcp_uri(sim.port()), "--id", "1", "--rounds", "0", "--fields",
                map, "--metrics", "127.0.0.1:0", "--interval-ms", "100", "--format", "jsonl"},
               null_output());
  const uint16_t port = metrics_port_of(host);
  ASSERT_NE(port, 0) << host.err();

  Json::Value status;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    const Got json = get(port, "/status.json");
    if (json.status == 200) {
      std::string error;
      const bool parsed = znehost::parse_json_text(json.body, "status.json", status, error);
      EXPECT_TRUE(parsed) << error << "\n" << json.body;
      if (!parsed || status["devices"][0]["records"].asUInt64() >= 2) {
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  const Json::Value& flow = status["devices"][0]["values"][0];
  EXPECT_EQ(flow["name"].asString(), "flow") << status.toStyledString();
  EXPECT_TRUE(flow["value"].isNull());
  EXPECT_EQ(flow["history"].size(), 30u);
  for (const Json::Value& point : flow["history"]) {
    EXPECT_TRUE(point.isNull()) << flow["history"].toStyledString();
  }

  const Got page = get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("+Inf"), std::string::npos) << "the value's own number is shown";
  EXPECT_EQ(page.body.find("<path d=\"M"), std::string::npos) << "nothing finite to draw";
  EXPECT_EQ(get(port, "/metrics").status, 200) << "still serving after the page\n" << host.err();
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 0) << host.err();
}

// A scale so large that the value has more digits before the point than the text buffer: it is
// printed in its shortest exact form, never cut to another number.
TEST(NamedValues, AValueTooLongForFixedPointIsPrintedExactly) {
  SimProcess sim({});
  ASSERT_NE(sim.port(), 0) << "the simulator did not start";
  const Ran r = one_round(sim.port(), "jsonl");
  const auto publish = host_testing::of(parse_jsonl(r.out), "publish", 1);
  ASSERT_EQ(publish.size(), 1u) << r.out << r.err;
  const std::string hex = publish[0]["record"].asString();
  const auto record = host_testing::hex_bytes(hex);
  const znehost::Field* reg22 = znehost::find_field("reg22");
  ASSERT_TRUE(reg22 && record.size() == znehost::kRecordSize);
  const double raw = znehost::field_number(*reg22, record.data());
  ASSERT_NE(raw, 0) << "the default image's reg22 is not zero";

  TempDir dir;
  for (const char* scale : {"1e70", "-1e70", "1e300"}) {
    const std::string map =
        dir.write("map.json", std::string(R"({"reg22": {"name": "big", "scale": )") + scale + "}}");
    const Ran d = run({"decode", hex, "--fields", map});
    ASSERT_EQ(d.status, 0) << d.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d.out, m, std::regex("big=([-+0-9.e]+)\n"))) << d.out;
    EXPECT_LE(m[1].length(), 24) << m[1];
    EXPECT_EQ(std::strtod(m[1].str().c_str(), nullptr), raw * std::strtod(scale, nullptr) + 0.0)
        << scale << ": " << m[1];
  }
}

// Label values are UTF-8 whatever comes in: a config name that is not is refused (exit 2, as a
// control character is); the plug-in's alarm names are cut on a character boundary and bytes
// that are not UTF-8 shown as U+FFFD; a signal the model does not know has an empty label.
TEST(NamedValues, LabelValuesGoOutAsUtf8) {
  TempDir dir;
  const std::string config =
      dir.write("site.json",
                "{\"devices\": [{\"device\": \"sim\", \"id\": 1, \"name\": \"hall\xea\xff\"}]}\n");
  const Ran refused = run({"run", "--config", config, "--rounds", "1"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("devices[0].name: is not UTF-8"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  znehost::MetricsStore store({{1, "hall \xc3\xa9", "serial:///dev/tty\xff", 60s, nullptr}});
  znehost::DeviceSnapshot s;
  s.device = 1;
  std::string long_name;
  while (long_name.size() < 200) {
    long_name += "\xe6\xb0\xb4";  // three bytes a character: 95 bytes end inside one
  }
  s.alarm_checked("TQ8240R_4", long_name, true);
  s.alarm_checked("TQ8240R_8", "cut\xe6\xb0", false);
  s.alarm_checked("TQ8240R_99", "unknown", true);
  // Signals that show alike are one: each is one series, not two with the same labels.
  s.alarm_checked("\xe0\xe0", "first", false);
  s.alarm_checked("\xe1\xe1", "second", true);
  s.alarm_checked("SIGNAL_OF_16_BYTES_A", "long", false);
  s.alarm_checked("SIGNAL_OF_16_BYTES_B", "long", true);
  store.publish(0, s);
  const std::string text = store.exposition();
  EXPECT_TRUE(znehost::utf8::valid(text)) << text;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex("signal=\"TQ8240R_4\",name=\"((?:\xe6\xb0\xb4)+)\"")))
      << text;
  EXPECT_EQ(m[1].length(), 93) << "31 whole characters, the most of 95 bytes";
  EXPECT_NE(text.find("name=\"cut\xef\xbf\xbd\xef\xbf\xbd\",label=\"water leak\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("signal=\"TQ8240R_99\",name=\"unknown\",label=\"\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("name=\"hall \xc3\xa9\",uri=\"serial:///dev/tty\xef\xbf\xbd\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("signal=\"\xef\xbf\xbd\xef\xbf\xbd\",name=\"second\",label=\"\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("signal=\"SIGNAL_OF_16_BY\",name=\"long\",label=\"\"} 1\n"),
            std::string::npos)
      << text;
  std::set<std::string> series;
  for (std::size_t at = 0; (at = text.find("\ntq8240r_alarm{", at)) != std::string::npos; ++at) {
    const std::size_t end = text.find("} ", at);
    EXPECT_TRUE(series.insert(text.substr(at, end - at)).second)
        << "twice: " << text.substr(at, end - at);
  }
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed: the exposition was not checked by it";
  }
  const std::string file = dir.write("metrics.txt", text);
  EXPECT_EQ(
      std::system(("timeout 30 promtool check metrics < " + file + " > /dev/null 2>&1").c_str()), 0)
      << text;
}
