// A device that keeps one fixed-size record and publishes it under one data id.
//
// UniDataDevice<Data, Base, Id> sits between a framework device class and a driver: the driver
// fills data_ and calls RoundDone(); this class stamps, publishes, checks and stores the record.
// It also restores a cached record and reads the mode and per-signal alarm identities from the
// device's settings.
#pragma once

#include <climits>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <type_traits>

#include <json/value.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "zne_device.h"

namespace uni_data {

// The integer at the start of `text`, read as atoi() reads it: leading white space skipped, an
// optional sign, decimal digits up to the first other character, 0 when there are none. Unlike
// atoi() a number outside the range of int is defined: it is clamped to INT_MIN or INT_MAX.
inline int parse_int_prefix(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // The C locale's white space, which is what atoi() skips.
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
    ++i;
  }
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude, stopping once it is past anything an int can hold.
  const long long limit = static_cast<long long>(INT_MAX) + 1;
  long long magnitude = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (magnitude <= limit) {
      magnitude = magnitude * 10 + (text[i] - '0');
    }
  }
  if (negative) {
    return magnitude >= limit ? INT_MIN : static_cast<int>(-magnitude);
  }
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

// A settings key counts as present when it holds anything but null. Its text is what the JSON
// library's asString() gives. Arrays and objects have no text form (asString() would throw), so
// they are treated as absent: no settings document may make InitSetting throw into the host.
inline bool text_of(const Json::Value& value, std::string& text) {
  if (value.isNull() || value.isArray() || value.isObject()) {
    return false;
  }
  text = value.asString();
  return true;
}

// `object`[key] when `object` is a JSON object, otherwise null. The JSON library's const lookup
// throws on arrays, strings and numbers; a document of the wrong shape simply has no such key.
inline const Json::Value& member(const Json::Value& object, const char* key) {
  if (!object.isObject()) {
    return Json::Value::nullSingleton();
  }
  return object[key];
}

}  // namespace uni_data

template <typename Data, typename Base, int Id>
class UniDataDevice : public Base {
  static_assert(std::is_base_of<ZNEVDevice, Base>::value, "Base must be a framework device");
  static_assert(std::is_trivially_copyable<Data>::value && alignof(Data) == 1,
                "the record is a byte image: trivially copyable and packed");

 public:
  static constexpr int kDataId = Id;
  static constexpr unsigned int kRecordSize = sizeof(Data);

  UniDataDevice() {
    std::memset(&data_, 0, sizeof data_);
    b_mode_ = 1;
  }
  ~UniDataDevice() override {}

  // The string form of LoadFromCache stays visible beside the byte form overridden here.
  using VDeviceInterface::LoadFromCache;

  // Takes a cached record of exactly kRecordSize bytes and runs a round on it. Anything else,
  // a null pointer included, is refused with 0 and changes nothing.
  int LoadFromCache(const unsigned char* data, int len) override {
    if (data == nullptr || len != static_cast<int>(kRecordSize)) {
      return 0;
    }
    std::memcpy(&data_, data, kRecordSize);
    this->data_ready_ = true;
    RoundDone();
    return 1;
  }

  // Closes a round: stamps the record, publishes it, ends the port exchange, runs the alarm and
  // analogue checks, then stores the record as history.
  void RoundDone() override {
    this->data_ready_ = true;
    this->last_round_time_ = boost::posix_time::second_clock::local_time();
    stamp(this->last_round_time_);

    const unsigned char* record = bytes();
    this->SendSP(Id, record, kRecordSize, false);
    this->Reset();

    this->check_seq_ = 1;
    this->alarm_changed_ = false;
    RunCheckThreshold();

    for (std::size_t i = 0; i < this->ao_signals_.size(); ++i) {
      const std::string& name = this->ao_signals_[i];
      auto found = this->ao_values_.find(name);
      if (found == this->ao_values_.end()) {
        continue;
      }
      if (this->CheckAOReport(name, found->second)) {
        this->alarm_changed_ = true;
      }
      this->CheckThreshold(name, std::string(), found->second, 1);
    }

    std::cout << "rvSize is " << this->rule_values_.size() << std::endl;
    if (this->DoBatchCheckThreshold(this->rule_values_)) {
      this->alarm_changed_ = true;
    }
    this->SaveDeviceHistory(record, kRecordSize);
    this->rule_values_.clear();
  }

  // Writes the device id into the record, reads the mode and, in mode 3, the display name and
  // alarm identity of every signal under "thresholdSetting"; then hands the whole document to the
  // framework and returns its result.
  int InitSetting(const Json::Value& settings) override {
    using uni_data::member;
    using uni_data::text_of;

    data_.dev_id = this->data_id_;

    const Json::Value& app = member(settings, "appSetting");
    std::string text;
    if (app.isObject() && text_of(app["b_mode"], text)) {
      b_mode_ = uni_data::parse_int_prefix(text);
      std::cout << "InitSetting " << this->data_id_ << " b_mode_:" << b_mode_ << std::endl;
    }

    if (b_mode_ == 3) {
      std::cout << "here 1" << std::endl;
      const Json::Value& signals = member(settings, "thresholdSetting");
      if (!signals.isNull()) {
        std::cout << "here 2" << std::endl;
        // Only an object has named members. Any other type (an array included, whose elements
        // have no names to key the maps by) has none to visit.
        if (signals.isObject()) {
          for (auto it = signals.begin(); it != signals.end(); ++it) {
            read_signal(it.name(), *it);
          }
        }
      }
    }

    return Base::InitSetting(settings);
  }

  // The device's own alarm checks, run by every round. A device type with checks replaces it.
  virtual void RunCheckThreshold() {}

  Data data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;

 protected:
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(&data_); }

  // Writes the packed local time `when` into the record's update_time.
  void stamp(const boost::posix_time::ptime& when) {
    const ttime packed = get_ttime(when);
    static_assert(sizeof data_.update_time == ttime::kPackedSize, "update_time holds a ttime");
    std::memcpy(data_.update_time, packed.packed, ttime::kPackedSize);
  }

 private:
  void read_signal(const std::string& key, const Json::Value& signal) {
    using uni_data::text_of;
    std::cout << "here " << key << std::endl;
    if (!signal.isObject()) {
      return;
    }
    std::string text;
    if (text_of(signal["SignalName"], text)) {
      signal_names_[key] = text;
    }

    constexpr const char* kIdentityParts[] = {"NMAlarmID", "ID", "SignalNumber"};
    std::string identity;
    for (const char* part : kIdentityParts) {
      if (text_of(signal[part], text)) {
        identity += text;
      } else {
        std::cout << this->data_id_ << " " << part << " is missing" << std::endl;
      }
      identity += ';';
    }

    std::cout << "mobile:" << key << ":" << identity << " level:" << this->alarm_levels_[key]
              << " value:" << this->threshold_values_[key] << std::endl;
    alarm_ids_[key] = identity;
  }
};
