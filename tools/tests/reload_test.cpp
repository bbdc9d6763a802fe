// zne-host run --config as a service meets it: SIGHUP reloads the file on disk (devices added,
// removed, restarted or kept; an invalid file reported while polling goes on; a reply half-way
// through when the signal comes), and how every run ends, a cache that cannot be written
// included.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "metrics/metrics.h"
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

constexpr std::chrono::milliseconds kLimit{15000};

tqsim::Options sim_options(uint16_t salt) {
  tqsim::Options o;
  o.registers = quiet(distinct_registers(salt));
  return o;
}

// The events of the whole lines written so far.
std::vector<Json::Value> events_of(const std::string& out) {
  return parse_jsonl(out.substr(0, out.rfind('\n') + 1));
}

std::size_t publishes(const std::string& out, int device) {
  return of(events_of(out), "publish", device).size();
}

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Replaces the file at `path` (whatever it is) with `text`, as an editor that writes a new file
// does.
void rewrite(const std::string& path, const std::string& text) {
  std::filesystem::remove(path);
  std::ofstream(path) << text;
}

// The service manager's end of $NOTIFY_SOCKET: a datagram socket in the abstract namespace,
// named in the environment while this lives, so that the program started meanwhile inherits it.
class NotifySocket {
 public:
  NotifySocket() : name_("@zne-reload-test-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
    setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // What came so far, one message each, watchdog pings left out.
  std::vector<std::string> heard() {
    char buffer[512];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      std::string message(buffer, static_cast<std::size_t>(n));
      if (message != "WATCHDOG=1") {
        heard_.push_back(message);
      }
    }
    return heard_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> heard_;
};

std::string entry(uint32_t id, uint16_t port, const std::string& more = "") {
  return "{\"id\": " + std::to_string(id) + ", \"device\": \"" + tcp_uri(port) + "\"" + more + "}";
}

// A config whose run-wide values the command line of the tests overrides: an hour's interval, 3
// rounds and text output would all show if the overrides were lost in a reload.
std::string config(uint16_t metrics, const std::vector<std::string>& devices) {
  std::string text =
      "{\"interval_ms\": 3600000, \"rounds\": 3, \"format\": \"text\",\n"
      " \"history\": \"h.db\", \"history_sync\": \"normal\",\n"
      " \"metrics\": \"127.0.0.1:" +
      std::to_string(metrics) + "\",\n \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    text += (i == 0 ? "\n  " : ",\n  ") + devices[i];
  }
  return text + "]}\n";
}

const std::vector<std::string> kOverrides = {"--interval-ms", "100",  "--rounds", "0",
                                             "--format",      "jsonl"};

std::vector<std::string> run_args(const TempDir& dir) {
  std::vector<std::string> args = {"run", "--config", dir.file("site.json")};
  args.insert(args.end(), kOverrides.begin(), kOverrides.end());
  return args;
}

// The number in "NAME N" of the summary line of `device` (the last one, if there are several).
uint64_t summary_count(const std::string& err, int device, const std::string& name) {
  const std::regex line("zne-host: device " + std::to_string(device) + " \\([^)]*\\): .*\\b" +
                        name + " (\\d+)");
  uint64_t count = 0;
  bool found = false;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    count = std::stoull((*it)[1]);
    found = true;
  }
  EXPECT_TRUE(found) << "no summary line of device " << device << " in:\n" << err;
  return count;
}

}  // namespace

// Devices 1, 2 and 3; the reload keeps 1 as it is, removes 2, changes 3's unit id and adds 4, and
// moves the metrics. 1 keeps its counters; 2 stops with its cache written, every record of it
// stored and its summary line; 3 starts again from zero; 4 polls at the command line's interval.
// The service manager hears RELOADING=1 then READY=1.
TEST(ProgramReload, AddsRemovesRestartsAndKeepsDevicesAndMovesTheMetrics) {
  TempDir dir;
  tqsim::TcpServer a(sim_options(41)), b(sim_options(42)), c(sim_options(43)), d(sim_options(44));
  const uint16_t before = free_port();
  const uint16_t after = free_port();
  dir.write("site.json",
            config(before, {entry(1, a.port()), entry(2, b.port(), ", \"cache\": \"2.bin\""),
                            entry(3, c.port())}));
  NotifySocket manager;
  Process p(run_args(dir));
  ASSERT_TRUE(p.read_until(
      [](const std::string& out) {
        return publishes(out, 1) >= 2 && publishes(out, 2) >= 2 && publishes(out, 3) >= 2;
      },
      kLimit))
      << p.err();
  EXPECT_NE(fetch_metrics(before).find("zne_host_device_rounds_total{device=\"2\"}"),
            std::string::npos);

  rewrite(
      dir.file("site.json"),
      config(after, {entry(1, a.port()), entry(3, c.port(), ", \"addr\": 2"), entry(4, d.port())}));
  p.kill_now(SIGHUP);
  ASSERT_TRUE(p.read_until(
      [&](const std::string& out) {
        return publishes(out, 4) >= 3 && p.err().find("zne-host: device 3 (") != std::string::npos;
      },
      kLimit))
      << p.err();
  EXPECT_NE(p.err().find("reload " + dir.file("site.json") +
                         ": devices added 4; removed 2; restarted 3; unchanged 1\n"),
            std::string::npos)
      << p.err();
  EXPECT_NE(p.err().find("metrics at 127.0.0.1:" + std::to_string(after) + "\n"), std::string::npos)
      << p.err();
  // The command line's interval, rounds and format still hold: nothing needs a restart.
  EXPECT_EQ(p.err().find("needs a restart"), std::string::npos) << p.err();
  const std::string metrics = fetch_metrics(after);
  for (const char* id : {"1", "3", "4"}) {
    EXPECT_NE(metrics.find(std::string("zne_host_device_rounds_total{device=\"") + id + "\"}"),
              std::string::npos)
        << id << "\n"
        << metrics;
  }
  EXPECT_EQ(metrics.find("device=\"2\""), std::string::npos) << metrics;
  // The status page beside the metrics shows the devices of the run now.
  const std::string status = fetch_metrics(after, "/status.json");
  for (const char* id : {"1", "3", "4"}) {
    EXPECT_NE(status.find(std::string("{\"id\":") + id + ","), std::string::npos) << status;
  }
  EXPECT_EQ(status.find("{\"id\":2,"), std::string::npos) << status;
  EXPECT_TRUE(fetch_metrics(before).empty());
  EXPECT_TRUE(host_testing::eventually([&] { return b.connections() == 0; }));

  p.kill_now(SIGTERM);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  const std::string& err = p.err();
  const auto events = parse_jsonl(p.out());
  EXPECT_TRUE(of(events, "lost").empty());
  EXPECT_TRUE(of(events, "error").empty());
  // Device 1 was never stopped: its counters cover the whole run.
  EXPECT_EQ(summary_count(err, 1, "records"), of(events, "publish", 1).size());
  // Device 2's records, all stored before its line; its last one in its cache.
  const auto published_2 = of(events, "publish", 2);
  ASSERT_FALSE(published_2.empty());
  EXPECT_EQ(summary_count(err, 2, "records"), published_2.size());
  EXPECT_EQ(summary_count(err, 2, "stored"), published_2.size());
  EXPECT_EQ(query(dir.file("h.db"), "SELECT count(*) FROM records WHERE device = 2"),
            std::vector<std::string>({std::to_string(published_2.size())}));
  std::ifstream cache(dir.file("2.bin"), std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(cache), {}),
            host_testing::hex_bytes(published_2.back()["record"].asString()));
  // Device 3: one line at its restart, one at the end, its records between them.
  EXPECT_EQ(occurrences(err, "zne-host: device 3 ("), 2u) << err;
  const std::regex line_of_3("zne-host: device 3 \\([^)]*\\): rounds \\d+, records (\\d+)");
  uint64_t records_of_3 = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line_of_3);
       it != std::sregex_iterator(); ++it) {
    records_of_3 += std::stoull((*it)[1]);
  }
  EXPECT_EQ(records_of_3, of(events, "publish", 3).size()) << err;
  EXPECT_EQ(occurrences(err, "zne-host: device 4 ("), 1u) << err;

  std::vector<std::string> heard = manager.heard();
  for (std::string& m : heard) {
    m = m.substr(0, m.find('\n'));  // RELOADING=1 comes with MONOTONIC_USEC=
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "STOPPING=1"}));
}

// Each part of an entry that polling depends on restarts its device when a reload changes it (the
// settings, the field map, the cache), and a new name alone does not.
TEST(ProgramReload, EachChangeThatPollingSeesRestartsTheDeviceAndANameDoesNot) {
  TempDir dir;
  std::vector<std::unique_ptr<tqsim::TcpServer>> units;
  for (uint16_t i = 0; i < 5; ++i) {
    units.push_back(std::make_unique<tqsim::TcpServer>(sim_options(50 + i)));
  }
  const auto entries = [&](bool changed) {
    return std::vector<std::string>{
        entry(1, units[0]->port(),
              changed ? ", \"settings\": {\"appSetting\": {\"b_mode\": \"2\"}}"
                      : ", \"settings\": {\"appSetting\": {\"b_mode\": \"1\"}}"),
        entry(2, units[1]->port(),
              changed ? ", \"fields\": {\"reg22\": {\"name\": \"t\", \"scale\": 0.1}}"
                      : ", \"fields\": {\"reg22\": {\"name\": \"t\"}}"),
        entry(3, units[2]->port(), changed ? ", \"cache\": \"3b.bin\"" : ", \"cache\": \"3.bin\""),
        entry(4, units[3]->port(), changed ? ", \"name\": \"hall\"" : ", \"name\": \"room\""),
        entry(5, units[4]->port()),
    };
  };
  dir.write("site.json", config(0, entries(false)));
  Process p(run_args(dir));
  ASSERT_TRUE(p.read_until(
      [](const std::string& out) {
        for (int id = 1; id <= 5; ++id) {
          if (publishes(out, id) < 1) {
            return false;
          }
        }
        return true;
      },
      kLimit))
      << p.err();
  rewrite(dir.file("site.json"), config(0, entries(true)));
  p.kill_now(SIGHUP);
  const std::string want =
      "reload " + dir.file("site.json") + ": devices restarted 1, 2 and 3; unchanged 4 and 5\n";
  EXPECT_TRUE(p.read_until(
      [&](const std::string&) {
        return p.err().find("reload ") != std::string::npos &&
               p.err().find(": devices ") != std::string::npos;
      },
      kLimit));
  EXPECT_NE(p.err().find(want), std::string::npos) << p.err();
  // The restarted devices poll again before the run ends (one that never published ends it
  // with 3).
  EXPECT_TRUE(p.read_until(
      [](const std::string& out) {
        return publishes(out, 1) >= 2 && publishes(out, 2) >= 2 && publishes(out, 3) >= 2;
      },
      kLimit));
  p.kill_now(SIGTERM);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
}

// A reload that cannot be had changes nothing: the reason is one line naming the file and where,
// and both devices go on polling, as the same devices, through every case.
TEST(ProgramReload, AnInvalidConfigIsReportedAndTheRunningOneStays) {
  TempDir dir;
  tqsim::TcpServer a(sim_options(45));
  const std::string site = dir.file("site.json");
  dir.write("site.json", config(free_port(), {entry(1, a.port()), entry(2, a.port())}));
  struct Case {
    const char* name;
    std::string text;  // empty: a FIFO in place of the file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown key", "{\"devices\": [{\"id\": 1, \"intreval_ms\": 500}]}",
       "config " + site +
           ":1:24: devices[0]: unknown key \"intreval_ms\" (did you mean 'interval_ms'?)"},
      {"not JSON", "{\"devices\": [", "config " + site + ":1:"},
      {"a FIFO", "", "config " + site + ": is a FIFO, not a regular file"},
      {"an unknown URI", "{\"devices\": [{\"id\": 1, \"device\": \"udp://127.0.0.1:1\"}]}",
       "udp://127.0.0.1:1"},
      {"a plug-in that is not there", "{\"plugin\": \"none.so\", \"devices\": [{\"id\": 1}]}",
       "none.so"},
  };
  Process p(run_args(dir));
  ASSERT_TRUE(p.read_until(
      [](const std::string& out) { return publishes(out, 1) >= 2 && publishes(out, 2) >= 2; },
      kLimit))
      << p.err();
  std::size_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      std::filesystem::remove(site);
      ASSERT_EQ(mkfifo(site.c_str(), 0600), 0);
    } else {
      rewrite(site, c.text);
    }
    const std::size_t seen_1 = publishes(p.out(), 1);
    const std::size_t seen_2 = publishes(p.out(), 2);
    p.kill_now(SIGHUP);
    ++failed;
    ASSERT_TRUE(p.read_until(
        [&](const std::string& out) {
          return occurrences(p.err(), "reload failed, the running config stays: ") == failed &&
                 publishes(out, 1) >= seen_1 + 2 && publishes(out, 2) >= seen_2 + 2;
        },
        kLimit))
        << p.err();
    EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
  }
  p.kill_now(SIGTERM);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
  const auto events = parse_jsonl(p.out());
  EXPECT_TRUE(of(events, "error").empty());
  EXPECT_EQ(summary_count(p.err(), 1, "records"), of(events, "publish", 1).size());
  EXPECT_EQ(summary_count(p.err(), 2, "records"), of(events, "publish", 2).size());
  EXPECT_EQ(occurrences(p.err(), "zne-host: device "), 2u) << p.err();
  EXPECT_EQ(p.err().find("devices added"), std::string::npos) << p.err();
}

// A config's history_keep, history_sync or history_wait_ms holds with the command line's
// --history in place of the file's "history", as every option of the command line goes over the
// file's: the run starts and stores, and a reload that changes the key says the file's value is
// the one in force.
TEST(ProgramReload, FileHistoryKeysHoldWithTheHistoryOfTheCommandLine) {
  struct Case {
    const char* key;
    const char* at_start;
    const char* reloaded;
    const char* in_force;  // as the reload's line shows it
  };
  for (const Case& c : {Case{"history_keep", "\"12h\"", "\"45s\"", "12h"},
                        Case{"history_sync", "\"normal\"", "\"full\"", "normal"},
                        Case{"history_wait_ms", "5000", "6000", "5000"}}) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    const std::string site = dir.file("site.json");
    const auto text = [&](const char* value) {
      return std::string("{\"") + c.key + "\": " + value + ", \"devices\": [{\"id\": 1}]}\n";
    };
    dir.write("site.json", text(c.at_start));
    const std::string db = dir.file("h.db");
    Process p(
        {"run", "--config", site, "--history", db, "--interval-ms", "100", "--format", "jsonl"});
    ASSERT_TRUE(p.read_until(
        [](const std::string& out) { return count_events(out, "history") >= 1; }, kLimit))
        << p.err();
    rewrite(site, text(c.reloaded));
    p.kill_now(SIGHUP);
    const std::string line =
        "zne-host: reload " + site + ": " + c.key + " needs a restart (still " + c.in_force + ")\n";
    EXPECT_TRUE(p.read_until(
        [&](const std::string&) { return p.err().find(line) != std::string::npos; }, kLimit))
        << p.err();
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.finish(kLimit), 0) << p.err();
    EXPECT_EQ(query(db, "SELECT count(*) FROM records"),
              std::vector<std::string>{std::to_string(count_events(p.out(), "history"))});
  }
}

namespace {

// A Modbus TCP unit on loopback whose replies carry their number in register 0 (the record's
// reg0). Its reply number `split` goes out in two halves: the first, then a pause until the test
// lets the rest go (at most 5 s). It counts the connections it accepted.
class SplitUnit {
 public:
  explicit SplitUnit(uint16_t split) : split_(split) {
    listen_fd_ = host_testing::listen_on_loopback(4, port_, "split unit");
    serving_.start([this] { serve(); });
  }
  ~SplitUnit() {
    serving_.stop();
    close(listen_fd_);
  }
  SplitUnit(const SplitUnit&) = delete;
  SplitUnit& operator=(const SplitUnit&) = delete;

  uint16_t port() const { return port_; }
  bool halfway() const { return halfway_; }
  void release() { released_ = true; }
  std::size_t accepted() const { return accepted_; }

 private:
  // Waits for `fd` to be readable; false when stopped first.
  bool wait(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {serving_.stop_fd(), POLLIN, 0}};
    return poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }

  void serve() {
    while (wait(listen_fd_)) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      ++accepted_;
      answer(fd);
      close(fd);
    }
  }

  void answer(int fd) {
    std::vector<uint8_t> pending;
    while (wait(fd)) {
      uint8_t buf[512];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      pending.insert(pending.end(), buf, buf + n);
      while (pending.size() >= 6 &&
             pending.size() >= 6u + static_cast<std::size_t>((pending[4] << 8) | pending[5])) {
        const std::size_t size = 6u + static_cast<std::size_t>((pending[4] << 8) | pending[5]);
        tqsim::Options opts = sim_options(46);
        opts.registers[0] = ++replies_;
        const std::vector<uint8_t> reply = tqsim::answer(opts, pending.data(), size);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
        std::size_t sent = 0;
        if (replies_ == split_) {
          sent = reply.size() / 2;
          if (send(fd, reply.data(), sent, MSG_NOSIGNAL) != static_cast<ssize_t>(sent)) {
            return;
          }
          halfway_ = true;
          host_testing::eventually([this] { return released_.load(); }, 5000);
        }
        const std::size_t rest = reply.size() - sent;
        if (send(fd, reply.data() + sent, rest, MSG_NOSIGNAL) != static_cast<ssize_t>(rest)) {
          return;
        }
      }
    }
  }

  const uint16_t split_;
  uint16_t replies_ = 0;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> halfway_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> accepted_{0};
  host_testing::ServingThread serving_;
};

}  // namespace

// SIGHUP while device 1's unit is half-way through its third reply: the reload adds device 2 and
// leaves device 1 be. Its round takes the rest of the reply and publishes it once, on the same
// connection, and every round of it is a record.
TEST(ProgramReload, ARoundHalfWayThroughItsReplyCompletesOnce) {
  TempDir dir;
  SplitUnit unit(3);
  tqsim::TcpServer other(sim_options(47));
  const uint16_t metrics = free_port();
  const std::string slow = ", \"timeout_ms\": 8000";
  dir.write("site.json", config(metrics, {entry(1, unit.port(), slow)}));
  Process p(run_args(dir));
  ASSERT_TRUE(host_testing::eventually([&] { return unit.halfway(); }, 10000)) << p.err();
  rewrite(dir.file("site.json"),
          config(metrics, {entry(1, unit.port(), slow), entry(2, other.port())}));
  p.kill_now(SIGHUP);
  ASSERT_TRUE(p.read_until(
      [&](const std::string& out) {
        return p.err().find("devices added 2; unchanged 1") != std::string::npos &&
               publishes(out, 2) >= 1;
      },
      kLimit))
      << p.err();
  EXPECT_EQ(publishes(p.out(), 1), 2u) << "the third reply is still on its way";
  unit.release();
  ASSERT_TRUE(p.read_until([](const std::string& out) { return publishes(out, 1) >= 5; }, kLimit))
      << p.err();
  p.kill_now(SIGTERM);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();

  const auto events = parse_jsonl(p.out());
  std::vector<uint64_t> numbers;
  for (const Json::Value& e : of(events, "publish", 1)) {
    numbers.push_back(e["fields"]["reg0"].asUInt64());
  }
  ASSERT_GE(numbers.size(), 5u);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], (i + 1) & 0xFF) << "reply " << i + 1 << " taken once, in order";
  }
  for (const char* name : {"no_reply", "bad_reply", "dropped", "error"}) {
    EXPECT_TRUE(of(events, name, 1).empty()) << name;
  }
  EXPECT_EQ(summary_count(p.err(), 1, "rounds"), numbers.size());
  EXPECT_EQ(unit.accepted(), 1u);
}

// The end of a run is the same whatever fails in it: a cache that cannot be written (its folder
// missing, or a regular file by the time the run ends) is one line naming it, after every
// device's summary line, and exit 1; the other device's cache is written.
TEST(ProgramEnd, AnUnwritableCacheLeavesTheOtherCachesAndEverySummary) {
  struct Case {
    const char* name;
    bool folder_becomes_a_file;
  };
  for (const Case& c : {Case{"missing folder", false}, Case{"folder replaced by a file", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    const std::string bad = c.folder_becomes_a_file ? "sub/1.bin" : "none/1.bin";
    dir.write("site.json", "{\"devices\": [{\"id\": 1, \"cache\": \"" + bad +
                               "\"}, {\"id\": 2, \"cache\": \"2.bin\"}]}\n");
    Process p(
        {"run", "--config", dir.file("site.json"), "--interval-ms", "100", "--format", "jsonl"});
    ASSERT_TRUE(p.read_until(
        [](const std::string& out) { return publishes(out, 1) >= 1 && publishes(out, 2) >= 1; },
        kLimit))
        << p.err();
    if (c.folder_becomes_a_file) {
      std::filesystem::remove(dir.file("sub"));
      dir.write("sub", "a file now\n");
    }
    p.kill_now(SIGTERM);
    EXPECT_EQ(p.finish(kLimit), 1) << p.err();
    const std::string& err = p.err();
    const std::regex ends(
        "zne-host: device 1 \\(sim\\): rounds [1-9]\\d*, [^\n]*\n"
        "zne-host: device 2 \\(sim\\): rounds [1-9]\\d*, [^\n]*\n"
        "zne-host: cache " +
        std::regex_replace(dir.file(bad), std::regex("[.]"), "\\.") + ": [^\n]+\n");
    EXPECT_TRUE(std::regex_match(err, ends)) << err;
    const auto published_2 = of(parse_jsonl(p.out()), "publish", 2);
    ASSERT_FALSE(published_2.empty());
    std::ifstream cache(dir.file("2.bin"), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(cache), {}),
              host_testing::hex_bytes(published_2.back()["record"].asString()));
  }
}

// The metrics store's slots follow the devices of a reload: a removed device leaves the
// exposition, its slot is reused empty by the next device added (the store never grows past the
// most devices at once), and scrapes on another thread meanwhile see whole snapshots of the
// devices there at one moment.
TEST(MetricsStoreSlots, DevicesComeAndGoWhileScrapesRun) {
  znehost::MetricsStore store({1, 2}, std::chrono::seconds(10));
  auto entry_of = [](uint32_t id) {
    znehost::DeviceEntry e;
    e.id = id;
    e.up_within = std::chrono::seconds(10);
    return e;
  };
  znehost::DeviceSnapshot busy;
  busy.device = 1;
  busy.rounds = 5;
  store.publish(0, busy);
  store.remove(0);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.add(entry_of(3)), 0u) << "the free slot is reused";
  const std::string text = store.exposition();
  EXPECT_EQ(text.find("device=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("zne_host_device_rounds_total{device=\"2\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("zne_host_device_rounds_total{device=\"3\"} 0\n"), std::string::npos)
      << "a reused slot starts empty\n"
      << text;

  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    const std::regex rounds("zne_host_device_rounds_total\\{device=\"(\\d+)\"\\} (\\d+)\n");
    while (!done) {
      const std::string t = store.exposition();
      std::size_t shown = 0;
      bool has_2 = false;
      for (auto it = std::sregex_iterator(t.begin(), t.end(), rounds); it != std::sregex_iterator();
           ++it) {
        ++shown;
        const uint64_t id = std::stoull((*it)[1]);
        has_2 = has_2 || id == 2;
        // A device's rounds are published as its id times 10: a torn copy would not read so.
        if (id != 2 && std::stoull((*it)[2]) != 0) {
          EXPECT_EQ(std::stoull((*it)[2]), id * 10);
        }
      }
      EXPECT_TRUE(has_2);
      EXPECT_TRUE(shown >= 1 && shown <= 3) << shown;
      ++scrapes;
    }
  });
  std::size_t slot = 0;
  for (uint32_t id = 10; id < 2010; ++id) {
    store.remove(slot);
    slot = store.add(entry_of(id));
    ASSERT_LE(slot, 1u);
    znehost::DeviceSnapshot s;
    s.device = id;
    s.rounds = uint64_t{id} * 10;
    store.publish(slot, s);
  }
  host_testing::eventually([&] { return scrapes.load() >= 20; }, 10000);
  done = true;
  scraper.join();
  EXPECT_GE(scrapes.load(), 20);
  EXPECT_EQ(store.size(), 2u);
}
