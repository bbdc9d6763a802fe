// What a run is asked to do, and what it did: the options of the host (host.h) and its figures.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "base/run_stats.h"
#include "fields/field_map.h"
#include "metrics/metrics.h"
#include "output/formats.h"
#include "output/log.h"
#include "storage/history_writer.h"

namespace znehost {

struct DeviceSpec {
  std::string plugin;          // path of the plug-in
  std::string device = "sim";  // device URI, as parse_device_uri() reads it
  unsigned addr = 1;           // unit identifier, 0 to 255
  uint32_t id = 1;             // device id: Init()'s id, the device's data_id_
  Json::Value settings;        // the settings document; null when there is none
  std::string cache;           // record cache file; empty for none
  // What the record's fields hold (--fields, "fields" in a config); null when nothing is mapped.
  // Shared: one map usually serves every device of a run.
  std::shared_ptr<const FieldMap> fields;
  std::string name;  // a display name for people; empty for none
  // The device's own request interval and reply timeout; unset: the run's.
  std::optional<unsigned> interval_ms;
  std::optional<unsigned> timeout_ms;
};

// A port's own settings, the same for every device on it: the config's "ports", keyed by the
// port's URI without options ("serial:/dev/ttyUSB0", "tcp://192.0.2.50:502").
struct PortSettings {
  std::string line;                  // a serial line's options, "baud=19200&mode=8E1"; "" for none
  std::optional<unsigned> pause_ms;  // between exchanges on a shared port; unset: its default
};

struct RunOptions {
  std::vector<DeviceSpec> devices;
  // By the port's URI without options.
  std::map<std::string, PortSettings> ports;
  uint64_t rounds = 0;  // rounds per device (published, timed out or failed); 0: until stopped
  unsigned interval_ms = 1000;
  unsigned timeout_ms = 2000;
  std::string history;  // history database; empty for none
  HistorySync history_sync = HistorySync::full;
  unsigned history_store_within_ms = 10000;  // a record not stored by then is lost
  std::chrono::seconds history_keep{0};      // rows older than this are pruned; 0 keeps all
  // The same for the summaries of 5 minutes and of 1 hour (storage/rollups.h).
  std::array<std::chrono::seconds, 2> history_keep_steps{};
  bool quiet = false;       // no per-round lines, only the summary and errors
  bool plugin_log = false;  // the plug-in's own lines in text output too
  int stop_fd = -1;         // when it becomes readable the run ends; -1 for none
  // TCP connects under way at once, at most; further ones wait their turn.
  std::size_t connects_at_once = 256;
  // The loop's tick (ports/ready_set.h): rounds begin at whole ticks, so that the devices due
  // within one tick are served in one wake-up, those of one unit one after the other, and while
  // many devices await a reply, replies are taken at whole ticks too; a round may then begin up
  // to a tick after its slot, and a reply be taken up to a tick after it came. 0: each at once, on
  // a wake-up of its own. Devices without an interval take their replies at once whatever the
  // tick.
  std::chrono::microseconds tick{2000};
  // The output's format (the Output is made with it), for a reload to tell a change of it.
  Format format = Format::text;
  // The config file the run was read from ("" for none), as reload messages name it.
  std::string config;
  // Reads the run's options again for a reload: the config file with the command line's options
  // over it, as at start. Throws HostError when the file or an option is not valid. Null for a
  // run that cannot reload (no config file): reload_fd then ends the run as stop_fd does.
  std::function<RunOptions()> reload;
  // When it becomes readable (SIGHUP): a reload, or the end of a run that cannot reload. Its
  // bytes are read and dropped. -1 for none.
  int reload_fd = -1;
  // Where a reload says what it did and a device it removed has its summary line (standard
  // error); nowhere when null.
  Log* log = nullptr;
  // Where to serve the Prometheus metrics of the run (metrics/metrics_server.h); none if unset.
  std::optional<MetricsAddress> metrics;
  // The web configuration of the metrics endpoint (metrics/web_config.h): TLS and logins. None:
  // plain HTTP, open to whoever reaches it.
  std::optional<std::string> web_config;
  // Called with the port the metrics are served on, once they are, before polling starts
  // (tests that asked for port 0). Null for none.
  std::function<void(uint16_t port)> on_metrics_listening;
  // Called on the loop's thread when a device's round has ended (tests use it to change the
  // unit between rounds). Null for none.
  std::function<void(uint32_t device, uint64_t round, bool published)> on_round_end;
};

}  // namespace znehost
