// One device on the loop: its plug-in device, its port, its round schedule and what it did.
//
// A round: when the round is due, the port is opened if it is not (asynchronously, within the
// reply timeout); bytes still waiting on the port (a late reply to an earlier poll, line noise)
// are dropped and reported, within a budget: a unit that does not stop sending is an error and
// its port is reopened, so that it never holds the loop. Then the device sends its request, and
// every chunk that arrives goes through the reply screen (reply_screen.h) to the device's
// process(), in arrival order. The round ends when the device publishes its record, when a
// whole exception reply has come, or when the reply timeout passes. A port that cannot be
// opened ends its round as an error, and the next attempt waits longer each time (up to 30 s).
//
// Rounds fall on a fixed grid: the device's k-th slot begins at its first slot + k intervals,
// whatever the earlier rounds took. A round begins at its slot, or, when the round before ran
// past it, as soon as that one ends, if that is still within the slot; slots that pass wholly
// while a round runs are skipped and counted (rounds_skipped), never made up for later. The
// first slots of a run's devices are spread over the first interval by the device id, so that
// neither a unit nor the host sees every device at once. The loop runs on a tick (RunOptions::tick,
// ports/ready_set.h): a round begins at the first tick of its slot, with the other devices due in
// that tick (those of one unit one after the other); while many devices await a reply, each is
// taken at the first tick after it came, with every other reply come by then, and while few do,
// as soon as it comes. Connects wait their turn when
// LoopShared::connects_at_once of them are under way already; a connect's timeout (the reply
// timeout) begins with its turn, so that the wait is bounded by the connects ahead of it.
//
// The device takes a reply by its length alone: a reply whose header does not pass the screen is
// reported as a bad reply, and nothing more of the round reaches the device.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "base/handler_memory.h"
#include "base/record.h"
#include "loop/reply_screen.h"
#include "loop/rtu_check.h"
#include "loop/run_options.h"
#include "loop/shared_line.h"
#include "metrics/metrics.h"
#include "output/output.h"
#include "ports/port.h"
#include "ports/ready_set.h"
#include "storage/history_writer.h"
#include "zne/controller.h"

namespace tqsim {
class TcpServer;
}

namespace znehost {

class Plugin;
class DeviceRunner;

using Clock = std::chrono::steady_clock;

// Collects what the plug-in writes to std::cout into lines, each handed to the output as one of
// the device's log lines. Allocates nothing once its buffer has grown to the longest line.
class LineCollector : public std::streambuf {
 public:
  // The plug-in's lines go to jsonl output always (as log events), to text only when asked for.
  LineCollector(Output& out, bool show_in_text)
      : out_(out), show_(show_in_text || out.format() != Format::text) {}
  // Whose lines come next.
  void set_device(uint32_t device) { device_ = device; }
  // Hands over a last line that has no newline yet.
  void finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  void put(char c);

  Output& out_;
  bool show_;
  uint32_t device_ = 0;
  std::string partial_;
};

// What every device on the loop shares. The loop runs one handler at a time, so one read buffer
// and one scratch record serve every device.
struct LoopShared {
  LoopShared(boost::asio::io_context& io_context, const RunOptions& run_options, Output& output)
      : io(io_context),
        options(run_options),
        out(output),
        ready(io_context, run_options.tick),
        lines(output, run_options.plugin_log),
        spread_first_rounds(run_options.devices.size() > 1),
        connects_at_once(std::max<std::size_t>(run_options.connects_at_once, 1)) {
    pieces.reserve(4);
    due.reserve(64);
  }

  boost::asio::io_context& io;
  const RunOptions& options;
  Output& out;
  HistoryWriter* history = nullptr;
  MetricsStore* metrics = nullptr;  // null when the run serves no metrics
  // Every open port's readiness, and the loop's tick.
  ReadySet ready;
  std::array<uint8_t, 4096> read_buffer{};
  HistoryRecord pending{};  // the record being handed to the history writer
  // The record published in the device call now running, for the sink with its checks.
  std::array<uint8_t, kRecordSize> record{};
  std::size_t record_len = 0;
  // Its values as the device's field map reads them, when it has one and the record is of the
  // model (`named.values` null otherwise).
  FieldMap::Values values{};
  NamedValues named;
  // What the plug-in writes while one of its calls runs, and the pieces of a reply for it.
  LineCollector lines;
  std::vector<ReplyScreen::Piece> pieces;
  uint64_t next_ticket = 1;
  // The checks of the round being processed, for the sink with the record: their names are copied
  // here, since the plug-in's strings last only for its call.
  static constexpr std::size_t kMaxChecks = 16;
  std::array<AlarmView, kMaxChecks> alarms{};
  std::array<std::array<char, 96>, kMaxChecks> alarm_names{};
  std::size_t alarm_count = 0;
  // The signals of the boolean checks the devices have made, each once, with its label: a device
  // keeps only each check's index here and its last state, and the label is looked up once.
  struct CheckSignal {
    std::string signal;
    std::string_view label;
  };
  static constexpr std::size_t kMaxCheckSignals = 255;
  std::vector<CheckSignal> check_signals;
  // The index of `signal` in check_signals, added if it is new; kMaxCheckSignals when the table
  // is full and does not hold it.
  std::size_t check_signal(const std::string& signal);
  // Records handed to the history writer and not yet reported stored or lost.
  uint64_t unsettled = 0;
  // A device's round has ended (`finished`: its last one): the host writes the output out and
  // sees whether the run is over.
  std::function<void(bool finished)> round_ended;
  // Whether the devices' first rounds are spread over their first interval (a run of one device
  // starts at once).
  bool spread_first_rounds;
  // Connects under way, at most connects_at_once; the devices waiting for their turn, first come
  // first served (linked through the devices, so that waiting allocates nothing).
  std::size_t connects_at_once;
  std::size_t connects = 0;
  DeviceRunner* connect_queue_head = nullptr;
  DeviceRunner* connect_queue_tail = nullptr;
  // The devices whose slot came in this tick: their rounds begin together once the tick's
  // timers have run, the devices of one unit (or gateway) one after the other, so that a unit
  // that is woken by a request finds the others of the tick at once (see begin_due()). A device
  // stopped before it is null here.
  std::vector<DeviceRunner*> due;
  HandlerMemory due_memory;
  bool due_posted = false;
  // Begins the rounds of `due`, by the device's URI, then its id.
  void begin_due();
};

class DeviceRunner final : public ZNEController,
                           public LineMember,
                           public std::enable_shared_from_this<DeviceRunner> {
 public:
  // `spec` must outlive the runner (it is the run's options).
  DeviceRunner(LoopShared& shared, const DeviceSpec& spec, std::shared_ptr<Plugin> plugin);
  ~DeviceRunner() override;

  // Makes and initialises the device and restores its cached record; the port is made, not
  // opened: the device's own, or with `line` the line's that it shares with other devices (see
  // shared_line.h). Throws HostError when the device or its cache cannot be set up.
  void setup(const DeviceUri& uri, std::shared_ptr<SharedLine> line = nullptr);
  // Starts polling: the first round at the device's first slot (see above), at once for a run of
  // one device or with no interval.
  void start();
  // Stops: no further round, the port closed, the timers cancelled.
  void stop();
  bool finished() const { return finished_; }
  // Writes the last record to the cache file, if the device has one and a record.
  void write_cache() const;
  // Once stopped: the plug-in's device goes (most of the runner's memory); the figures and the
  // port's name stay for the summary.
  void release_device() { device_.reset(); }
  // A record of this device was stored or lost.
  void history_result(const HistoryResult& result);
  // Records of this device handed to the history writer and not yet stored or lost, and the
  // ticket of the last one handed over (0 before the first).
  uint64_t unsettled() const { return unsettled_; }
  uint64_t last_ticket() const { return last_ticket_; }
  const DeviceStats& stats() const { return stats_; }
  // The built-in simulator is "sim" as the user named it, not its loopback port.
  std::string port_name() const { return port_ && !sim_ ? port_->name() : spec_.device; }
  uint32_t id() const { return spec_.id; }
  // The device's slot in the metrics store, for a run that serves metrics.
  void set_metrics_slot(std::size_t slot) {
    metrics_slot_ = slot;
    snapshot_ = std::make_unique<DeviceSnapshot>();
  }

  // PortClient.
  void port_opened(const std::string& error) override;
  void port_readable() override;
  // LineMember: its turn on the shared line has come.
  void line_turn() override;

  // ZNEController: what the device asks of the host.
  int Send(ZNESPDevice&, const unsigned char* data, unsigned int len) override;
  int Publish(ZNEVDevice&, int data_id, const unsigned char* data, unsigned int len,
              bool flag) override;
  int SaveHistory(ZNEVDevice&, const unsigned char* data, unsigned int len) override;
  int CheckBool(ZNEVDevice&, int kind, const std::string& signal, const std::string& code,
                const std::string& name, const std::string& display, bool state,
                unsigned short seq) override;
  int InitSetting(ZNEVDevice&, const Json::Value&) override { return 1; }

 private:
  // queued: due, and waiting for its turn on a shared line.
  enum class Phase : uint8_t { idle, queued, opening, waiting };

  // The device's own interval and timeout, else the run's.
  std::chrono::milliseconds interval() const {
    return std::chrono::milliseconds(spec_.interval_ms.value_or(shared_.options.interval_ms));
  }
  std::chrono::milliseconds timeout() const {
    return std::chrono::milliseconds(spec_.timeout_ms.value_or(shared_.options.timeout_ms));
  }

  // Runs `call` into the plug-in with std::cout captured line by line; a plug-in exception
  // becomes a HostError naming the device and the call.
  template <typename Call>
  void call_device(const char* what, Call&& call);
  void restore_cache();
  // The device's one timer: its wait ends no later than `at` (a wait that ends earlier is kept,
  // and on_timer() sees what is due).
  void wake_at(Clock::time_point at);
  void on_timer();
  void begin_round();
  // Its slot has come: with a tick, the round begins with the others due in it (LoopShared::due).
  void round_due();
  friend struct LoopShared;
  void open_port();
  // The connect budget: a turn taken (or the device queued for one), given back.
  void connect_now();
  void release_connect();
  void leave_connect_queue();
  void send_request();
  // Whether the port expects the round's reply, counted in the ready set (which reads the ports
  // on the tick while many expect one).
  void expect_reply(bool expecting);
  // Out of the ready set's counts and the rounds due in this tick: the device stops or goes.
  void leave_ready_set();
  void read_reply();
  void time_out();
  // Ends the round: counted, and the next one set on the grid; with `back_off`, no earlier than
  // that after this round's slot.
  void end_round(std::chrono::milliseconds back_off = std::chrono::milliseconds(0));
  void port_error(const std::string& text);
  // The wait before the next attempt after a port that failed to open, doubling with each failure
  // in a row.
  std::chrono::milliseconds open_back_off() const;
  // Off the shared line for good (stopped, finished, gone); nothing without one.
  void leave_line();
  // A round that gave no record: on a serial line, says once if what came back is RTU.
  void check_for_rtu();
  // A round without a reply: on a serial line, says once when several in a row brought nothing.
  void check_for_silence();
  void count_exception(uint8_t code);
  // After a device call: a record it published, with its checks, to the sink.
  void print_published();
  // At the end of a round: the device's figures to the metrics store, if there is one.
  void publish_metrics();

  LoopShared& shared_;
  const DeviceSpec& spec_;
  std::shared_ptr<Plugin> plugin_;
  std::unique_ptr<tqsim::TcpServer> sim_;
  // The port polled: the device's own (own_port_), or its shared line's.
  std::unique_ptr<Port> own_port_;
  Port* port_ = nullptr;
  std::shared_ptr<SharedLine> line_;  // null for a port of its own
  bool on_line_ = false;              // joined the line and not left it
  std::shared_ptr<ZNESPDevice> device_;
  ReplyScreen screen_;
  // One timer for the next round's slot, the port's opening deadline and the reply's: its wait
  // ends at the earliest of what is due, and a wait that ends early is kept and waits again, so
  // that a round that ends in time sets the timer once (for the next slot, which the wait armed
  // at the request already ends at). A cancelled wait still holds its memory until its handler
  // has run, so the timer has memory of its own; the handlers posted to the loop and the port's
  // wait for bytes never overlap, and share the other.
  LoopTimer timer_;
  HandlerMemory timer_memory_;
  // A new wait's while a cancelled one still holds timer_memory_: made the first time that
  // happens (a wait moved earlier, as after a failed connect), then kept.
  std::unique_ptr<HandlerMemory> spare_timer_memory_;
  uint64_t timer_generation_ = 0;  // only the latest wait's handler acts
  HandlerMemory next_memory_;

  uint64_t round_seq_ = 0;           // posted handlers of an earlier round do nothing
  Clock::time_point deadline_at_{};  // of the open or the reply the round now waits for
  Clock::time_point slot_{};         // the slot of the round now running, or of the next one
  Clock::time_point wake_at_{};      // when the timer's wait ends, if wait_pending_
  Clock::time_point round_start_{};
  std::optional<Clock::time_point> last_publish_;
  DeviceRunner* connect_next_ = nullptr;
  std::size_t unit_key_;            // the hash of the device's URI: the order of LoopShared::due
  std::size_t after_rejected_ = 0;  // bytes dropped in this round after its reply was rejected
  // On a serial line: what came back in the round, to tell an RTU unit (null on TCP, and once the
  // device has been told).
  std::unique_ptr<RoundBytes> serial_bytes_;
  unsigned silent_rounds_ = 0;  // serial rounds in a row that brought no byte
  unsigned reopened_ = 0;       // reopens within this round
  unsigned open_failures_ = 0;  // in a row: the back-off
  int data_id_ = 0;
  Phase phase_ = Phase::idle;
  bool wait_pending_ = false;  // the timer has a wait, which ends at wake_at_
  // In the connect queue (connect_next_ links it), or holding one of the connects under way.
  bool connect_queued_ = false;
  bool holds_connect_ = false;
  bool clean_ = false;  // the last round took its whole reply
  bool finished_ = false;
  bool starting_ = false;  // begin_round() is running
  bool stopped_ = false;
  bool published_ = false;  // in the device call now running
  bool restoring_ = false;  // in LoadFromCache: what the plug-in publishes is the cached record
  bool send_failed_ = false;
  bool expecting_ = false;        // counted in the ready set's ports that expect a reply
  bool prompt_ = false;           // counted in its devices polled back to back
  bool due_ = false;              // in LoopShared::due
  bool hinted_quantity_ = false;  // the hint on a refused quantity has been given
  bool hinted_silence_ = false;
  bool flag_ = false;
  // The last record, for a device with a cache file.
  struct CachedRecord {
    std::array<uint8_t, kRecordSize> bytes{};
    std::size_t len = 0;
  };
  std::unique_ptr<CachedRecord> cached_;
  // The last state of each boolean check, to mark a change: its signal as an index in
  // LoopShared::check_signals, its state as a bit of check_states_.
  static constexpr std::size_t kMaxDeviceChecks = 8;
  std::array<uint8_t, kMaxDeviceChecks> check_signal_{};
  uint8_t check_states_ = 0;
  uint8_t check_count_ = 0;
  uint8_t next_check_ = 0;
  DeviceStats stats_;
  uint64_t unsettled_ = 0;
  uint64_t last_ticket_ = 0;
  // What the metrics show of the device, kept up to date as the round goes.
  std::unique_ptr<DeviceSnapshot> snapshot_;  // only when the run serves metrics
  std::size_t metrics_slot_ = 0;
};

}  // namespace znehost
