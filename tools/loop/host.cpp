#include "loop/host.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "loop/plugin.h"
#include "service/notify.h"

namespace znehost {

namespace asio = boost::asio;

namespace {

// How long a stopped run waits for the history writer to store what is queued.
constexpr std::chrono::milliseconds kStopDrain{500};
// How long a stopped run waits for a slow reader of standard output.
constexpr std::chrono::milliseconds kStopOutput{300};
// How long output to a regular file may wait in the buffer.
constexpr std::chrono::milliseconds kFileFlush{200};

int g_stop_write = -1;

extern "C" void on_stop_signal(int) {
  if (g_stop_write >= 0) {
    const char byte = 1;
    // Nothing to do about a full pipe: a byte is already waiting in it.
    [[maybe_unused]] const ssize_t n = write(g_stop_write, &byte, 1);
  }
}

bool readable_now(int fd) {
  if (fd < 0) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

int install_stop_signals() {
  static int read_end = -1;
  if (read_end >= 0) {
    return read_end;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw runtime_failure(std::string("cannot create the stop pipe: ") + std::strerror(errno));
  }
  read_end = fds[0];
  g_stop_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return read_end;
}

namespace {

// Everything that can be checked without touching a port or loading a plug-in, first.
std::vector<DeviceUri> device_uris(const RunOptions& options) {
  if (options.devices.empty()) {
    throw usage_error("no device to poll");
  }
  std::vector<DeviceUri> uris;
  for (const DeviceSpec& spec : options.devices) {
    uris.push_back(parse_device_uri(spec.device));
  }
  return uris;
}

}  // namespace

Host::Host(const RunOptions& options, Output& out)
    : options_(options),
      out_(out),
      shared_(io_, options, out),
      doorbell_(io_),
      flush_timer_(io_),
      stop_wait_(io_),
      write_wait_(io_),
      notifier_(ServiceNotifier::from_environment()) {
  const std::vector<DeviceUri> uris = device_uris(options);
  for (const DeviceSpec& spec : options.devices) {
    auto& plugin = plugins_[spec.plugin];
    if (!plugin) {
      plugin = std::make_shared<Plugin>(spec.plugin);
    }
  }

  if (!options.history.empty()) {
    HistoryWriter::Options h;
    h.path = options.history;
    h.sync = options.history_sync;
    h.store_within = std::chrono::milliseconds(options.history_store_within_ms);
    h.keep = options.history_keep;
    // A database another program holds locked is waited for, but a stop request ends the wait.
    const int stop_fd = options.stop_fd;
    h.stop_requested = [stop_fd] { return readable_now(stop_fd); };
    history_ = std::make_unique<HistoryWriter>(h, [this] { doorbell_.ring(); });
    shared_.history = history_.get();
    results_.reserve(256);
  }

  // The metrics endpoint listens before any device is set up: a port it cannot have is an
  // error at once.
  if (options.metrics) {
    // Each device is up, and its values shown, while a record came within three of its
    // intervals and its reply timeout.
    std::vector<DeviceEntry> entries;
    for (const DeviceSpec& spec : options.devices) {
      DeviceEntry d;
      d.id = spec.id;
      d.name = spec.name;
      d.uri = spec.device;
      d.up_within =
          std::chrono::milliseconds(3ull * spec.interval_ms.value_or(options.interval_ms) +
                                    spec.timeout_ms.value_or(options.timeout_ms));
      d.fields = spec.fields;
      entries.push_back(std::move(d));
    }
    // The status page's window: three intervals and a reply timeout, of the slowest device.
    uint64_t up_ms = 3ull * options.interval_ms + options.timeout_ms;
    for (const DeviceSpec& spec : options.devices) {
      up_ms = std::max<uint64_t>(up_ms, 3ull * spec.interval_ms.value_or(options.interval_ms) +
                                            spec.timeout_ms.value_or(options.timeout_ms));
    }
    metrics_ = std::make_shared<MetricsStore>(std::move(entries));
    // The status page at / beside them, its sparklines fed from the rounds the store is handed.
    std::vector<StatusDevice> shown;
    for (const DeviceSpec& spec : options.devices) {
      // Up as the metrics have it: within three of its intervals and its reply timeout.
      const unsigned interval = spec.interval_ms.value_or(options.interval_ms);
      shown.push_back({spec.id, spec.name, spec.device, field_map_values(spec.fields),
                       std::chrono::milliseconds(interval),
                       std::chrono::milliseconds(3ull * interval +
                                                 spec.timeout_ms.value_or(options.timeout_ms))});
    }
    status_ = std::make_shared<StatusBoard>(std::move(shown), std::chrono::milliseconds(up_ms));
    metrics_->on_publish([board = status_.get()](std::size_t slot, const DeviceSnapshot& s) {
      board->round_ended(slot, s);
    });
    metrics_server_ = std::make_unique<MetricsServer>(*options.metrics, metrics_,
                                                      status_routes(metrics_, status_));
    shared_.metrics = metrics_.get();
    if (options.on_metrics_listening) {
      options.on_metrics_listening(metrics_server_->port());
    }
  }

  for (std::size_t i = 0; i < options.devices.size(); ++i) {
    if (readable_now(options.stop_fd)) {
      summary_.stopped = true;
      break;
    }
    add_device(options.devices[i], uris[i], i);
  }

#ifdef __GLIBC__
  // Set-up (the config document, the plug-in's settings) leaves free memory between what stays;
  // the pages of it that are wholly free go back to the system before polling starts.
  malloc_trim(0);
#endif
}

Host::~Host() = default;

void Host::add_device(const DeviceSpec& spec, const DeviceUri& uri, std::size_t metrics_slot) {
  Device& d = devices_.emplace_back(Device{spec, nullptr});
  try {
    d.runner = std::make_shared<DeviceRunner>(shared_, d.spec, plugins_.at(spec.plugin));
    if (metrics_) {
      d.runner->set_metrics_slot(metrics_slot);
    }
    d.runner->setup(uri);
  } catch (...) {
    devices_.pop_back();
    throw;
  }
  by_id_[spec.id] = d.runner.get();
}

void Host::take_results() {
  if (!history_) {
    return;
  }
  results_.clear();
  history_->take_results(results_);
  for (const HistoryResult& r : results_) {
    auto it = by_id_.find(r.device);
    if (it != by_id_.end()) {
      it->second->history_result(r);
    } else {
      --shared_.unsettled;
    }
  }
}

// The run is over when every device has done its rounds and every record is accounted for, or
// when the output failed.
void Host::check_end() {
  if (out_.writes_a_file()) {
    arm_file_flush();
  } else if (!out_.flush()) {
    summary_.output_failure = out_.failure();
    over_ = true;
  } else {
    arm_write_wait();
  }
  if (over_ || (finished_ == devices_.size() && shared_.unsettled == 0)) {
    over_ = true;
    io_.stop();
  }
}

// Output to a regular file is written out at most every kFileFlush (and whenever the buffer
// fills), as stdio does for files: nobody reads a file line by line as it grows, save a
// `tail -f`, which a fraction of a second does not hurt. A terminal or a pipe gets each round's
// lines as the round ends.
void Host::arm_file_flush() {
  if (flush_armed_ || !out_.pending()) {
    return;
  }
  flush_armed_ = true;
  flush_timer_.expires_after(kFileFlush);
  flush_timer_.async_wait(with_memory(flush_memory_, [this](const boost::system::error_code& ec) {
    flush_armed_ = false;
    if (!ec && !out_.flush()) {
      summary_.output_failure = out_.failure();
      over_ = true;
      io_.stop();
    }
  }));
}

// Never a write that waits: what a slow reader has not taken is written when it can be, and
// what does not fit the output's queue meanwhile is dropped and counted (OutputBuffer).
void Host::arm_write_wait() {
  if (write_armed_ || !out_.wants_write() || out_.write_fd() < 0) {
    return;
  }
  if (!write_wait_.is_open()) {
    boost::system::error_code ec;
    write_wait_.assign(::dup(out_.write_fd()), ec);
    if (ec) {
      return;
    }
  }
  write_armed_ = true;
  write_wait_.async_wait(asio::posix::stream_descriptor::wait_write,
                         [this](const boost::system::error_code& ec) {
                           write_armed_ = false;
                           if (ec) {
                             return;
                           }
                           if (!out_.flush()) {
                             summary_.output_failure = out_.failure();
                             over_ = true;
                             io_.stop();
                             return;
                           }
                           arm_write_wait();
                         });
}

void Host::watch_stop_fd() {
  if (options_.stop_fd < 0) {
    return;
  }
  stop_wait_.assign(::dup(options_.stop_fd));
  stop_wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& ec) {
                          if (!ec) {
                            summary_.stopped = true;
                            over_ = true;
                            io_.stop();
                          }
                        });
}

void Host::wind_down() {
  notifier_.stopping();
  if (watchdog_) {
    watchdog_->cancel();
  }
  for (const Device& d : devices_) {
    d.runner->stop();
  }
  flush_timer_.cancel();
  doorbell_.cancel();
  boost::system::error_code ignored;
  stop_wait_.cancel(ignored);
  write_wait_.cancel(ignored);
  // What was waiting ends now, with operation_aborted: its handlers run (and do nothing, every
  // device being stopped), so that no operation is left holding memory of a device's.
  io_.restart();
  io_.poll();
}

RunSummary Host::run() {
  over_ = summary_.stopped;
  shared_.round_ended = [this](bool device_finished) {
    finished_ += device_finished ? 1 : 0;
    check_end();
  };
  doorbell_.listen([this] {
    take_results();
    check_end();
  });
  watch_stop_fd();

  // Rounds from the restored caches: their lines go out before polling starts.
  if (!out_.flush()) {
    summary_.output_failure = out_.failure();
    over_ = true;
  }
  // Every device is set up and the metrics listen: the service manager hears it, then a ping
  // from the loop at each watchdog interval (service/notify.h). Nothing without $NOTIFY_SOCKET.
  notifier_.ready();
  watchdog_.emplace(io_, notifier_);
  if (!over_) {
    for (const Device& d : devices_) {
      d.runner->start();
    }
    io_.run();
  }

  wind_down();
  if (history_) {
    // What is still queued gets a moment to be stored; whatever is not is reported lost.
    history_->close(summary_.stopped ? kStopDrain
                                     : std::chrono::milliseconds(options_.history_store_within_ms));
    take_results();
  }
  // A reader that is slow gets what is queued: as long as it takes, unless stopped, and for a
  // moment after a stop, which must end the run however the reader does.
  if (summary_.stopped) {
    out_.finish(-1, kStopOutput);
  } else {
    out_.finish(options_.stop_fd, std::nullopt);
  }
  if (out_.failed() && summary_.output_failure.empty()) {
    summary_.output_failure = out_.failure();
  }
  for (const Device& d : devices_) {
    d.runner->write_cache();
  }
  summary_.devices.reserve(devices_.size());
  for (const Device& d : devices_) {
    summary_.devices.push_back(DeviceSummary{d.runner->stats(), d.runner->port_name()});
  }
  return std::move(summary_);
}

RunSummary run_host(const RunOptions& options, Output& out) {
  Host host(options, out);
  return host.run();
}

int run_status(const RunSummary& summary) {
  if (!summary.output_failure.empty()) {
    return kExitOutput;
  }
  bool lost = false;
  bool silent = false;
  for (const DeviceSummary& s : summary.devices) {
    lost = lost || s.lost > 0;
    silent = silent || s.records == 0;
  }
  if (lost) {
    return kExitLost;
  }
  return silent || summary.devices.empty() ? kExitNoRecord : kExitOk;
}

}  // namespace znehost
