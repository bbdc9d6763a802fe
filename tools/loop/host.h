// The host: loads each device's plug-in, attaches the device to its port through a controller
// of ours, and polls every device on one Boost.Asio event loop, on one thread.
//
// Each device polls on its own schedule (see device_runner.h); nothing a device or its port
// does makes the loop wait: connects, reads, writes and timeouts are all asynchronous and
// each has its own deadline. History is written by its own thread from a bounded queue
// (storage/history_writer.h); a record is reported either stored or lost, with the reason.
//
// A run ends when every device has done its rounds and every record has been stored or lost,
// when stop_fd becomes readable (SIGINT, SIGTERM), or when the output fails. It then writes the
// record caches and returns what each device did.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/handler_memory.h"
#include "loop/device_runner.h"
#include "loop/doorbell.h"
#include "loop/run_options.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "metrics/status_page.h"
#include "output/output.h"
#include "service/notify.h"
#include "storage/history_writer.h"

namespace znehost {

class Plugin;

// One run of the host. The members are declared in the order they are built, and so are torn
// down in the reverse: the devices first, then what they report to (the metrics, the history
// writer), the plug-ins their code lives in, and the loop last, once nothing is left on it.
class Host {
 public:
  // Sets every device up: plug-ins, history database, metrics endpoint, devices and their
  // caches. Throws HostError when a device cannot be set up (plug-in, cache, history database).
  // A port that cannot be opened is not a set-up failure: the device reports it and retries on
  // its schedule.
  Host(const RunOptions& options, Output& out);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Polls until the run ends (see above), then writes the record caches (throws HostError when
  // one cannot be written) and returns what each device did. Once only.
  RunSummary run();

 private:
  // A device of the run; its spec is the runner's, and lives as long as it.
  struct Device {
    DeviceSpec spec;
    std::shared_ptr<DeviceRunner> runner;
  };

  void add_device(const DeviceSpec& spec, const DeviceUri& uri, std::size_t metrics_slot);
  // Hands the history writer's results to their devices.
  void take_results();
  // After a round or a history result: writes the output out (or arms the file flush), and
  // stops the loop when the run is over.
  void check_end();
  void arm_file_flush();
  // Output that standard output did not take yet goes on when it can take more.
  void arm_write_wait();
  void watch_stop_fd();
  // Stops every device and the loop's waits, and lets what was waiting end.
  void wind_down();

  const RunOptions& options_;
  Output& out_;
  RunSummary summary_;
  bool over_ = false;
  std::size_t finished_ = 0;  // devices that have done their rounds
  bool flush_armed_ = false;

  // The loop: goes last, after every handler and port on it.
  boost::asio::io_context io_{1};
  LoopShared shared_;
  // One load per plug-in path, shared by its devices, which all go before it is unloaded.
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  // The history writer's thread rings it; the writer goes first, its thread with it.
  Doorbell doorbell_;
  std::unique_ptr<HistoryWriter> history_;
  std::vector<HistoryResult> results_;
  // The metrics endpoint, which the devices hand their rounds.
  std::shared_ptr<MetricsStore> metrics_;
  std::shared_ptr<StatusBoard> status_;  // the status page beside the metrics
  std::unique_ptr<MetricsServer> metrics_server_;
  // The loop's own waits: output to a regular file is written out on a timer; stop_fd.
  HandlerMemory flush_memory_;
  boost::asio::steady_timer flush_timer_;
  boost::asio::posix::stream_descriptor stop_wait_;
  boost::asio::posix::stream_descriptor write_wait_;
  bool write_armed_ = false;
  // The service manager's notifications, and the loop's watchdog pings to it.
  ServiceNotifier notifier_;
  std::optional<ServiceWatchdog> watchdog_;
  // The devices, in the order they were given, and by id for the history results: both may
  // change while the loop runs (a list keeps every other device where it is).
  std::list<Device> devices_;
  std::map<uint32_t, DeviceRunner*> by_id_;
};

// Sets a run up and runs it: Host(options, out).run().
RunSummary run_host(const RunOptions& options, Output& out);

// The exit status a run's outcome calls for: 0 when every device published a record and none
// was lost; otherwise kExitNoRecord, kExitLost or kExitOutput (base/errors.h), the highest
// that applies.
int run_status(const RunSummary& summary);

// A pipe whose read end becomes readable on SIGINT or SIGTERM: the stop_fd of a command-line
// run. Installs the handlers once (and ignores SIGPIPE, so that a closed standard output is an
// error to report, not the end of the process); returns the read end.
int install_stop_signals();

}  // namespace znehost
