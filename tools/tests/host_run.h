// Running the host in-process for the tests: options for a run against loopback units, the
// run itself with its JSON lines parsed, and the check of a published record against the
// independent register-to-record oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "loop/host.h"
#include "output/output.h"
#include "support.h"
#include "support/reference_record.h"
#include "tqsim/simulator.h"

namespace host_testing {

using znehost::DeviceSpec;
using znehost::RunOptions;

struct HostRun {
  std::vector<Json::Value> events;
  std::string text;
  znehost::RunSummary summary;
};

// Runs the host to the end of its rounds and parses what it wrote. `after_publish` runs at the
// end of every round that published a record, before the next round starts.
inline HostRun run(RunOptions options, znehost::Format format = znehost::Format::jsonl,
                   std::function<void()> after_publish = nullptr) {
  std::ostringstream out;
  HostRun r;
  {
    znehost::Output output(out, format);
    if (after_publish) {
      options.on_round_end = [&](uint32_t, uint64_t, bool published) {
        if (published) {
          after_publish();
        }
      };
    }
    r.summary = znehost::run_host(options, output);
  }
  r.text = out.str();
  if (format == znehost::Format::jsonl) {
    r.events = parse_jsonl(r.text);
  }
  return r;
}

inline DeviceSpec device(const std::string& uri, uint32_t id = 7, unsigned addr = 1) {
  DeviceSpec spec;
  spec.plugin = TQ_PLUGIN_PATH;
  spec.device = uri;
  spec.id = id;
  spec.addr = addr;
  return spec;
}

inline RunOptions options(std::vector<DeviceSpec> devices, uint64_t rounds,
                          unsigned interval_ms = 20, unsigned timeout_ms = 1000) {
  RunOptions o;
  o.devices = std::move(devices);
  o.rounds = rounds;
  o.interval_ms = interval_ms;
  o.timeout_ms = timeout_ms;
  return o;
}

inline tqsim::Options sim_options(const tqsim::Registers& regs) {
  tqsim::Options o;
  o.registers = regs;
  return o;
}

// The reply the simulator sends for `regs`, as the driver receives it.
inline std::vector<uint8_t> reply_for(const tqsim::Registers& regs) {
  const uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 0xA1};
  return tqsim::answer(sim_options(regs), request, sizeof request);
}

// Bytes 4 to 217 of the record `regs` must give: everything but the device id and the time.
inline void expect_record_from(const tqsim::Registers& regs, const std::vector<uint8_t>& record) {
  ASSERT_EQ(record.size(), 225u);
  std::vector<uint8_t> expected(225, 0);
  testing_support::reference_decode(reply_for(regs).data(), expected.data());
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.begin() + 218),
            std::vector<uint8_t>(expected.begin() + 4, expected.begin() + 218));
}

inline std::vector<uint8_t> record_of(const Json::Value& publish) {
  return hex_bytes(publish["record"].asString());
}

}  // namespace host_testing
