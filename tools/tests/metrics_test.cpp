// The metrics endpoint of `zne-host run --metrics` as Prometheus meets it: the real program
// polling simulated units on loopback, scraped over HTTP; its exposition checked by promtool and
// scraped by a real Prometheus server, whose query API must give back what the host published.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <httplib.h>
#include <zlib.h>

#include "base/record.h"
#include "fields/field_map.h"
#include "host_run.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "support/eventually.h"

using host_testing::distinct_registers;
using host_testing::fetch_metrics;
using host_testing::free_port;
using host_testing::of;
using host_testing::parse_jsonl;
using host_testing::Process;
using host_testing::quiet;
using host_testing::sim_options;
using host_testing::tcp_uri;
using host_testing::TempDir;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A unit that takes the connection (the kernel's backlog does) and never answers.
class SilentUnit {
 public:
  SilentUnit() { fd_ = host_testing::listen_on_loopback(8, port_, "silent unit"); }
  ~SilentUnit() { close(fd_); }
  SilentUnit(const SilentUnit&) = delete;
  SilentUnit& operator=(const SilentUnit&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Scrape {
  int status = -1;  // -1: no answer
  std::string content_type;
  std::string body;
};

Scrape get(httplib::Client& client, const std::string& path) {
  Scrape s;
  if (auto r = client.Get(path.c_str())) {
    s.status = r->status;
    s.content_type = r->get_header_value("Content-Type");
    s.body = r->body;
  }
  return s;
}

Scrape get(uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(10, 0);
  return get(client, path);
}

// The value of the sample `series` (name and labels exactly as exposed), if the text has it.
std::optional<double> sample(const std::string& text, const std::string& series) {
  const std::string line_start = "\n" + series + " ";
  const auto at = ("\n" + text).find(line_start);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stod(text.substr(at + line_start.size() - 1));
}

// Scrapes until `done(body)` holds, up to `limit`: the last body, or "" when it never held.
template <typename Done>
std::string scrape_until(uint16_t port, Done done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const Scrape s = get(port, "/metrics");
    if (s.status == 200 && done(s.body)) {
      return s.body;
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

uint32_t field_of(const std::vector<uint8_t>& record, const char* name) {
  const znehost::Field* f = znehost::find_field(name);
  if (f == nullptr || record.size() != znehost::kRecordSize) {
    ADD_FAILURE() << "no field " << name << " or a record of " << record.size() << " bytes";
    return 0;
  }
  return znehost::field_number(*f, record.data());
}

// Registers whose fields all differ, every alarm clear but smoke.
tqsim::Registers smoky_registers() {
  tqsim::Registers regs = quiet(distinct_registers());
  regs[71] = 1;  // smoke
  return regs;
}

// A program other than zne-host, looked up in PATH, with its output into `log`; stopped
// (SIGTERM, then SIGKILL after 3 s) and reaped when this goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& log)
      : log_fd_(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
        process_(std::move(argv), options(log_fd_)) {
    if (log_fd_ >= 0) {
      close(log_fd_);
    }
  }

 private:
  static testing_support::ChildProcess::Options options(int log_fd) {
    testing_support::ChildProcess::Options o;
    o.stdout_fd = log_fd;
    o.stderr_fd = log_fd;
    o.search_path = true;
    o.stop_grace = 3s;
    return o;
  }

  int log_fd_;
  testing_support::ChildProcess process_;
};

// The host's standard output as a file, read at the end: a pipe nobody reads while the test
// scrapes would fill and hold the host's output, and with it the loop.
class OutputFile {
 public:
  OutputFile()
      : path_(dir_.file("out.jsonl")),
        fd_(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~OutputFile() { close(fd_); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int fd() const { return fd_; }
  std::string text() const { return read_file(path_); }

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The exposition of a run of several devices, one of them silent: what promtool accepts, and
// what it says of each device.

TEST(Metrics, PromtoolAcceptsARunOfSeveralDevicesOneSilent) {
  tqsim::TcpServer smoky(sim_options(smoky_registers()));
  tqsim::TcpServer plain(sim_options(quiet(distinct_registers(5))));
  SilentUnit silent;
  const uint16_t port = free_port();
  TempDir dir;
  // The address comes from the config file, as a site's would.
  const std::string config = dir.write(
      "devices.json",
      "{\"metrics\": \"127.0.0.1:" + std::to_string(port) + "\", \"devices\": [{\"device\": \"" +
          tcp_uri(smoky.port()) + "\", \"id\": 7}, {\"device\": \"" + tcp_uri(plain.port()) +
          "\", \"id\": 8}, {\"device\": \"" + tcp_uri(silent.port()) + "\", \"id\": 9}]}\n");
  OutputFile out;
  Process host({"run", "--config", config, "--rounds", "0", "--interval-ms", "100", "--timeout-ms",
                "200", "--format", "jsonl"},
               out.fd());

  // Until the silent device has timed out twice and the others have published.
  const std::string text = scrape_until(
      port,
      [](const std::string& body) {
        return sample(body, "zne_host_device_no_replies_total{device=\"9\"}").value_or(0) >= 2 &&
               sample(body, "zne_host_device_records_total{device=\"8\"}").value_or(0) >= 1;
      },
      10s);
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 3) << "a device that never published ends the run with 3";
  ASSERT_FALSE(text.empty()) << "no scrape showed the silent device's timeouts\n" << host.err();

  EXPECT_EQ(sample(text, "zne_host_device_up{device=\"7\"}"), 1.0);
  EXPECT_EQ(sample(text, "zne_host_device_up{device=\"8\"}"), 1.0);
  EXPECT_EQ(sample(text, "zne_host_device_up{device=\"9\"}"), 0.0);
  EXPECT_EQ(sample(text, "zne_host_device_records_total{device=\"9\"}"), 0.0);
  // A device without a record has no readings and no record time, rather than zeros.
  EXPECT_EQ(text.find("{device=\"9\"} ", text.find("tq8240r_")), std::string::npos);
  EXPECT_FALSE(sample(text, "zne_host_device_last_record_timestamp_seconds{device=\"9\"}"));
  const double last =
      sample(text, "zne_host_device_last_record_timestamp_seconds{device=\"7\"}").value_or(0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(last, now - 60);
  EXPECT_LE(last, now);
  // Every published record of a device is the same here: the scrape shows it.
  const auto events = parse_jsonl(out.text());
  for (uint32_t id : {7u, 8u}) {
    const auto published = of(events, "publish", static_cast<int>(id));
    ASSERT_FALSE(published.empty());
    const auto record = host_testing::hex_bytes(published.back()["record"].asString());
    for (const char* field : {"reg22", "reg3_4", "reg57", "reg158_159"}) {
      EXPECT_EQ(
          sample(text, std::string("tq8240r_") + field + "{device=\"" + std::to_string(id) + "\"}"),
          static_cast<double>(field_of(record, field)))
          << field << " of device " << id;
    }
  }
  // Alarms carry the signal id, the plug-in's name and the English label.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex("\ntq8240r_alarm\\{device=\"7\",signal=\"TQ8240R_4\",name=\"([^\"]+)\","
                 "label=\"smoke\"\\} 1\n")))
      << text;
  EXPECT_NE(text.find("tq8240r_alarm{device=\"8\",signal=\"TQ8240R_4\",name=\"" + m[1].str() +
                      "\",label=\"smoke\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("tq8240r_alarm{device=\"7\",signal=\"TQ8240R_8\","), std::string::npos);
  // raw fields are byte strings, not numbers: left out; dev_id only repeats the device label.
  EXPECT_EQ(text.find("tq8240r_raw"), std::string::npos);
  EXPECT_EQ(text.find("tq8240r_dev_id"), std::string::npos);
  // Every device has its info, with the URI as given and no name when the config gives none.
  EXPECT_EQ(sample(text, "zne_host_device_info{device=\"9\",name=\"\",uri=\"" +
                             tcp_uri(silent.port()) + "\"}"),
            1.0)
      << text;

  if (!have("promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian's prometheus package, scripts/deps.sh): "
                    "the exposition was not checked by it";
  }
  const std::string file = dir.write("metrics.txt", text);
  const std::string report = dir.file("promtool.txt");
  const int status = std::system(
      ("timeout 30 promtool check metrics < " + file + " > " + report + " 2>&1").c_str());
  EXPECT_EQ(status, 0) << read_file(report) << "\n" << text;
  EXPECT_EQ(read_file(report), "") << "promtool's lint has remarks";
}

// Only a record of the model (its data id and its length) is read by the model's field table:
// bytes one short, one long or under another data id count as published, but no field of them
// is reported, and a record of the model that comes after them is reported again.
TEST(Metrics, OnlyARecordOfTheModelIsDecoded) {
  const znehost::DeviceModel& model = znehost::kModel;
  std::vector<uint8_t> bytes(model.record_size + 1, 0x11);
  const auto reg22 = [](const std::string& text) {
    return sample(text, "tq8240r_reg22{device=\"7\"}");
  };
  struct Case {
    const char* what;
    int data_id;
    std::size_t len;
    bool decoded;
  };
  const Case cases[] = {
      {"the model's record", model.data_id, model.record_size, true},
      {"one byte short", model.data_id, model.record_size - 1, false},
      {"one byte long", model.data_id, model.record_size + 1, false},
      {"empty", model.data_id, 0, false},
      {"another data id", model.data_id + 1, model.record_size, false},
      {"the model's record again", model.data_id, model.record_size, true},
  };
  znehost::MetricsStore store({7}, std::chrono::milliseconds(60000));
  znehost::DeviceSnapshot s;
  s.device = 7;
  for (const Case& c : cases) {
    s.record_published(c.data_id, bytes.data(), c.len);
    store.publish(0, s);
    const std::string text = store.exposition();
    EXPECT_EQ(sample(text, "zne_host_device_up{device=\"7\"}"), 1.0) << c.what;
    if (c.decoded) {
      EXPECT_EQ(reg22(text), 0x1111) << c.what;
    } else {
      EXPECT_FALSE(reg22(text)) << c.what;
      EXPECT_EQ(text.find("{device=\"7\"} ", text.find("\ntq8240r_")), std::string::npos)
          << c.what << ": no field of the model is reported\n"
          << text;
    }
  }
}

// The plug-in's names go out as label values: a quote, a backslash or a line feed in one is
// escaped, and the rest of the text (UTF-8 here) kept as it is.
TEST(Metrics, LabelValuesAreEscapedAsTheFormatRequires) {
  znehost::MetricsStore store({7, 8}, std::chrono::milliseconds(1000));
  znehost::DeviceSnapshot s;
  s.alarm_checked("TQ8240R_4", "a\"quoted\" back\\slash\nnext line", true);
  s.alarm_checked("TQ8240R_8", "\xe6\xb0\xb4\xe6\xb5\xb8", false);
  s.device = 7;
  store.publish(0, s);
  const std::string text = store.exposition();
  EXPECT_NE(text.find("tq8240r_alarm{device=\"7\",signal=\"TQ8240R_4\",name=\"a\\\"quoted\\\" "
                      "back\\\\slash\\nnext line\",label=\"smoke\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("name=\"\xe6\xb0\xb4\xe6\xb5\xb8\",label=\"water leak\"} 0\n"),
            std::string::npos);
  // Device 8 has had no round: its counters are there, its readings are not.
  EXPECT_EQ(sample(text, "zne_host_device_rounds_total{device=\"8\"}"), 0.0);
  EXPECT_EQ(sample(text, "zne_host_device_up{device=\"8\"}"), 0.0);
  EXPECT_EQ(text.find("tq8240r_alarm{device=\"8\""), std::string::npos);
  EXPECT_EQ(text.find("tq8240r_reg22{"), std::string::npos) << "device 7 has no record either";

  if (!have("promtool")) {
    GTEST_SKIP() << "promtool is not installed: the escaped text was not checked by it";
  }
  TempDir dir;
  const std::string file = dir.write("metrics.txt", text);
  EXPECT_EQ(
      std::system(("timeout 30 promtool check metrics < " + file + " > /dev/null 2>&1").c_str()), 0)
      << text;
}

// ---------------------------------------------------------------------------------------------
// What is served, and what is not: only GET of /metrics; requests past the limits are refused,
// idle connections time out, and the polling goes on unhurt.

namespace {

// Sends `request` on a fresh connection and returns what comes back until the server closes the
// connection (at most 10 s), or with `status_line_only` until the first line is in; nullopt when
// the connection is refused. The server may answer and close before all of an oversized request
// is sent.
std::optional<std::string> raw_exchange(uint16_t port, const std::string& request,
                                        bool status_line_only = false) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in where = host_testing::loopback_address(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  const auto until = Clock::now() + 10s;
  while (!(status_line_only && answer.find("\r\n") != std::string::npos) && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      continue;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

// The status of the answer to `request` on a fresh connection: 0 when the server closed the
// connection without one, -1 when it refused the connection.
int raw_status(uint16_t port, const std::string& request) {
  const std::optional<std::string> answer = raw_exchange(port, request, true);
  if (!answer) {
    return -1;
  }
  int status = 0;
  return std::sscanf(answer->c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

struct RequestCase {
  const char* name;
  std::string request;
  int status;  // 0: closed without an answer
};

}  // namespace

TEST(Metrics, ServesOnlyGetOfMetricsAndKeepsPollingUnderBadClients) {
  tqsim::TcpServer sim(sim_options(smoky_registers()));
  const uint16_t port = free_port();
  OutputFile out;
  Process host({"run", "--device", tcp_uri(sim.port()), "--id", "7", "--rounds", "0",
                "--no-interval-floor", "--interval-ms", "50", "--format", "jsonl", "--metrics",
                "127.0.0.1:" + std::to_string(port)},
               out.fd());
  ASSERT_FALSE(scrape_until(
                   port, [](const std::string&) { return true; }, 5s)
                   .empty());

  // Connections that send nothing, held open while the rest goes on.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in where = host_testing::loopback_address(port);
    ASSERT_EQ(connect(idle.back(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
  }

  // A client that trickles header lines, each well within the read timeout: the request's own
  // deadline ends it.
  std::atomic<long> trickled_ms{-1};
  std::thread trickler([&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in where = host_testing::loopback_address(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      close(fd);
      return;
    }
    const auto start = Clock::now();
    const std::string first = "GET /metrics HTTP/1.1\r\n";
    bool open = send(fd, first.data(), first.size(), MSG_NOSIGNAL) > 0;
    while (open && Clock::now() - start < 20s) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 300) > 0) {
        char buf[256];
        open = read(fd, buf, sizeof buf) > 0;  // an answer, or the close
      } else {
        open = send(fd, "X: y\r\n", 6, MSG_NOSIGNAL) > 0;
      }
    }
    if (!open) {
      trickled_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }
    close(fd);
  });

  const std::string big(10000, 'a');
  const RequestCase cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
      {"metrics_with_query", "GET /metrics?x=1 HTTP/1.1\r\nConnection: close\r\n\r\n", 200},
      {"head", "HEAD /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 200},
      // The status page and its JSON, beside the metrics.
      {"status_page", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 200},
      {"status_json", "GET /status.json HTTP/1.1\r\nConnection: close\r\n\r\n", 200},
      {"post_status_page", "POST / HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       405},
      {"other_path", "GET /metricsx HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
      {"file_path", "GET /../../etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
      {"encoded_path", "GET /%2e%2e/etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
      {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {"put", "PUT /metrics HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab", 405},
      {"delete", "DELETE /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 405},
      {"options", "OPTIONS /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 405},
      {"long_uri", "GET /metrics?" + big + " HTTP/1.1\r\nConnection: close\r\n\r\n", 414},
      {"long_header", "GET /metrics HTTP/1.1\r\nX-A: " + big + "\r\nConnection: close\r\n\r\n",
       400},
      // Answered without waiting for the body (only a hundredth of it is sent).
      {"large_body",
       "POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + big, 405},
      // Header lines without end: cut off once the request has sent 16 KiB.
      {"endless_headers",
       "GET /metrics HTTP/1.1\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 10000; ++i) {
               lines += "X-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
             }
             return lines;
           }() +
           "\r\n",
       400},
      {"not_http", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
  };
  for (const RequestCase& c : cases) {
    EXPECT_EQ(raw_status(port, c.request), c.status) << c.name;
  }
  // A bad request ends its connection: what follows it on the connection is not served.
  const std::string answer =
      raw_exchange(port, "NOT HTTP\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n").value_or("");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;

  const Scrape ok = get(port, "/metrics");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "text/plain; version=0.0.4; charset=utf-8");

  // The idle connections are dropped by the server's read timeout.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 8000), 1) << "an idle connection was kept open";
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0);
    close(fd);
  }

  trickler.join();
  EXPECT_GE(trickled_ms.load(), 0) << "the trickling client was never cut off";
  EXPECT_LE(trickled_ms.load(), 9000);

  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 0) << host.err();
  const auto events = parse_jsonl(out.text());
  EXPECT_TRUE(of(events, "no_reply").empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(host.err(), m, std::regex("rounds (\\d+), records (\\d+),")))
      << host.err();
  EXPECT_EQ(m[1].str(), m[2].str()) << "a round without its record";
  EXPECT_EQ(of(events, "publish").size(), std::stoul(m[2].str()));
  EXPECT_GE(std::stoul(m[2].str()), 20u) << "the host polled too little while scraped";
}

// ---------------------------------------------------------------------------------------------
// Clients that would hold the endpoint: idle connections, slowloris clients, clients that
// pipeline gzip scrapes and read slowly. While each attack goes on, a plain scrape on a new
// connection is served whole, with a deadline far below what the attackers' connections are
// allowed; a Range or a brotli request gets the body once, plain; SIGTERM in the middle of it
// all ends the run.

namespace {

int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in where = host_testing::loopback_address(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Whether `fd` has something to read (or was closed) within `limit`.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

enum class AttackKind { idle, slowloris, slow_pipeliner };

// `count` clients of one kind, each on its own connection, connecting again whenever the server
// drops it, until this goes.
class Attack {
 public:
  Attack(uint16_t port, AttackKind kind, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, kind] { client(port, kind); });
    }
  }
  ~Attack() {
    stop_ = true;
    for (std::thread& t : threads_) {
      t.join();
    }
  }
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  // Connections made so far: more than the clients once the server has dropped some.
  int connections() const { return connections_; }

 private:
  void client(uint16_t port, AttackKind kind) {
    while (!stop_) {
      const int fd = connect_loopback(port);
      if (fd < 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ++connections_;
      bool open = true;
      if (kind == AttackKind::slowloris) {
        open = send_all(fd, "GET /metrics HTTP/1.1\r\n");
      } else if (kind == AttackKind::slow_pipeliner) {
        std::string requests;
        for (int i = 0; i < 50; ++i) {
          requests += "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
        }
        open = send_all(fd, requests);
      }
      while (open && !stop_) {
        if (kind == AttackKind::slowloris) {
          // A header line every 300 ms: each byte well within any read timeout.
          std::this_thread::sleep_for(300ms);
          open = send_all(fd, "X: y\r\n");
        } else if (readable(fd, 50ms)) {
          char buf[256];  // the slow reader takes 256 bytes every 50 ms
          open = read(fd, buf, kind == AttackKind::idle ? 1 : sizeof buf) > 0;
          std::this_thread::sleep_for(kind == AttackKind::idle ? 0ms : 50ms);
        }
      }
      close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

// A config of `n` devices, ids 1 to n, all on the unit at `unit_port`, the metrics at
// `metrics_port`.
std::string many_devices_config(const TempDir& dir, int n, uint16_t unit_port,
                                uint16_t metrics_port) {
  std::string devices;
  for (int id = 1; id <= n; ++id) {
    devices += std::string(id > 1 ? "," : "") + "{\"device\": \"" + tcp_uri(unit_port) +
               "\", \"id\": " + std::to_string(id) + "}";
  }
  return dir.write("devices.json", "{\"metrics\": \"127.0.0.1:" + std::to_string(metrics_port) +
                                       "\", \"devices\": [" + devices + "]}\n");
}

// A gzip body decoded by zlib; nullopt when it is not one whole gzip member and nothing else.
std::optional<std::string> gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int r = Z_OK;
  while (r == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) {
    return std::nullopt;
  }
  return out;
}

// The status line and headers of an answer, and its body.
struct RawAnswer {
  std::string head;
  std::string body;
};
// The value of header `name` in an answer's head; "" when absent.
std::string header_of(const RawAnswer& a, const std::string& name) {
  std::smatch m;
  return std::regex_search(a.head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase))
             ? m[1].str()
             : "";
}

// The next answer in `data` from `at` (moved past it), its body as its framing says: the
// Content-Length's bytes, or the chunks of a chunked answer joined. nullopt when it is cut short
// or its chunks are not well formed.
std::optional<RawAnswer> next_answer(const std::string& data, std::size_t& at) {
  const std::size_t head_end = data.find("\r\n\r\n", at);
  if (head_end == std::string::npos) {
    return std::nullopt;
  }
  RawAnswer a{data.substr(at, head_end + 2 - at), ""};
  at = head_end + 4;
  if (header_of(a, "Transfer-Encoding") != "chunked") {
    std::size_t length = 0;
    const std::string text = header_of(a, "Content-Length");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size() || at + length > data.size()) {
      return std::nullopt;
    }
    a.body = data.substr(at, length);
    at += length;
    return a;
  }
  for (;;) {
    const std::size_t eol = data.find("\r\n", at);
    if (eol == std::string::npos) {
      return std::nullopt;
    }
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(data.data() + at, data.data() + eol, size, 16);
    if (ec != std::errc() || end != data.data() + eol) {
      return std::nullopt;
    }
    at = eol + 2;
    if (at + size + 2 > data.size() || data.compare(at + size, 2, "\r\n") != 0) {
      return std::nullopt;
    }
    a.body.append(data, at, size);
    at += size + 2;
    if (size == 0) {
      return a;
    }
  }
}

}  // namespace

TEST(Metrics, AttackersHoldNothingAWellBehavedScrapeNeeds) {
  tqsim::TcpServer sim(sim_options(smoky_registers()));
  const uint16_t port = free_port();
  TempDir dir;
  constexpr int kDevices = 40;
  const std::string config = many_devices_config(dir, kDevices, sim.port(), port);
  OutputFile out;
  Process host(
      {"run", "--config", config, "--rounds", "0", "--interval-ms", "100", "--format", "jsonl"},
      out.fd());
  const std::string last =
      "zne_host_device_rounds_total{device=\"" + std::to_string(kDevices) + "\"}";
  const std::string first = scrape_until(
      port, [&](const std::string& body) { return sample(body, last).value_or(0) >= 1; }, 10s);
  ASSERT_FALSE(first.empty()) << host.err();

  struct AttackCase {
    const char* name;
    AttackKind kind;
    int clients;
  };
  const AttackCase attacks[] = {
      {"2 idle connections", AttackKind::idle, 2},
      {"120 slowloris clients", AttackKind::slowloris, 120},
      {"2 slow gzip pipeliners", AttackKind::slow_pipeliner, 2},
  };
  for (const AttackCase& a : attacks) {
    Attack attack(port, a.kind, a.clients);
    std::this_thread::sleep_for(500ms);  // the attackers are connected and at it
    for (int i = 0; i < 5; ++i) {
      // A second: a tenth of what an idle connection may wait, a fifth of a request head's time.
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(1, 0);
      client.set_read_timeout(1, 0);
      const Scrape s = get(client, "/metrics");
      EXPECT_EQ(s.status, 200) << a.name << ", scrape " << i;
      EXPECT_TRUE(sample(s.body, last)) << a.name << ": not the whole exposition";
    }
    EXPECT_GE(attack.connections(), a.clients) << a.name << ": the attack did not connect";
  }

  // Range and Accept-Encoding cases: the status, the Content-Encoding, and a body that is the
  // exposition once (decoded when gzip).
  const std::string many_ranges = "Range: bytes=" + [] {
    std::string parts = "0-";
    for (int i = 1; i < 2000; ++i) {
      parts += ",0-";
    }
    return parts;
  }() + "\r\n";
  struct EncodingCase {
    const char* name;
    std::string headers;
    const char* encoding;  // "" none
  };
  const EncodingCase cases[] = {
      {"2000 ranges", many_ranges, ""},
      {"one range", "Range: bytes=0-9\r\n", ""},
      {"brotli only", "Accept-Encoding: br\r\n", ""},
      {"as curl --compressed asks", "Accept-Encoding: deflate, gzip, br, zstd\r\n", "gzip"},
      {"gzip refused by weight", "Accept-Encoding: gzip;q=0, br\r\n", ""},
      {"gzip weighed", "Accept-Encoding: br;q=1.0, GZIP;q=0.5\r\n", "gzip"},
  };
  for (const EncodingCase& c : cases) {
    const std::string raw =
        raw_exchange(port, "GET /metrics HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n")
            .value_or("");
    std::size_t at = 0;
    const RawAnswer a = next_answer(raw, at).value_or(RawAnswer{raw, ""});
    EXPECT_EQ(at, raw.size()) << c.name << ": not one whole answer";
    EXPECT_EQ(a.head.rfind("HTTP/1.1 200 ", 0), 0u) << c.name << "\n" << a.head;
    const std::string encoding = header_of(a, "Content-Encoding");
    EXPECT_EQ(encoding, c.encoding) << c.name;
    EXPECT_EQ(a.head.find("Content-Range"), std::string::npos) << c.name;
    std::string body = a.body;
    if (!encoding.empty()) {
      body = gunzip(body).value_or("");
    }
    EXPECT_EQ(body.find("# HELP zne_host_build_info"), 0u) << c.name;
    EXPECT_EQ(body.find("# HELP zne_host_build_info", 1), std::string::npos)
        << c.name << ": the exposition more than once";
    EXPECT_TRUE(sample(body, last)) << c.name;
  }

  // A stop while slow readers hold answers half written and pipelined Range requests wait.
  {
    Attack readers(port, AttackKind::slow_pipeliner, 2);
    const int fd = connect_loopback(port);
    std::string ranged;
    for (int i = 0; i < 20; ++i) {
      ranged += "GET /metrics HTTP/1.1\r\n" + many_ranges + "Accept-Encoding: br\r\n\r\n";
    }
    EXPECT_TRUE(send_all(fd, ranged));
    std::this_thread::sleep_for(300ms);
    host.kill_now(SIGTERM);
    EXPECT_EQ(host.finish(10s), 0) << host.err();
    close(fd);
  }
  EXPECT_TRUE(of(parse_jsonl(out.text()), "no_reply").empty());
}

// ---------------------------------------------------------------------------------------------
// Crowds at the endpoint of a host of many devices, whose status page and JSON are megabytes:
// clients that pipeline requests of one path and never read what comes back, and crowds of
// connections past the server's limit of 256. While each goes on, a well-behaved request on a
// new connection is answered whole, well within what the attackers' connections are allowed.

namespace {

// `count` clients that each pipeline `requests` copies of `request` with a small receive
// buffer and read none of the answers, connecting again whenever the server closes them, until
// this goes.
class Crowd {
 public:
  Crowd(uint16_t port, std::string request, int count, int requests = 20) {
    std::string pipelined;
    for (int i = 0; i < requests; ++i) {
      pipelined += request;
    }
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, pipelined] { client(port, pipelined); });
    }
  }
  ~Crowd() {
    stop_ = true;
    for (std::thread& t : threads_) {
      t.join();
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  int connections() const { return connections_; }

 private:
  void client(uint16_t port, const std::string& pipelined) {
    while (!stop_) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      const sockaddr_in where = host_testing::loopback_address(port);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
          !send_all(fd, pipelined)) {
        close(fd);
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ++connections_;
      // Until the server closes it: what it sent stays unread.
      for (bool open = true; open && !stop_;) {
        pollfd p{fd, POLLRDHUP, 0};
        open = poll(&p, 1, 50) == 0;
      }
      close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

// The answer to a GET of `path` (gzip when asked) on a new connection; its body decoded. nullopt
// unless it is one whole 200 answer.
std::optional<std::string> well_behaved_get(uint16_t port, const std::string& path, bool gzip) {
  const std::string raw = raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                                                 (gzip ? "Accept-Encoding: gzip\r\n" : "") +
                                                 "Connection: close\r\n\r\n")
                              .value_or("");
  std::size_t at = 0;
  const std::optional<RawAnswer> a = next_answer(raw, at);
  if (!a || a->head.rfind("HTTP/1.1 200 ", 0) != 0) {
    return std::nullopt;
  }
  return gzip ? gunzip(a->body) : a->body;
}

}  // namespace

TEST(Metrics, ACrowdThatReadsNothingLeavesAWellBehavedRequestServed) {
  tqsim::Options unit = sim_options(smoky_registers());
  constexpr int kDevices = 500;
  unit.max_connections = kDevices + 10;
  tqsim::TcpServer sim(unit);
  const uint16_t port = free_port();
  TempDir dir;
  const std::string config = many_devices_config(dir, kDevices, sim.port(), port);
  OutputFile out;
  Process host({"run", "--config", config, "--rounds", "0", "--format", "jsonl"}, out.fd());
  const std::string last =
      "zne_host_device_records_total{device=\"" + std::to_string(kDevices) + "\"}";
  ASSERT_FALSE(
      scrape_until(
          port, [&](const std::string& body) { return sample(body, last).value_or(0) >= 1; }, 30s)
          .empty())
      << host.err();

  // Each whole: the JSON's and the page's ends, the last device's sample.
  const auto whole = [&](const std::string& path, const std::string& body) {
    if (path == "/status.json") {
      return body.size() > 1000000 && body.compare(body.size() - 3, 3, "]}\n") == 0;
    }
    if (path == "/") {
      return body.size() > 1000000 && body.find("</html>") != std::string::npos;
    }
    return sample(body, last).has_value();
  };
  struct CrowdCase {
    const char* path;
    bool gzip;  // the crowd's and the well-behaved request's
    int clients;
  };
  const CrowdCase cases[] = {
      {"/status.json", false, 4},
      {"/status.json", false, 10},
      {"/status.json", true, 10},
      {"/", false, 10},
      {"/", true, 4},
      {"/metrics", false, 10},
  };
  for (const CrowdCase& c : cases) {
    const std::string name =
        std::string(c.path) + (c.gzip ? ", gzip, " : ", ") + std::to_string(c.clients) + " clients";
    Crowd crowd(port,
                std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n" +
                    (c.gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n",
                c.clients);
    std::this_thread::sleep_for(1500ms);  // the crowd holds what it asked for
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const std::optional<std::string> body = well_behaved_get(port, c.path, c.gzip);
      EXPECT_TRUE(body && whole(c.path, *body)) << name << ", request " << i << ": not answered";
      EXPECT_LT(Clock::now() - start, 5s) << name << ", request " << i;
    }
    EXPECT_GE(crowd.connections(), c.clients) << name << ": the crowd did not connect";
  }

  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 0) << host.err();
  EXPECT_TRUE(of(parse_jsonl(out.text()), "no_reply").empty());
}

TEST(Metrics, PastItsConnectionLimitTheServerClosesTheIdlestForANewScrape) {
  tqsim::TcpServer sim(sim_options(smoky_registers()));
  const uint16_t port = free_port();
  OutputFile out;
  Process host({"run", "--device", tcp_uri(sim.port()), "--id", "7", "--rounds", "0",
                "--no-interval-floor", "--interval-ms", "50", "--format", "jsonl", "--metrics",
                "127.0.0.1:" + std::to_string(port)},
               out.fd());
  ASSERT_FALSE(scrape_until(
                   port, [](const std::string&) { return true; }, 5s)
                   .empty());
  const std::string rounds = "zne_host_device_rounds_total{device=\"7\"}";
  {
    // 300 connections that send nothing, each made again when the server drops it: past 256
    // the idlest of them goes for each new one, the scrape's included.
    Attack idle(port, AttackKind::idle, 300);
    std::this_thread::sleep_for(2500ms);  // past the idle limit: the crowd has renewed itself
    for (int i = 0; i < 10; ++i) {
      // Half of the idle limit, a fiftieth of what the kernel's backlog may hold a connection.
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(1, 0);
      client.set_read_timeout(1, 0);
      const Scrape s = get(client, "/metrics");
      EXPECT_EQ(s.status, 200) << "scrape " << i;
      EXPECT_TRUE(sample(s.body, rounds)) << "scrape " << i << ": not the whole exposition";
    }
    EXPECT_GT(idle.connections(), 300) << "the server closed no idle connection";
  }

  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 0) << host.err();
  const auto events = parse_jsonl(out.text());
  EXPECT_TRUE(of(events, "no_reply").empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(host.err(), m, std::regex("rounds (\\d+), records (\\d+),")))
      << host.err();
  EXPECT_EQ(m[1].str(), m[2].str()) << "a round without its record";
  EXPECT_GE(std::stoul(m[2].str()), 20u) << "the host polled too little under the crowd";
}

// ---------------------------------------------------------------------------------------------
// Gzip answers of bodies of every kind, as HTTP/1.1 (sent in chunks as they are compressed) and
// HTTP/1.0 (whole, with the length) clients get them: each must be one gzip member that zlib
// inflates to the body exactly, and a kept-alive connection must go on after one.

// HEAD of a path that is not served, or while the devices are set up: the error's length but
// not its text, which a client would read as the next answer.
TEST(Metrics, AnErrorAnswerToHeadHasNoBody) {
  tqsim::TcpServer sim(sim_options(smoky_registers()));
  OutputFile out;
  Process host({"run", "--device", tcp_uri(sim.port()), "--id", "7", "--rounds", "0",
                "--interval-ms", "100", "--format", "jsonl", "--metrics", "127.0.0.1:0"},
               out.fd());
  const std::regex line("zne-host: metrics at 127\\.0\\.0\\.1:(\\d+)\n");
  std::smatch m;
  host.read_until([&](const std::string&) { return std::regex_search(host.err(), m, line); }, 10s);
  const std::string err = host.err();
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
  // Until its device is set up the endpoint answers every path 503.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        const auto a = raw_exchange(port, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        return a && a->rfind("HTTP/1.1 200 ", 0) == 0;
      },
      10000));
  for (const char* path : {"/nothing", "/metrics/"}) {
    const std::optional<std::string> answer =
        raw_exchange(port, std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->rfind("HTTP/1.1 404 ", 0), 0u) << *answer;
    const std::size_t head_end = answer->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << *answer;
    EXPECT_EQ(answer->substr(head_end + 4), "") << path << ": a body after the head";
    EXPECT_NE(answer->find("Content-Length: "), std::string::npos) << *answer;
  }
  host.kill_now(SIGTERM);
  EXPECT_EQ(host.finish(10s), 0) << host.err();
}

TEST(Metrics, GzipAnswersInflateToTheBodyWhateverItsSizeAndTheClientsVersion) {
  std::mt19937 random(7);
  std::string noise(700 * 1024, '\0');  // incompressible: stored, not compressed
  for (char& c : noise) {
    c = static_cast<char>(random());
  }
  std::string lines;  // an exposition's repetition, over several slices
  for (int i = 0; lines.size() < 1500 * 1024; ++i) {
    lines += "tq8240r_reg" + std::to_string(i % 80) + "{device=\"" + std::to_string(i / 80) +
             "\"} " + std::to_string(random() % 100000) + "\n";
  }
  const std::pair<const char*, std::string> bodies[] = {
      {"/empty", ""},
      {"/line", "a 1\n"},
      {"/slice", lines.substr(0, 256 * 1024)},
      {"/slice-and-a-byte", lines.substr(0, 256 * 1024 + 1)},
      {"/lines", lines},
      {"/noise", noise},
      {"/noise-then-lines", noise.substr(0, 300 * 1024) + lines},
  };
  std::vector<znehost::HttpRoute> routes;
  for (const auto& [path, body] : bodies) {
    routes.push_back({path, "text/plain", [body = body] { return body; }});
  }
  znehost::MetricsServer server(
      {"127.0.0.1", 0, false},
      std::make_shared<const znehost::MetricsStore>(std::vector<znehost::DeviceEntry>{}),
      std::move(routes));
  // Until the host's set-up is over, every route is refused for a moment, not answered in part.
  for (const char* path : {"/metrics", "/noise"}) {
    const std::string early =
        raw_exchange(server.port(), std::string("GET ") + path + " HTTP/1.1\r\n\r\n").value_or("");
    EXPECT_EQ(early.rfind("HTTP/1.1 503", 0), 0u) << path << ": " << early.substr(0, 200);
    EXPECT_NE(early.find("Retry-After: 1\r\n"), std::string::npos) << early.substr(0, 200);
  }
  server.serve();

  for (const auto& [path, body] : bodies) {
    const std::string get = std::string("GET ") + path;
    // Two on one connection, the first kept alive.
    const std::string raw =
        raw_exchange(server.port(), get + " HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n" + get +
                                        " HTTP/1.1\r\nAccept-Encoding: gzip\r\n"
                                        "Connection: close\r\n\r\n")
            .value_or("");
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) {
      const std::optional<RawAnswer> a = next_answer(raw, at);
      ASSERT_TRUE(a) << path << ", answer " << i << ": cut short or badly framed";
      EXPECT_EQ(a->head.rfind("HTTP/1.1 200 ", 0), 0u) << path << "\n" << a->head;
      EXPECT_EQ(header_of(*a, "Content-Encoding"), "gzip") << path;
      EXPECT_TRUE(gunzip(a->body) == std::optional(body)) << path << ", answer " << i;
    }
    EXPECT_EQ(at, raw.size()) << path << ": more than two answers";

    const std::string old =
        raw_exchange(server.port(), get + " HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n")
            .value_or("");
    at = 0;
    const std::optional<RawAnswer> a = next_answer(old, at);
    ASSERT_TRUE(a) << path << ", HTTP/1.0: no whole answer";
    EXPECT_EQ(header_of(*a, "Transfer-Encoding"), "") << path << ": chunks for HTTP/1.0";
    EXPECT_EQ(header_of(*a, "Content-Encoding"), "gzip") << path;
    EXPECT_TRUE(gunzip(a->body) == std::optional(body)) << path << ", HTTP/1.0";
  }
}

// The exposition of many devices of every kind (mapped and not, current, stale, never heard
// from), as the server sends it: formatted in slices of whole families for a chunked gzip
// answer, whole for HTTP/1.0 and a plain client. Every way gives exposition()'s text exactly.
TEST(Metrics, SlicedExpositionIsTheWholeTextEveryWayItIsServed) {
  const auto fields = std::make_shared<const znehost::FieldMap>(
      znehost::read_field_map(std::string(TQ_SOURCE_DIR) + "/deploy/fields/tq8240r-sim.json"));
  std::vector<znehost::DeviceEntry> entries;
  // So many that a family (the bad replies) is longer than the 256 KiB the server compresses
  // at a time.
  constexpr uint32_t kDevices = 1000;
  for (uint32_t id = 1; id <= kDevices; ++id) {
    // Every fifth is stale (a window it is always past), every third unmapped.
    entries.push_back({id, id % 7 == 0 ? "room \"" + std::to_string(id) + "\"" : "",
                       "tcp://127.0.0.1:" + std::to_string(1000 + id),
                       std::chrono::milliseconds(id % 5 == 0 ? 0 : 600000),
                       id % 3 == 0 ? nullptr : fields});
  }
  const auto store = std::make_shared<znehost::MetricsStore>(std::move(entries));
  std::vector<uint8_t> record(znehost::kModel.record_size);
  for (uint32_t id = 1; id <= kDevices; ++id) {
    if (id % 11 == 0) {
      continue;  // never published
    }
    znehost::DeviceSnapshot s;
    s.device = id;
    for (std::size_t i = 0; i < record.size(); ++i) {
      record[i] = static_cast<uint8_t>(i * 7 + id);
    }
    s.record_published(znehost::kModel.data_id, record.data(), record.size());
    s.alarm_checked("TQ8240R_4", "smoke", id % 2 == 0);
    znehost::DeviceStats stats;
    stats.device = id;
    stats.rounds = 1000 + id;
    stats.no_replies = id;
    s.copy_counters(stats);
    store->publish(id - 1, s);
  }
  std::this_thread::sleep_for(2ms);  // the stale ones are past their window
  const std::string whole = store->exposition();
  ASSERT_GT(whole.size(), 3 * 256 * 1024u) << "too small to take several compressor slices";

  znehost::ExpositionSlices slices = store->exposition_slices();
  std::string joined;
  std::size_t count = 0;
  std::size_t longest = 0;
  for (std::string_view slice; !(slice = slices.next()).empty(); ++count) {
    longest = std::max(longest, slice.size());
    EXPECT_EQ(slice.rfind("# HELP ", 0), 0u) << "slice " << count << " is not whole families";
    EXPECT_EQ(slice.back(), '\n') << "slice " << count;
    joined += slice;
  }
  EXPECT_GT(count, 4u);
  EXPECT_GT(longest, 256 * 1024u) << "no slice is sent in more than one piece";
  EXPECT_EQ(slices.next(), "") << "a slice after the last";
  EXPECT_TRUE(joined == whole) << "the slices joined are not the exposition";

  znehost::MetricsServer server({"127.0.0.1", 0, false}, store);
  server.serve();
  struct Case {
    const char* request;   // the head but its Connection header
    const char* transfer;  // Transfer-Encoding expected
    bool gzip;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n", "chunked", true},
      {"GET /metrics HTTP/1.0\r\nAccept-Encoding: gzip\r\n", "", true},
      {"GET /metrics HTTP/1.1\r\n", "", false},
  };
  for (const Case& c : cases) {
    // Twice on one connection, the second closing it: the first answer's slices, copies and
    // compressor are let go and the next one starts afresh.
    const std::string raw =
        raw_exchange(server.port(), std::string(c.request) + "Connection: keep-alive\r\n\r\n" +
                                        c.request + "Connection: close\r\n\r\n")
            .value_or("");
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) {
      const std::optional<RawAnswer> a = next_answer(raw, at);
      ASSERT_TRUE(a) << c.request << "answer " << i << ": cut short or badly framed";
      EXPECT_EQ(header_of(*a, "Transfer-Encoding"), c.transfer) << c.request;
      EXPECT_EQ(header_of(*a, "Content-Encoding"), c.gzip ? "gzip" : "") << c.request;
      const std::optional<std::string> body = c.gzip ? gunzip(a->body) : a->body;
      EXPECT_TRUE(body == std::optional(whole)) << c.request << "answer " << i;
    }
    EXPECT_EQ(at, raw.size()) << c.request;
  }
}

// ---------------------------------------------------------------------------------------------
// Scrapes at a high rate while the host polls fast: every scrape shows a whole round (as many
// records as rounds, the record the unit gives), the rounds only go up, and the run publishes
// every round as it would unscraped.

TEST(Metrics, HighRateScrapesChangeNoRecordAndMissNoRound) {
  const tqsim::Registers regs = smoky_registers();
  tqsim::TcpServer sim(sim_options(regs));
  const uint16_t port = free_port();
  constexpr int kRounds = 300;
  OutputFile out;
  Process host({"run", "--device", tcp_uri(sim.port()), "--id", "7", "--rounds",
                std::to_string(kRounds), "--no-interval-floor", "--interval-ms", "10", "--format",
                "jsonl", "--metrics", "127.0.0.1:" + std::to_string(port)},
               out.fd());
  ASSERT_FALSE(scrape_until(
                   port, [](const std::string&) { return true; }, 5s)
                   .empty());

  // What the unit's record must show, from the independent decoding of its reply.
  std::vector<uint8_t> expected(znehost::kRecordSize, 0);
  testing_support::reference_decode(host_testing::reply_for(regs).data(), expected.data());
  const double reg22 = field_of(expected, "reg22");
  const double reg158 = field_of(expected, "reg158_159");

  constexpr std::size_t kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> served{0};
  std::atomic<int> during_polling{0};
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(2, 0);
      client.set_read_timeout(5, 0);
      double last_rounds = 0;
      for (int i = 0; i < kPerThread && faults[t].empty(); ++i) {
        const Scrape s = get(client, "/metrics");
        if (s.status != 200) {
          break;  // the run is over
        }
        ++served;
        const double rounds =
            sample(s.body, "zne_host_device_rounds_total{device=\"7\"}").value_or(-1);
        const double records =
            sample(s.body, "zne_host_device_records_total{device=\"7\"}").value_or(-1);
        if (rounds > 0 && rounds < kRounds) {
          ++during_polling;
        }
        if (rounds < last_rounds) {
          faults[t] = "rounds went down: " + std::to_string(rounds);
        } else if (records != rounds) {
          faults[t] = "records " + std::to_string(records) + " in round " + std::to_string(rounds) +
                      ": half a round";
        } else if (rounds > 0 && (sample(s.body, "tq8240r_reg22{device=\"7\"}") != reg22 ||
                                  sample(s.body, "tq8240r_reg158_159{device=\"7\"}") != reg158)) {
          faults[t] = "a reading differs from the unit's";
        }
        last_rounds = rounds;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const std::string& f : faults) {
    EXPECT_EQ(f, "");
  }
  EXPECT_GE(during_polling.load(), 100) << served.load() << " scrapes in all";

  EXPECT_EQ(host.finish(30s), 0) << host.err();
  const auto events = parse_jsonl(out.text());
  const auto published = of(events, "publish");
  EXPECT_EQ(published.size(), static_cast<std::size_t>(kRounds));
  for (const Json::Value& p : published) {
    host_testing::expect_record_from(regs, host_testing::record_of(p));
  }
  EXPECT_TRUE(of(events, "no_reply").empty());
  // Every round published (a slot the loaded machine made the loop overrun is skipped, not lost).
  EXPECT_TRUE(
      std::regex_search(host.err(), std::regex("rounds 300(, rounds skipped \\d+)?, records 300,")))
      << host.err();
}

// ---------------------------------------------------------------------------------------------
// A real Prometheus server scrapes the host once a second; its query API gives back a field and
// an alarm of the device as the host published them.

namespace {

// The single value of an instant query's answer, when it has exactly one series.
std::optional<std::string> query_value(uint16_t port, const std::string& query) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(5, 0);
  const auto r = client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
  if (!r || r->status != 200) {
    return std::nullopt;
  }
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(r->body.data(), r->body.data() + r->body.size(), &doc, &errors) ||
      doc["status"].asString() != "success" || doc["data"]["result"].size() != 1) {
    return std::nullopt;
  }
  return doc["data"]["result"][0]["value"][1].asString();
}

}  // namespace

TEST(Metrics, PrometheusScrapesTheHostAndItsQueriesGiveThePublishedValues) {
  if (!have("prometheus")) {
    GTEST_SKIP() << "prometheus is not installed (Debian's prometheus package, scripts/deps.sh)";
  }
  const tqsim::Registers regs = smoky_registers();
  tqsim::TcpServer sim(sim_options(regs));
  TempDir dir;
  const uint16_t metrics_port = free_port();
  uint16_t prometheus_port = 0;
  // The run and the server both end by themselves: the host after its rounds (30 s), the
  // server by timeout(1) should the test not get to stop it.
  OutputFile out;
  Process host(
      {"run", "--device", tcp_uri(sim.port()), "--id", "7", "--rounds", "300", "--interval-ms",
       "100", "--format", "jsonl", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)},
      out.fd());
  const std::string config =
      dir.write("prometheus.yml",
                "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                "scrape_configs:\n  - job_name: zne-host\n    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                    std::to_string(metrics_port) + "']\n");
  std::optional<Child> prometheus;
  // The port was free when picked, but a connection of a test running beside this one may take
  // it before the server binds it: the server is then started again on another.
  int starts = 0;
  auto start_prometheus = [&] {
    prometheus.reset();
    prometheus_port = free_port();
    ++starts;
    prometheus.emplace(
        std::vector<std::string>{
            "timeout", "60", "prometheus", "--config.file=" + config,
            "--storage.tsdb.path=" + dir.file("data"),
            "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port),
            "--log.level=warn"},
        dir.file("prometheus.log"));
  };
  start_prometheus();

  const auto until = Clock::now() + 25s;
  std::optional<std::string> reg22, smoke, water, rounds;
  while (Clock::now() < until && !(reg22 && smoke && water && rounds)) {
    std::this_thread::sleep_for(250ms);
    if (starts < 3 &&
        read_file(dir.file("prometheus.log")).find("address already in use") != std::string::npos) {
      start_prometheus();
      continue;
    }
    reg22 = query_value(prometheus_port, "tq8240r_reg22{device=\"7\"}");
    smoke = query_value(prometheus_port, "tq8240r_alarm{device=\"7\",label=\"smoke\"}");
    water = query_value(prometheus_port, "tq8240r_alarm{device=\"7\",signal=\"TQ8240R_8\"}");
    rounds = query_value(prometheus_port, "zne_host_device_rounds_total{job=\"zne-host\"}");
  }
  const std::string up = query_value(prometheus_port, "up{job=\"zne-host\"}").value_or("none");
  prometheus.reset();
  host.kill_now(SIGTERM);
  host.finish(10s);
  ASSERT_TRUE(reg22 && smoke && water && rounds)
      << "Prometheus did not answer for the device in time\n"
      << read_file(dir.file("prometheus.log"));

  const auto published = of(parse_jsonl(out.text()), "publish", 7);
  ASSERT_FALSE(published.empty());
  const auto record = host_testing::record_of(published.back());
  EXPECT_EQ(*reg22, std::to_string(field_of(record, "reg22")));
  EXPECT_EQ(field_of(record, "smoke_alarm"), 1u);
  EXPECT_EQ(*smoke, "1");
  EXPECT_EQ(*water, "0");
  EXPECT_GE(std::stoi(*rounds), 1);
  EXPECT_EQ(up, "1");
}
