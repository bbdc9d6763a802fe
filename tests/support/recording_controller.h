// A controller that records every framework call a device makes, with its arguments, and
// answers with results the test chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zne/controller.h"

namespace testing_support {

struct Call {
  std::string op;              // "refresh", "send", "reset", "publish", "bool", ...
  std::vector<uint8_t> bytes;  // sent, published or stored bytes
  int data_id = 0;             // publish
  bool flag = false;           // publish flag; bool check state
  int kind = 0;                // first argument of the checks
  std::string signal, code, name, display, unit;
  unsigned short seq = 0;           // bool check sequence number
  float value = 0.0f;               // analogue checks
  const float* value_at = nullptr;  // threshold check: where the device's reference points
  std::size_t rule_count = 0;       // batch check
  uint32_t recv_len = 0;            // the device's recv_len_ when the call was made
};

class RecordingController : public ZNEController {
 public:
  std::vector<Call> calls;

  // Results handed back to the device.
  int send_result = -1;  // -1: the number of bytes offered
  std::map<std::string, bool> ao_report_results;
  bool batch_result = false;
  // Values the host writes through the reference a threshold check hands it, by signal name.
  std::map<std::string, float> threshold_writes;
  int init_setting_result = 1;
  // Called when the framework's InitSetting runs; lets a test see the device at that moment.
  std::function<void(ZNEVDevice&)> on_init_setting;
  // Called as each call is made, with its op: lets a test see the device at every call.
  std::function<void(const std::string& op, ZNEVDevice&)> on_call;

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const Call& c : calls)
      out.push_back(c.op);
    return out;
  }
  std::vector<Call> of(const std::string& op) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
      if (c.op == op)
        out.push_back(c);
    }
    return out;
  }
  void clear() { calls.clear(); }

  void OnRefreshStatus(ZNESPDevice& d) override { add("refresh", d); }
  void OnReset(ZNESPDevice& d) override { add("reset", d); }
  int Send(ZNESPDevice& d, const unsigned char* data, unsigned int len) override {
    Call& c = add("send", d);
    c.bytes.assign(data, data + len);
    return send_result < 0 ? static_cast<int>(len) : send_result;
  }
  int Publish(ZNEVDevice& d, int data_id, const unsigned char* data, unsigned int len,
              bool flag) override {
    Call& c = add("publish", d);
    c.data_id = data_id;
    c.flag = flag;
    c.bytes.assign(data, data + len);
    return 1;
  }
  int SaveHistory(ZNEVDevice& d, const unsigned char* data, unsigned int len) override {
    Call& c = add("history", d);
    c.bytes.assign(data, data + len);
    return 1;
  }
  int CheckBool(ZNEVDevice& d, int kind, const std::string& signal, const std::string& code,
                const std::string& name, const std::string& display, bool state,
                unsigned short seq) override {
    Call& c = add("bool", d);
    c.kind = kind;
    c.signal = signal;
    c.code = code;
    c.name = name;
    c.display = display;
    c.flag = state;
    c.seq = seq;
    return 1;
  }
  bool CheckAOReport(ZNEVDevice& d, const std::string& signal, float value) override {
    Call& c = add("ao_report", d);
    c.signal = signal;
    c.value = value;
    auto it = ao_report_results.find(signal);
    return it != ao_report_results.end() && it->second;
  }
  int CheckThreshold(ZNEVDevice& d, const std::string& signal, const std::string& unit,
                     const float& value, int kind) override {
    Call& c = add("threshold", d);
    c.signal = signal;
    c.unit = unit;
    c.value = value;
    c.value_at = &value;
    c.kind = kind;
    auto write = threshold_writes.find(signal);
    if (write != threshold_writes.end()) {
      // The framework declares the reference const; what it refers to, a device's ao_values_
      // entry, is not, so the host may write through it.
      const_cast<float&>(value) = write->second;
    }
    return 1;
  }
  bool BatchCheck(ZNEVDevice& d, const std::vector<rule_value>& values) override {
    Call& c = add("batch", d);
    c.rule_count = values.size();
    return batch_result;
  }
  int InitSetting(ZNEVDevice& d, const Json::Value&) override {
    add("init_setting", d);
    if (on_init_setting)
      on_init_setting(d);
    return init_setting_result;
  }

 private:
  Call& add(const char* op, ZNEVDevice& d) {
    Call c;
    c.op = op;
    if (auto* sp = dynamic_cast<ZNESPDevice*>(&d))
      c.recv_len = sp->recv_len_;
    calls.push_back(std::move(c));
    if (on_call)
      on_call(op, d);
    return calls.back();
  }
};

}  // namespace testing_support
