// What the benchmarks, the round driver and the allocation tests share: a controller that does
// nothing but count the calls a round makes, a driver that stops where RoundDone() would start,
// a std::cout that throws away what the plug-in writes, and the unit's reply to a poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include <json/value.h>

#include "support/device_fixture.h"
#include "tq8240r.h"
#include "zne/controller.h"

namespace round_harness {

// Accepts everything and reports no change, as the stand-in's defaults do, and counts each kind
// of call in a plain integer: a caller can check that a round really ran, while the controller
// itself neither allocates nor copies anything.
class QuietController : public ZNEController {
 public:
  unsigned long refreshes = 0;
  unsigned long resets = 0;
  unsigned long sends = 0;
  unsigned long publishes = 0;
  unsigned long histories = 0;
  unsigned long bool_checks = 0;
  unsigned long ao_reports = 0;
  unsigned long thresholds = 0;
  unsigned long batches = 0;

  void OnRefreshStatus(ZNESPDevice&) override { ++refreshes; }
  void OnReset(ZNESPDevice&) override { ++resets; }
  int Send(ZNESPDevice&, const unsigned char*, unsigned int len) override {
    ++sends;
    return static_cast<int>(len);
  }
  int Publish(ZNEVDevice&, int, const unsigned char*, unsigned int, bool) override {
    ++publishes;
    return 1;
  }
  int SaveHistory(ZNEVDevice&, const unsigned char*, unsigned int) override {
    ++histories;
    return 1;
  }
  int CheckBool(ZNEVDevice&, int, const std::string&, const std::string&, const std::string&,
                const std::string&, bool, unsigned short) override {
    ++bool_checks;
    return 1;
  }
  bool CheckAOReport(ZNEVDevice&, const std::string&, float) override {
    ++ao_reports;
    return false;
  }
  int CheckThreshold(ZNEVDevice&, const std::string&, const std::string&, const float&,
                     int) override {
    ++thresholds;
    return 1;
  }
  bool BatchCheck(ZNEVDevice&, const std::vector<rule_value>&) override {
    ++batches;
    return false;
  }
};

// The driver with an empty RoundDone(): process() gathers, extracts the registers and decodes
// them into the record, time stamp included, and the round ends there. Nothing is published and
// the receive buffer is not emptied.
class DecodeOnly : public TQ8240R {
 public:
  void RoundDone() override {}
};

// A stream buffer that takes every character and keeps none.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Points std::cout at a NullBuffer while it lives. The plug-in's lines ("rvSize is 0" every
// round) are still formatted, as they would be for a host that logs them, but go nowhere.
class DiscardStdout {
 public:
  DiscardStdout() : old_(std::cout.rdbuf(&null_)) {}
  ~DiscardStdout() { std::cout.rdbuf(old_); }
  DiscardStdout(const DiscardStdout&) = delete;
  DiscardStdout& operator=(const DiscardStdout&) = delete;

 private:
  NullBuffer null_;
  std::streambuf* old_;
};

// A device of type `Device` wired to a QuietController as a host sets one up: unit address 1,
// device id 7, empty settings.
template <typename Device>
struct Wired {
  Wired() {
    dev->addr_ = 1;
    dev->Init(controller, 7, Json::Value());
  }
  std::shared_ptr<QuietController> controller = std::make_shared<QuietController>();
  std::shared_ptr<Device> dev = std::make_shared<Device>();
};

// The unit's 331-byte reply to the poll (transaction id 1, unit 1), every register byte distinct,
// no alarm active.
inline std::vector<uint8_t> poll_reply() {
  return testing_support::make_reply(testing_support::distinct_registers());
}

}  // namespace round_harness
