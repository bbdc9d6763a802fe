// The host: loads each device's plug-in, attaches the device to its port through a controller
// of ours, and polls every device on one Boost.Asio event loop, on one thread.
//
// Each device polls on its own schedule (see device_runner.h); nothing a device or its port
// does makes the loop wait: connects, reads, writes and timeouts are all asynchronous and
// each has its own deadline. History is written by its own thread from a bounded queue
// (storage/history_writer.h); a record is reported either stored or lost, with the reason.
//
// When reload_fd becomes readable (SIGHUP) the run's options are read again and checked in full
// before anything changes; an invalid config is reported and the running one stays. Otherwise
// devices added start, devices removed stop (their cache written, their records stored or
// reported lost, then their summary line), devices whose entry changed restart, and the others
// go on untouched: connection, schedule and counters. The metrics follow (see Host::reload).
//
// A run ends when every device has done its rounds and every record has been stored or lost,
// when stop_fd becomes readable (SIGINT, SIGTERM), or when the output fails. It then writes every
// record cache it can and returns what each device did, with the caches it could not write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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

// Where a device of the run is polled: its URI with its port's settings, and when other devices
// share the port, the key of their shared line (its URI and pause: a line whose settings
// change is another line), with the pause between exchanges; an empty key for a port of its own.
struct PortPlan {
  DeviceUri uri;
  std::string line;
  std::chrono::microseconds pause{0};
};

// Checks the devices' URIs and ports, and plans each device's port. Throws HostError (usage)
// for a URI that is not one, settings given twice or in two ways, two devices of one line at
// one unit address.
std::vector<PortPlan> plan_ports(const RunOptions& options);

// One run of the host. The members are declared in the order they are built, and so are torn
// down in the reverse: the devices first, then what they report to (the metrics, the history
// writer), the plug-ins their code lives in, and the loop last, once nothing is left on it.
class Host {
 public:
  // Sets every device up: plug-ins, history database, metrics endpoint, devices and their
  // caches. Throws HostError when a device cannot be set up (plug-in, cache, history database).
  // A port that cannot be opened is not a set-up failure: the device reports it and retries on
  // its schedule.
  Host(RunOptions options, Output& out);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Polls until the run ends (see above), then writes the record caches and returns what each
  // device did. A cache that cannot be written, or a plug-in call that threw, is in the summary
  // (cache_failures, failure), after every other cache was written. Once only.
  RunSummary run();

 private:
  // A device of the run; its spec is the runner's, and lives as long as it.
  struct Device {
    DeviceSpec spec;
    std::shared_ptr<DeviceRunner> runner;
    std::optional<std::size_t> metrics_slot;
    // The shared line it polls through (its key, see PortPlan), or empty for a port of its own;
    // and its URI with its port's settings.
    std::string line;
    std::string uri;
    std::chrono::microseconds pause{0};
  };

  // Sets a device up at the end of devices_, with its metrics slot; it is not started. Throws
  // HostError, leaving nothing of it behind.
  DeviceRunner& add_device(DeviceSpec spec, const PortPlan& plan);
  // Says of each shared line whose devices ask more exchanges a second than it carries that it
  // is over-subscribed, and by how much.
  void report_lines();
  // Tells the output of a device set up or renamed (Sink::device_added()).
  void announce(const DeviceSpec& spec);
  // Up while a record came within three intervals and a reply timeout, of the slowest device.
  std::chrono::milliseconds up_within() const;
  // Hands the history writer's results to their devices, the retiring ones included.
  void take_results();
  // After a round or a history result: writes the output out (or arms the file flush), and
  // stops the loop when the run is over.
  void check_end();
  void arm_file_flush();
  // Output that standard output did not take yet goes on when it can take more.
  void arm_write_wait();
  void watch_stop_fd();
  void watch_reload_fd();
  // Reads the options again and applies them (see the top of this file); says what it did.
  void reload();
  void apply(RunOptions next, const std::vector<PortPlan>& plans);
  // A new status board for metrics_, fed from its publishes.
  void watch_publishes();
  // A server of metrics_ and the status page at `at`. Throws HostError when it cannot listen.
  std::unique_ptr<MetricsServer> metrics_server_at(const MetricsAddress& at);
  // The status page's board for the devices of the run now.
  void rebuild_status();
  // Serves the metrics at `to` from now on (none: no longer), the store and its slots kept.
  void move_metrics(const std::optional<MetricsAddress>& to);
  // Takes a device out of the run: stopped, its cache written, its metrics slot gone. It waits
  // among the retiring until its records are stored or lost.
  void retire(std::list<Device>::iterator device);
  // Retiring devices whose records are all settled: their summary line, and they go once the
  // loop has run what is still queued for them.
  void reap();
  // The device's record cache, if it has one; a failure is kept for the end of the run.
  void write_cache(const Device& device, bool report_now);
  // One line on the run's standard error, "zne-host: " first.
  void note(Priority priority, const std::string& line);
  // Stops every device and the loop's waits, and lets what was waiting end.
  void wind_down();

  // As the last reload left them, but for their devices: each spec is its device's (devices_),
  // held once, not in a copy here as well.
  RunOptions options_;
  Output& out_;
  RunSummary summary_;
  bool over_ = false;
  std::size_t finished_ = 0;  // devices that have done their rounds
  bool flush_armed_ = false;
  // The descriptors the run held beside its ports once set up (0: not counted), for what the
  // open-file limit holds when a reload changes the devices.
  std::size_t descriptors_beside_ports_ = 0;

  // The loop: goes last, after every handler and port on it.
  boost::asio::io_context io_{1};
  LoopShared shared_;
  // The shared lines, by key, each held by its devices: it goes with the last of them.
  std::map<std::string, std::weak_ptr<SharedLine>> lines_;
  // One load per plug-in path, shared by its devices, which all go before it is unloaded.
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  // The history writer's thread rings it; the writer goes first, its thread with it.
  Doorbell doorbell_;
  std::unique_ptr<HistoryWriter> history_;
  std::vector<HistoryResult> results_;
  // The metrics endpoint, which the devices hand their rounds.
  std::shared_ptr<MetricsStore> metrics_;
  // The status page beside them: the loop's board (replaced when a reload changes the devices)
  // and the board's index of each store slot (-1: none); what the server's thread reads of them,
  // swapped under its lock.
  std::shared_ptr<StatusBoard> status_;
  std::vector<int> status_of_slot_;
  struct StatusShared {
    std::mutex mutex;
    std::shared_ptr<const StatusBoard> board;
    std::vector<std::size_t> slots;  // the store slot of each of the board's devices
  };
  std::shared_ptr<StatusShared> status_shared_;
  std::unique_ptr<MetricsServer> metrics_server_;
  // The loop's own waits: output to a regular file is written out on a timer; stop_fd and
  // reload_fd.
  HandlerMemory flush_memory_;
  LoopTimer flush_timer_;
  boost::asio::posix::stream_descriptor stop_wait_;
  boost::asio::posix::stream_descriptor write_wait_;
  bool write_armed_ = false;
  boost::asio::posix::stream_descriptor reload_wait_;
  // The service manager's notifications, and the loop's watchdog pings to it.
  ServiceNotifier notifier_;
  std::optional<ServiceWatchdog> watchdog_;
  // The devices, in the order they were given, and by id for the history results: both change
  // when a reload adds or removes devices (a list keeps every other device where it is).
  std::list<Device> devices_;
  std::vector<std::pair<uint32_t, DeviceRunner*>> by_id_;  // sorted by id
  // Devices a reload took out, until their last records are stored or lost.
  std::list<Device> retiring_;
};

// Sets a run up and runs it: Host(options, out).run().
RunSummary run_host(RunOptions options, Output& out);

// The exit status a run's outcome calls for: 0 when every device published a record and none
// was lost; otherwise the failure's status, kExitRuntime for a cache that could not be written,
// or kExitNoRecord, kExitLost or kExitOutput (base/errors.h), the highest of those that applies.
int run_status(const RunSummary& summary);

// Pipes whose read ends become readable on a signal: the stop pipe on SIGINT and SIGTERM (the
// stop_fd of a command-line run), the reload pipe on SIGHUP once sighup_reloads(true) was
// called (its reload_fd); until then SIGHUP is a stop too. Installs the handlers once (and
// ignores SIGPIPE, so that a closed standard output is an error to report, not the end of the
// process); returns the stop pipe's read end.
int install_stop_signals();
// The reload pipe's read end; -1 before install_stop_signals().
int reload_signal_fd();
// Whether SIGHUP asks for a reload (a run with a config file) or, as at first, for the end.
void sighup_reloads(bool reloads);

}  // namespace znehost
