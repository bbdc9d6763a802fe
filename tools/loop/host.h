// The host: loads each device's plug-in, attaches the device to its port through a controller
// of ours, and polls every device in one event loop.
//
// Each device polls on its own schedule: a round sends the device's request, hands every chunk
// that arrives to the device's process() in arrival order, and ends when the device publishes
// its record or the reply timeout passes. A device waiting for a silent unit never delays the
// others. Before a request goes out, bytes still pending on the port (a late reply to an earlier
// poll, line noise) are dropped and reported, so that they are never taken for the new reply.
//
// The device takes a reply by its length alone, so the host screens each reply first (see
// reply_screen.h): its first 9 bytes are held until the header is whole and checked against the
// request the device sent. A reply that is not the answer to that request is reported as a
// bad reply, and nothing more of the round reaches the device: what still arrives is dropped
// until the reply timeout, and the round ends as a timed-out one does, without a record. A whole
// exception reply ends its round at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "output/output.h"

namespace znehost {

struct DeviceSpec {
  std::string plugin;          // path of the plug-in
  std::string device = "sim";  // device URI, as parse_device_uri() reads it
  unsigned addr = 1;           // unit identifier, 0 to 255
  uint32_t id = 1;             // device id: Init()'s id, the device's data_id_
  Json::Value settings;        // the settings document; null when there is none
  std::string cache;           // record cache file; empty for none
};

struct RunOptions {
  std::vector<DeviceSpec> devices;
  uint64_t rounds = 0;  // rounds per device (published or timed out); 0: until stopped
  unsigned interval_ms = 1000;
  unsigned timeout_ms = 2000;
  std::string history;  // history database; empty for none
  int stop_fd = -1;     // when it becomes readable the run ends; -1 for none
};

// Sets every device up, then polls until each has done its rounds or stop_fd is readable, and
// writes the record caches. Throws HostError when a device cannot be set up (plug-in, port,
// cache, history database) or a cache cannot be written.
void run_host(const RunOptions& options, Output& out);

// A pipe whose read end becomes readable on SIGINT or SIGTERM: the stop_fd of a command-line
// run. Installs the handlers once; returns the read end.
int install_stop_signals();

}  // namespace znehost
