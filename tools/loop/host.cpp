#include "loop/host.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/errors.h"
#include "base/handler_memory.h"
#include "loop/device_runner.h"
#include "loop/plugin.h"
#include "metrics/metrics_server.h"
#include "service/notify.h"

namespace znehost {

namespace asio = boost::asio;

namespace {

// How long a stopped run waits for the history writer to store what is queued.
constexpr std::chrono::milliseconds kStopDrain{500};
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

// An eventfd that the history writer's thread signals and the loop waits on: results cross
// threads without the writer touching the loop.
class Doorbell {
 public:
  explicit Doorbell(asio::io_context& io) : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), wait_(io) {
    if (fd_ < 0) {
      throw runtime_error(std::string("cannot create an eventfd: ") + std::strerror(errno));
    }
    wait_.assign(::dup(fd_));
  }
  ~Doorbell() { ::close(fd_); }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Thread-safe, and never waits.
  void ring() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // Calls `on_ring` on the loop after each ring, until the loop stops.
  template <typename Handler>
  void listen(Handler on_ring) {
    wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [this, on_ring](const boost::system::error_code& ec) {
                       if (ec) {
                         return;
                       }
                       uint64_t count = 0;
                       [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
                       on_ring();
                       listen(on_ring);
                     });
  }
  void cancel() {
    boost::system::error_code ignored;
    wait_.cancel(ignored);
  }

 private:
  int fd_;
  asio::posix::stream_descriptor wait_;
};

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
  signal(SIGPIPE, SIG_IGN);
  return read_end;
}

RunSummary run_host(const RunOptions& options, Output& out) {
  if (options.devices.empty()) {
    throw usage_error("no device to poll");
  }
  // Everything that can be checked without touching a port or loading a plug-in, first.
  std::vector<DeviceUri> uris;
  for (const DeviceSpec& spec : options.devices) {
    uris.push_back(parse_device_uri(spec.device));
  }

  RunSummary summary;
  // Declared first, so that it goes last: every handler and port is gone before it.
  asio::io_context io(1);
  LoopShared shared(io, options, out);

  // One load per plug-in path, shared by its devices. Declared before the runners, so that
  // every device is gone before its plug-in is unloaded.
  std::map<std::string, std::shared_ptr<Plugin>> plugins;
  for (const DeviceSpec& spec : options.devices) {
    auto& plugin = plugins[spec.plugin];
    if (!plugin) {
      plugin = std::make_shared<Plugin>(spec.plugin);
    }
  }

  Doorbell doorbell(io);
  std::unique_ptr<HistoryWriter> history;
  if (!options.history.empty()) {
    HistoryWriter::Options h;
    h.path = options.history;
    h.sync = options.history_sync;
    h.store_within = std::chrono::milliseconds(options.history_store_within_ms);
    h.keep = options.history_keep;
    // A database another program holds locked is waited for, but a stop request ends the wait.
    const int stop_fd = options.stop_fd;
    h.stop_requested = [stop_fd] { return readable_now(stop_fd); };
    history = std::make_unique<HistoryWriter>(h, [&doorbell] { doorbell.ring(); });
    shared.history = history.get();
  }

  // The metrics endpoint listens before any device is set up: a port it cannot have is an
  // error at once. Declared before the runners, which hand it their rounds.
  std::shared_ptr<MetricsStore> metrics;
  std::unique_ptr<MetricsServer> metrics_server;
  if (options.metrics) {
    std::vector<uint32_t> ids;
    for (const DeviceSpec& spec : options.devices) {
      ids.push_back(spec.id);
    }
    // Up while a record came within three intervals and a reply timeout, of the slowest device.
    uint64_t up_ms = 3ull * options.interval_ms + options.timeout_ms;
    for (const DeviceSpec& spec : options.devices) {
      up_ms = std::max<uint64_t>(up_ms, 3ull * spec.interval_ms.value_or(options.interval_ms) +
                                            spec.timeout_ms.value_or(options.timeout_ms));
    }
    metrics = std::make_shared<MetricsStore>(ids, std::chrono::milliseconds(up_ms));
    metrics_server = std::make_unique<MetricsServer>(*options.metrics, metrics);
    shared.metrics = metrics.get();
    if (options.on_metrics_listening) {
      options.on_metrics_listening(metrics_server->port());
    }
  }

  std::vector<std::shared_ptr<DeviceRunner>> runners;
  std::map<uint32_t, DeviceRunner*> by_id;
  for (std::size_t i = 0; i < options.devices.size(); ++i) {
    if (readable_now(options.stop_fd)) {
      summary.stopped = true;
      break;
    }
    const DeviceSpec& spec = options.devices[i];
    auto runner = std::make_shared<DeviceRunner>(shared, spec, plugins[spec.plugin]);
    if (metrics) {
      runner->set_metrics_slot(i);
    }
    runner->setup(uris[i]);
    by_id[spec.id] = runner.get();
    runners.push_back(std::move(runner));
  }

#ifdef __GLIBC__
  // Set-up (the config document, the plug-in's settings) leaves free memory between what stays;
  // the pages of it that are wholly free go back to the system before polling starts.
  malloc_trim(0);
#endif

  std::vector<HistoryResult> results;
  results.reserve(256);
  auto take_results = [&] {
    if (!history) {
      return;
    }
    results.clear();
    history->take_results(results);
    for (const HistoryResult& r : results) {
      auto it = by_id.find(r.device);
      if (it != by_id.end()) {
        it->second->history_result(r);
      } else {
        --shared.unsettled;
      }
    }
  };
  bool over = summary.stopped;
  std::size_t finished = 0;
  // The run is over when every device has done its rounds and every record is accounted for,
  // or when the output failed.
  // Output to a regular file is written out at most every kFileFlush (and whenever the buffer
  // fills), as stdio does for files: nobody reads a file line by line as it grows, save a
  // `tail -f`, which a fraction of a second does not hurt. A terminal or a pipe gets each round's
  // lines as the round ends.
  asio::steady_timer flush_timer(io);
  HandlerMemory flush_memory;
  bool flush_armed = false;
  auto check_end = [&] {
    if (out.writes_a_file()) {
      if (!flush_armed && out.pending()) {
        flush_armed = true;
        flush_timer.expires_after(kFileFlush);
        flush_timer.async_wait(with_memory(flush_memory, [&](const boost::system::error_code& ec) {
          flush_armed = false;
          if (!ec && !out.flush()) {
            summary.output_failure = out.failure();
            over = true;
            io.stop();
          }
        }));
      }
    } else if (!out.flush()) {
      summary.output_failure = out.failure();
      over = true;
    }
    if (over || (finished == runners.size() && shared.unsettled == 0)) {
      over = true;
      io.stop();
    }
  };
  shared.round_ended = [&](bool device_finished) {
    finished += device_finished ? 1 : 0;
    check_end();
  };

  doorbell.listen([&] {
    take_results();
    check_end();
  });

  asio::posix::stream_descriptor stop_wait(io);
  if (options.stop_fd >= 0) {
    stop_wait.assign(::dup(options.stop_fd));
    stop_wait.async_wait(asio::posix::stream_descriptor::wait_read,
                         [&](const boost::system::error_code& ec) {
                           if (!ec) {
                             summary.stopped = true;
                             over = true;
                             io.stop();
                           }
                         });
  }

  // Rounds from the restored caches: their lines go out before polling starts.
  if (!out.flush()) {
    summary.output_failure = out.failure();
    over = true;
  }
  // Every device is set up and the metrics listen: the service manager hears it, then a ping
  // from the loop at each watchdog interval (service/notify.h). Nothing without $NOTIFY_SOCKET.
  ServiceNotifier notifier = ServiceNotifier::from_environment();
  notifier.ready();
  ServiceWatchdog watchdog(io, notifier);
  if (!over) {
    for (const auto& r : runners) {
      r->start();
    }
    io.run();
  }

  notifier.stopping();
  watchdog.cancel();
  for (const auto& r : runners) {
    r->stop();
  }
  flush_timer.cancel();
  doorbell.cancel();
  boost::system::error_code ignored;
  stop_wait.cancel(ignored);
  // What was waiting ends now, with operation_aborted: its handlers run (and do nothing, every
  // device being stopped), so that no operation is left holding memory of a device's.
  io.restart();
  io.poll();
  if (history) {
    // What is still queued gets a moment to be stored; whatever is not is reported lost.
    history->close(summary.stopped ? kStopDrain
                                   : std::chrono::milliseconds(options.history_store_within_ms));
    take_results();
  }
  out.flush();
  if (out.failed() && summary.output_failure.empty()) {
    summary.output_failure = out.failure();
  }
  for (const auto& r : runners) {
    r->write_cache();
  }
  summary.devices.reserve(runners.size());
  for (auto& r : runners) {
    summary.devices.push_back(DeviceSummary{r->stats(), r->port_name()});
    r.reset();
  }
  return summary;
}

std::string summary_line(const DeviceSummary& s) {
  std::string line = "device " + std::to_string(s.device) + " (" + s.port + "): rounds " +
                     std::to_string(s.rounds) + ", records " + std::to_string(s.records) +
                     ", stored " + std::to_string(s.stored) + ", lost " + std::to_string(s.lost) +
                     ", bad replies " + std::to_string(s.bad_replies);
  // Each count with what it is made of: a reason and its count as "reason ×N", an exception
  // reply by its code.
  auto times = [](uint64_t n) { return " \u00d7" + std::to_string(n); };
  if (s.bad_replies > 0) {
    std::string reasons;
    auto add = [&reasons](const std::string& reason) {
      reasons += (reasons.empty() ? "" : ", ") + reason;
    };
    for (std::size_t i = 0; i < s.bad_by_fault.size(); ++i) {
      const auto fault = static_cast<ReplyScreen::Fault>(i);
      if (s.bad_by_fault[i] == 0) {
        continue;
      }
      if (fault != ReplyScreen::Fault::exception) {
        add(std::string(ReplyScreen::fault_name(fault)) + times(s.bad_by_fault[i]));
        continue;
      }
      for (const DeviceStats::ExceptionCount& e : s.exceptions) {
        if (e.count != 0) {
          char code[8];
          std::snprintf(code, sizeof code, "0x%02x", e.code);
          add(std::string("exception ") + code + times(e.count));
        }
      }
      if (s.other_exceptions != 0) {
        add("other exceptions" + times(s.other_exceptions));
      }
    }
    line += " (" + reasons + ")";
  }
  line += ", no replies " + std::to_string(s.no_replies) + ", port errors " +
          std::to_string(s.port_errors);
  if (s.port_errors > 0 && s.last_port_error[0] != '\0') {
    line += std::string(" (last: ") + s.last_port_error.data() + ")";
  }
  return line;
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
