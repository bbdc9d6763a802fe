// zne-host under an open-file limit too low for its devices' ports, as a service under the
// service manager's default limit meets a large site: it says so at start, naming the limit to
// set, and its ports leave the last descriptors to the metrics endpoint and the history, so that
// scrapes are answered while the devices that found no descriptor report port errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tqsim/simulator.h"

using host_testing::count_events;
using host_testing::fetch_metrics;
using host_testing::host_command;
using host_testing::tcp_uri;
using host_testing::TempDir;
using testing_support::ChildProcess;

namespace {

constexpr std::chrono::milliseconds kLimit{15000};

// A network namespace of the test's own with its loopback up, which the calling thread, and the
// threads and processes it starts meanwhile, are in while this lives: a port chosen here is free
// without asking the machine's.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    outer_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (outer_ < 0 || unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("no private network namespace (") + std::strerror(errno) +
               "); the test needs CAP_SYS_ADMIN";
      return;
    }
    entered_ = true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0 &&
                    (lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP),
                     ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
    EXPECT_TRUE(up) << "cannot bring the loopback up: " << std::strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
  }
  ~PrivateNetwork() {
    if (entered_) {
      EXPECT_EQ(setns(outer_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (outer_ >= 0) {
      close(outer_);
    }
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Empty once entered; otherwise why not, for GTEST_SKIP.
  const std::string& error() const { return error_; }

 private:
  int outer_ = -1;
  bool entered_ = false;
  std::string error_;
};

// zne-host `args` under an open-file limit of `limit` (soft and hard), set by the shell that
// starts it.
std::vector<std::string> limited(unsigned limit, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "sh"};
  for (const std::string& word : host_command(args)) {
    argv.push_back(word);
  }
  return argv;
}

}  // namespace

// 100 units under a limit of 64: the host says at start how many ports the limit holds and what to
// set; the devices that have a port publish, the others report a port error naming the limit, and
// every scrape of the metrics and the status page is answered meanwhile.
TEST(OpenFileLimit, TooLowForEveryPortIsSaidAtStartAndScrapesAreStillAnswered) {
  PrivateNetwork network;
  if (!network.error().empty()) {
    GTEST_SKIP() << network.error();
  }
  constexpr unsigned kDevices = 100;
  constexpr uint16_t kMetricsPort = 9108;  // free: the namespace is the test's
  tqsim::Options unit;
  unit.registers = tqsim::default_registers();
  unit.max_connections = 2 * kDevices;
  tqsim::TcpServer sim(unit);
  TempDir dir;
  std::string devices;
  for (unsigned id = 1; id <= kDevices; ++id) {
    devices += std::string(id == 1 ? "" : ",\n") + "{\"id\": " + std::to_string(id) +
               ", \"device\": \"" + tcp_uri(sim.port()) + "\"}";
  }
  dir.write("site.json",
            "{\"interval_ms\": 200, \"history\": \"h.db\", \"metrics\": "
            "\"127.0.0.1:" +
                std::to_string(kMetricsPort) + "\",\n \"devices\": [" + devices + "]}\n");
  ChildProcess p(
      limited(64, {"run", "--config", dir.file("site.json"), "--format", "jsonl", "--quiet"}));
  // Every device has had its first round: a record, or a port error (--quiet prints each
  // device's first of both).
  ASSERT_TRUE(p.read_until(
      [&](const std::string& out) {
        return count_events(out, "publish") + count_events(out, "error") >= kDevices;
      },
      kLimit))
      << p.err();

  for (const char* path : {"/metrics", "/status.json", "/metrics"}) {
    SCOPED_TRACE(path);
    const std::string reply = fetch_metrics(kMetricsPort, path);
    EXPECT_TRUE(std::regex_search(reply, std::regex("^HTTP/1\\.[01] 200 ")))
        << reply.substr(0, 200);
  }
  EXPECT_NE(fetch_metrics(kMetricsPort).find("zne_host_device_rounds_total{device=\"100\"}"),
            std::string::npos);

  const std::smatch said = [&] {
    std::smatch m;
    std::regex_search(
        p.err(), m,
        std::regex("(?:^|\\n)zne-host: the open-file limit \\(64\\) holds the ports of "
                   "(\\d+) of the 100 devices beside the 16 descriptors kept for "
                   "the metrics and the history: set LimitNOFILE=420 \\(or more\\) "
                   "in the unit \\(ulimit -n in a shell\\)\n"));
    return m;
  }();
  ASSERT_FALSE(said.empty()) << p.err();
  const unsigned held = static_cast<unsigned>(std::stoul(said[1]));
  EXPECT_GT(held, 10u);
  EXPECT_LT(held, kDevices);

  p.signal(SIGTERM);
  // Devices without a port published nothing: status 3.
  EXPECT_EQ(p.finish(kLimit), 3) << p.err();
  // Each device either had a port (a scrape's descriptor freed below the line may have let one
  // in late, after port errors) or found none: nothing else went wrong.
  const std::regex no_descriptor(", records 0, .*\\(last: cannot connect to " +
                                 tcp_uri(sim.port()) +
                                 ": no descriptor left \\(limit 64, 16 kept; LimitNOFILE=\\)\\)\n");
  const std::regex published(
      ", records ([1-9]\\d*), stored \\1, lost 0, bad replies 0, no "
      "replies 0, ");
  std::size_t without = 0;
  std::size_t with = 0;
  const std::regex summary("zne-host: device \\d+ \\(tcp://[^)]*\\): .*\n");
  for (auto it = std::sregex_iterator(p.err().begin(), p.err().end(), summary);
       it != std::sregex_iterator(); ++it) {
    const std::string line = it->str();
    const bool none = std::regex_search(line, no_descriptor);
    const bool some = std::regex_search(line, published);
    EXPECT_TRUE(none || some) << line;
    without += none ? 1 : 0;
    with += some ? 1 : 0;
  }
  EXPECT_EQ(with + without, kDevices) << p.err();
  EXPECT_GE(with, held / 2) << p.err();
  EXPECT_GE(without, kDevices - 2 * held) << p.err();
}

// A reload that takes the devices past what the limit holds says so too; one within it, nothing.
TEST(OpenFileLimit, AReloadThatLeavesItTooLowSaysSo) {
  tqsim::Options unit;
  unit.registers = tqsim::default_registers();
  unit.max_connections = 200;
  tqsim::TcpServer sim(unit);
  TempDir dir;
  const auto site = [&](unsigned count) {
    std::string devices;
    for (unsigned id = 1; id <= count; ++id) {
      devices += std::string(id == 1 ? "" : ",\n") + "{\"id\": " + std::to_string(id) +
                 ", \"device\": \"" + tcp_uri(sim.port()) + "\"}";
    }
    return "{\"interval_ms\": 200, \"devices\": [" + devices + "]}\n";
  };
  dir.write("site.json", site(10));
  ChildProcess p(
      limited(64, {"run", "--config", dir.file("site.json"), "--format", "jsonl", "--quiet"}));
  ASSERT_TRUE(p.read_until(
      [](const std::string& out) { return count_events(out, "publish") >= 10; }, kLimit))
      << p.err();
  EXPECT_EQ(p.err(), "");
  dir.write("site.json", site(100));
  p.signal(SIGHUP);
  const std::regex said("(?:^|\\n)zne-host: reload " + dir.file("site.json") +
                        ": the open-file limit \\(64\\) holds the ports of \\d+ of the 100 devices "
                        "beside the 16 descriptors kept for the metrics and the history: set "
                        "LimitNOFILE=420 \\(or more\\) in the unit \\(ulimit -n in a shell\\)\n");
  EXPECT_TRUE(
      p.read_until([&](const std::string&) { return std::regex_search(p.err(), said); }, kLimit))
      << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(kLimit), 3) << p.err();
}

// Idle connections to the endpoint that take every descriptor the limit leaves: the server, out
// of descriptors for the next connection, closes the idlest of them for it, so a scrape behind
// them is answered at once, not after their idle limit.
TEST(OpenFileLimit, IdleConnectionsTakingTheLastDescriptorsLeaveAScrapeServed) {
  PrivateNetwork network;
  if (!network.error().empty()) {
    GTEST_SKIP() << network.error();
  }
  constexpr uint16_t kMetricsPort = 9108;  // free: the namespace is the test's
  tqsim::Options unit;
  unit.registers = tqsim::default_registers();
  tqsim::TcpServer sim(unit);
  ChildProcess p(
      limited(48, {"run", "--device", tcp_uri(sim.port()), "--id", "1", "--metrics",
                   "127.0.0.1:" + std::to_string(kMetricsPort), "--format", "jsonl", "--quiet"}));
  ASSERT_TRUE(p.read_until([](const std::string& out) { return count_events(out, "publish") >= 1; },
                           kLimit))
      << p.err();

  // More connections than the limit holds, sending nothing: the kernel's backlog takes what the
  // server cannot.
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where = host_testing::loopback_address(kMetricsPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0)
        << std::strerror(errno);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = fetch_metrics(kMetricsPort);
    EXPECT_TRUE(std::regex_search(reply, std::regex("^HTTP/1\\.[01] 200 ")))
        << reply.substr(0, 200);
    // Half the idle limit, which the scrape would have waited for.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              1000);
  }
  for (const int fd : idle) {
    close(fd);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.finish(kLimit), 0) << p.err();
}
