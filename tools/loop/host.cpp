#include "loop/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>

#include "base/errors.h"
#include "base/record.h"
#include "loop/plugin.h"
#include "loop/reply_screen.h"
#include "loop/sim_unit.h"
#include "ports/port.h"
#include "storage/history.h"
#include "zne/controller.h"
#include "zne_device.h"

namespace znehost {

namespace {

using Clock = std::chrono::steady_clock;

// The local time now, YYYY-MM-DDTHH:MM:SS.
std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

// Collects what is written to it into lines and hands each complete line to `sink`.
class LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}

  // Hands over a last line that has no newline yet.
  void finish() {
    if (!partial_.empty()) {
      std::string line;
      line.swap(partial_);
      sink_(line);
    }
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      put(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      put(s[i]);
    }
    return n;
  }

 private:
  void put(char c) {
    if (c == '\n') {
      std::string line;
      line.swap(partial_);
      sink_(line);
    } else {
      partial_ += c;
    }
  }

  std::function<void(const std::string&)> sink_;
  std::string partial_;
};

// std::cout writes into `buffer` while this lives.
class CoutRedirect {
 public:
  explicit CoutRedirect(std::streambuf* buffer) : old_(std::cout.rdbuf(buffer)) {}
  ~CoutRedirect() { std::cout.rdbuf(old_); }
  CoutRedirect(const CoutRedirect&) = delete;
  CoutRedirect& operator=(const CoutRedirect&) = delete;

 private:
  std::streambuf* old_;
};

// One device and its port: the controller the device reports to, and its round schedule.
class DeviceRunner : public ZNEController, public std::enable_shared_from_this<DeviceRunner> {
 public:
  DeviceRunner(const DeviceSpec& spec, const RunOptions& options, Output& out, HistoryDb* history,
               std::shared_ptr<Plugin> plugin)
      : spec_(spec),
        options_(options),
        out_(out),
        history_(history),
        plugin_(std::move(plugin)),
        lines_([this](const std::string& line) { out_.log(spec_.id, line); }) {}

  ~DeviceRunner() override {
    // The device's code is the plug-in's: it goes before the plug-in may be unloaded.
    device_.reset();
    port_.reset();
    sim_.reset();
  }

  // Opens the port, makes and initialises the device, restores the cached record.
  void setup(const DeviceUri& uri) {
    DeviceUri target = uri;
    if (uri.kind == DeviceUri::Kind::sim) {
      try {
        sim_ = std::make_unique<tqsim::TcpServer>(builtin_sim_options(), 0, "127.0.0.1");
      } catch (const std::exception& e) {
        throw runtime_error(std::string("cannot start the built-in simulator: ") + e.what());
      }
      target.host = "127.0.0.1";
      target.port = sim_->port();
    }
    port_ = make_port(target);
    port_->open(static_cast<int>(options_.timeout_ms));

    device_ = plugin_->create_device();
    device_->data_id_ = spec_.id;
    device_->addr_ = static_cast<uint8_t>(spec_.addr);
    call_device("Init", [&] {
      device_->Init(std::weak_ptr<ZNEController>(shared_from_this()), spec_.id, spec_.settings);
      device_->InitSetting(spec_.settings);
    });
    restore_cache();
    next_poll_ = Clock::now();
  }

  // Starts a round when one is due, ends one whose reply timeout has passed.
  void step(Clock::time_point now) {
    if (waiting_ && now >= deadline_) {
      time_out(now);
    }
    if (!waiting_ && rounds_left() && now >= next_poll_) {
      start_round(now);
    }
  }

  bool finished() const { return !waiting_ && !rounds_left(); }
  bool wants_read() const { return waiting_ && port_->is_open(); }
  int fd() const { return port_->fd(); }
  // When step() has something to do next; max() for never.
  Clock::time_point next_wake() const {
    if (waiting_) {
      return deadline_;
    }
    return rounds_left() ? next_poll_ : Clock::time_point::max();
  }

  // Takes what the port has and, once the reply's header has passed the screen, hands it to
  // the device. A rejected reply is reported once; what arrives after it is dropped until the
  // round's timeout, so that none of it is taken for the next reply. An exception reply that
  // is whole ends the round at once: the unit has answered.
  void readable(Clock::time_point now) {
    uint8_t chunk[ZNESPDevice::kRecvBufferSize];
    std::string error;
    const long n = port_->read_some(chunk, sizeof chunk, error);
    if (n < 0) {
      // The round ends by its timeout; the next request reopens the port.
      out_.error(spec_.id, error);
      return;
    }
    if (n == 0) {
      return;
    }
    const bool was_rejected = screen_.state() == ReplyScreen::State::rejected;
    if (screen_.take(chunk, static_cast<std::size_t>(n), pieces_) == ReplyScreen::State::rejected) {
      if (!was_rejected) {
        out_.bad_reply(spec_.id, screen_.reason());
        if (screen_.answered()) {
          end_round(now);
        }
      }
      return;
    }
    published_ = false;
    for (const ReplyScreen::Piece& piece : pieces_) {
      // process() takes a non-const pointer; the device only reads the bytes.
      auto* bytes = const_cast<unsigned char*>(piece.data);
      call_device("process",
                  [&] { device_->process(bytes, static_cast<unsigned int>(piece.len)); });
    }
    if (published_) {
      end_round(now);
    }
  }

  void write_cache() const {
    if (spec_.cache.empty() || last_record_.empty()) {
      return;
    }
    // Written beside the cache and renamed over it, so that the cache is always whole.
    const std::string temporary = spec_.cache + ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(last_record_.data()),
                 static_cast<std::streamsize>(last_record_.size()));
      file.flush();
      if (!file) {
        throw runtime_error("cannot write cache " + temporary + ": " + std::strerror(errno));
      }
    }
    if (std::rename(temporary.c_str(), spec_.cache.c_str()) != 0) {
      throw runtime_error("cannot write cache " + spec_.cache + ": " + std::strerror(errno));
    }
  }

  // ZNEController: what the device asks of the host.

  int Send(ZNESPDevice&, const unsigned char* data, unsigned int len) override {
    // Whatever arrives from here on is screened against this request.
    screen_.arm(data, len);
    std::string error;
    if (port_->is_open()) {
      const long dropped = port_->discard_pending(error);
      if (dropped > 0) {
        out_.dropped(spec_.id, dropped);
      } else if (dropped < 0) {
        out_.error(spec_.id, error);
      }
    }
    if (!port_->is_open()) {
      try {
        port_->open(static_cast<int>(options_.timeout_ms));
      } catch (const HostError& e) {
        out_.error(spec_.id, e.what());
        return 0;
      }
    }
    if (!port_->write_all(data, len, static_cast<int>(options_.timeout_ms), error)) {
      out_.error(spec_.id, error);
      return 0;
    }
    return static_cast<int>(len);
  }

  int Publish(ZNEVDevice&, int data_id, const unsigned char* data, unsigned int len,
              bool flag) override {
    published_ = true;
    last_record_.assign(data, data + len);
    last_publish_ = Clock::now();
    out_.publish(spec_.id, data_id, data, len, flag, local_time_now());
    data_id_ = data_id;
    return 1;
  }

  int SaveHistory(ZNEVDevice&, const unsigned char* data, unsigned int len) override {
    if (history_ == nullptr) {
      return 0;
    }
    try {
      const int64_t row = history_->append(spec_.id, data_id_, local_time_now(), data, len);
      out_.history(spec_.id, len, row);
      return 1;
    } catch (const HostError& e) {
      out_.error(spec_.id, e.what());
      return 0;
    }
  }

  int CheckBool(ZNEVDevice&, int, const std::string& signal, const std::string& code,
                const std::string& name, const std::string&, bool state,
                unsigned short seq) override {
    auto it = alarm_states_.find(signal);
    const bool changed = it == alarm_states_.end() || it->second != state;
    alarm_states_[signal] = state;
    out_.alarm(spec_.id, signal, code, name, state, seq, changed);
    return 1;
  }

  int InitSetting(ZNEVDevice&, const Json::Value&) override { return 1; }

 private:
  bool rounds_left() const { return options_.rounds == 0 || rounds_done_ < options_.rounds; }

  // Runs `call` into the plug-in with std::cout captured line by line.
  template <typename Call>
  void call_device(const char* what, Call&& call) {
    try {
      CoutRedirect redirect(&lines_);
      call();
    } catch (const std::exception& e) {
      lines_.finish();
      throw runtime_error("device " + std::to_string(spec_.id) + ": " + what +
                          " failed in the plug-in: " + e.what());
    }
    lines_.finish();
  }

  void restore_cache() {
    if (spec_.cache.empty()) {
      return;
    }
    struct stat info {};
    if (stat(spec_.cache.c_str(), &info) != 0 && errno == ENOENT) {
      return;  // nothing cached yet
    }
    std::ifstream file(spec_.cache, std::ios::binary);
    if (!file) {
      throw runtime_error("cannot read cache " + spec_.cache + ": " + std::strerror(errno));
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (bytes.size() != kRecordSize) {
      throw usage_error("cache " + spec_.cache + " holds " + std::to_string(bytes.size()) +
                        " bytes, not a " + std::to_string(kRecordSize) + "-byte record");
    }
    int taken = 0;
    call_device("LoadFromCache", [&] {
      taken = device_->LoadFromCache(bytes.data(), static_cast<int>(bytes.size()));
    });
    if (taken == 0) {
      throw runtime_error("cache " + spec_.cache + ": the plug-in refused the cached record");
    }
    out_.round_end(spec_.id);
  }

  void start_round(Clock::time_point now) {
    round_start_ = now;
    deadline_ = now + std::chrono::milliseconds(options_.timeout_ms);
    waiting_ = true;
    published_ = false;
    // Until the device sends its request, nothing that arrives can be its reply.
    screen_.reset();
    call_device("RefreshStatus", [&] { device_->RefreshStatus(); });
    if (published_) {
      end_round(Clock::now());
    }
  }

  void time_out(Clock::time_point now) {
    if (screen_.state() == ReplyScreen::State::rejected) {
      // Reported as a bad reply already; the round ends as a timeout would.
      end_round(now);
      return;
    }
    std::optional<double> age;
    if (last_publish_) {
      age = std::chrono::duration<double>(now - *last_publish_).count();
    }
    // What the device holds, and the header bytes still held by the screen.
    const auto held = static_cast<uint32_t>(device_->recv_len_ + screen_.held());
    out_.no_reply(spec_.id, held, age, options_.timeout_ms);
    end_round(now);
  }

  void end_round(Clock::time_point now) {
    waiting_ = false;
    ++rounds_done_;
    out_.round_end(spec_.id);
    next_poll_ = std::max(round_start_ + std::chrono::milliseconds(options_.interval_ms), now);
  }

  DeviceSpec spec_;
  const RunOptions& options_;
  Output& out_;
  HistoryDb* history_;
  std::shared_ptr<Plugin> plugin_;
  std::unique_ptr<tqsim::TcpServer> sim_;
  std::unique_ptr<Port> port_;
  std::shared_ptr<ZNESPDevice> device_;
  LineBuffer lines_;
  ReplyScreen screen_;
  std::vector<ReplyScreen::Piece> pieces_;

  bool waiting_ = false;
  bool published_ = false;
  uint64_t rounds_done_ = 0;
  Clock::time_point round_start_{};
  Clock::time_point deadline_{};
  Clock::time_point next_poll_{};
  std::optional<Clock::time_point> last_publish_;
  std::vector<uint8_t> last_record_;
  int data_id_ = 0;
  std::map<std::string, bool> alarm_states_;
};

int poll_timeout_ms(Clock::time_point wake, Clock::time_point now) {
  if (wake == Clock::time_point::max()) {
    return -1;
  }
  if (wake <= now) {
    return 0;
  }
  // Rounded up, so that a wake-up is never early and the loop does not spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::min<long long>(ms, 60 * 1000));
}

int g_stop_write = -1;

extern "C" void on_stop_signal(int) {
  if (g_stop_write >= 0) {
    const char byte = 1;
    // Nothing to do about a full pipe: a byte is already waiting in it.
    [[maybe_unused]] const ssize_t n = write(g_stop_write, &byte, 1);
  }
}

}  // namespace

int install_stop_signals() {
  static int read_end = -1;
  if (read_end >= 0) {
    return read_end;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw runtime_error(std::string("cannot create the stop pipe: ") + std::strerror(errno));
  }
  read_end = fds[0];
  g_stop_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return read_end;
}

void run_host(const RunOptions& options, Output& out) {
  if (options.devices.empty()) {
    throw usage_error("no device to poll");
  }
  // Everything that can be checked without touching a port or loading a plug-in, first.
  std::vector<DeviceUri> uris;
  for (const DeviceSpec& spec : options.devices) {
    uris.push_back(parse_device_uri(spec.device));
  }

  // One load per plug-in path, shared by its devices. Declared before the runners, so that
  // every device is gone before its plug-in is unloaded.
  std::map<std::string, std::shared_ptr<Plugin>> plugins;
  for (const DeviceSpec& spec : options.devices) {
    auto& plugin = plugins[spec.plugin];
    if (!plugin) {
      plugin = std::make_shared<Plugin>(spec.plugin);
    }
  }

  std::unique_ptr<HistoryDb> history;
  if (!options.history.empty()) {
    history = std::make_unique<HistoryDb>(options.history, true);
  }

  std::vector<std::shared_ptr<DeviceRunner>> runners;
  for (std::size_t i = 0; i < options.devices.size(); ++i) {
    const DeviceSpec& spec = options.devices[i];
    auto runner =
        std::make_shared<DeviceRunner>(spec, options, out, history.get(), plugins[spec.plugin]);
    runner->setup(uris[i]);
    runners.push_back(std::move(runner));
  }

  std::vector<pollfd> fds;
  std::vector<DeviceRunner*> owners;
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool all_finished = true;
    for (const auto& runner : runners) {
      runner->step(now);
      all_finished = all_finished && runner->finished();
    }
    if (all_finished) {
      break;
    }

    fds.clear();
    owners.clear();
    if (options.stop_fd >= 0) {
      fds.push_back(pollfd{options.stop_fd, POLLIN, 0});
      owners.push_back(nullptr);
    }
    Clock::time_point wake = Clock::time_point::max();
    for (const auto& runner : runners) {
      if (runner->wants_read()) {
        fds.push_back(pollfd{runner->fd(), POLLIN, 0});
        owners.push_back(runner.get());
      }
      wake = std::min(wake, runner->next_wake());
    }
    const int ready =
        poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_timeout_ms(wake, Clock::now()));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw runtime_error(std::string("poll failed: ") + std::strerror(errno));
    }
    bool stop = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (owners[i] == nullptr) {
        stop = true;
      } else {
        owners[i]->readable(Clock::now());
      }
    }
    if (stop) {
      break;
    }
  }

  for (const auto& runner : runners) {
    runner->write_cache();
  }
}

}  // namespace znehost
