// Fuzz target: the device's reading of its settings document, which comes from the host's
// configuration and may have any shape. Whatever the document, InitSetting() does not throw, it
// writes the device id into the record, it hands the document to the framework exactly once and
// as its last act, returning the framework's result; a document without a mode leaves the mode
// as it was; the per-signal maps gain entries only in mode 3, only for signals given as objects
// under "thresholdSetting", and never lose one when the same device reads a second document.
//
// Input: JSON text. A NUL byte, when present, ends the first document and starts a second one.
// The device reads the first, then the second (the first again when there is no second, or it
// does not parse). Input whose first document does not parse is skipped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "fuzz_support.h"
#include "support/recording_controller.h"
#include "tq8240r.h"

namespace {

constexpr const char* kTarget = "fuzz_settings";
constexpr uint32_t kDeviceId = 0x01020304;

using testing_support::RecordingController;

bool parse(const char* begin, const char* end, Json::Value& value) {
  // One reader for the whole run: it keeps no state from one document to the next.
  static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  std::string errors;
  try {
    return reader->parse(begin, end, &value, &errors);
  } catch (const std::exception&) {
    return false;  // nested deeper than the reader allows
  }
}

// What InitSetting() may change on the device.
struct State {
  uint32_t dev_id = 0;
  int b_mode = 0;
  std::map<std::string, std::string> alarm_ids, signal_names;
  std::map<std::string, int> alarm_levels;
  std::map<std::string, float> threshold_values;

  explicit State(const TQ8240R& d)
      : dev_id(d.data_.dev_id),
        b_mode(d.b_mode_),
        alarm_ids(d.alarm_ids_),
        signal_names(d.signal_names_),
        alarm_levels(d.alarm_levels_),
        threshold_values(d.threshold_values_) {}

  // The device holds exactly this state.
  bool is_of(const TQ8240R& d) const {
    return dev_id == d.data_.dev_id && b_mode == d.b_mode_ && same_maps(d);
  }
  // The device's per-signal maps are exactly these.
  bool same_maps(const TQ8240R& d) const {
    return alarm_ids == d.alarm_ids_ && signal_names == d.signal_names_ &&
           alarm_levels == d.alarm_levels_ && threshold_values == d.threshold_values_;
  }
};

// The keys of `after` that `before` lacks. Sets `lost` when `before` has a key `after` lacks.
template <typename Map>
std::set<std::string> added_keys(const Map& before, const Map& after, bool& lost) {
  std::set<std::string> added;
  for (const auto& entry : before) {
    if (after.count(entry.first) == 0) {
      lost = true;
    }
  }
  for (const auto& entry : after) {
    if (before.count(entry.first) == 0) {
      added.insert(entry.first);
    }
  }
  return added;
}

// The document sets a mode: appSetting is an object whose b_mode holds a value with a text form.
bool sets_mode(const Json::Value& doc) {
  if (!doc.isObject() || !doc["appSetting"].isObject()) {
    return false;
  }
  const Json::Value& mode = doc["appSetting"]["b_mode"];
  return !mode.isNull() && !mode.isArray() && !mode.isObject();
}

// Names of the signals the document describes as objects under "thresholdSetting".
std::set<std::string> object_signals(const Json::Value& doc) {
  std::set<std::string> names;
  if (!doc.isObject() || !doc["thresholdSetting"].isObject()) {
    return names;
  }
  const Json::Value& signals = doc["thresholdSetting"];
  for (auto it = signals.begin(); it != signals.end(); ++it) {
    if (it->isObject()) {
      names.insert(it.name());
    }
  }
  return names;
}

// One read of `doc` by `dev`, whose state before it is `before`. Returns the state the framework
// saw, which is the device's state after the read.
State check_read(TQ8240R& dev, RecordingController& controller, const State& before,
                 const Json::Value& doc, int framework_result) {
  controller.clear();
  controller.init_setting_result = framework_result;
  std::vector<State> at_framework;
  controller.on_init_setting = [&](ZNEVDevice&) { at_framework.emplace_back(dev); };

  int result = 0;
  try {
    result = dev.InitSetting(doc);
  } catch (...) {
    fuzz_support::fail(kTarget, "InitSetting threw into the host", __FILE__, __LINE__);
  }

  FUZZ_CHECK(result == framework_result);
  FUZZ_CHECK(fuzz_support::only_call(controller, "init_setting"));
  // Reached once and last: nothing changed after the framework saw the device.
  FUZZ_CHECK(at_framework.size() == 1 && at_framework[0].is_of(dev));
  const State& after = at_framework[0];
  FUZZ_CHECK(after.dev_id == dev.data_id_);
  if (!sets_mode(doc)) {
    FUZZ_CHECK(after.b_mode == before.b_mode);
  }
  if (after.b_mode != 3) {
    FUZZ_CHECK(before.same_maps(dev));
    return std::move(at_framework[0]);
  }

  bool lost = false;
  const std::set<std::string> ids = added_keys(before.alarm_ids, after.alarm_ids, lost);
  const std::set<std::string> names = added_keys(before.signal_names, after.signal_names, lost);
  const std::set<std::string> levels = added_keys(before.alarm_levels, after.alarm_levels, lost);
  const std::set<std::string> values =
      added_keys(before.threshold_values, after.threshold_values, lost);
  FUZZ_CHECK(!lost);

  const std::set<std::string> described = object_signals(doc);
  for (const std::set<std::string>* added : {&ids, &names, &levels, &values}) {
    for (const std::string& key : *added) {
      FUZZ_CHECK(described.count(key) == 1);
    }
  }
  for (const std::string& key : described) {
    FUZZ_CHECK(after.alarm_ids.count(key) == 1);
  }
  return std::move(at_framework[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;
  const auto* split = size == 0 ? nullptr : static_cast<const char*>(std::memchr(text, '\0', size));

  Json::Value first;
  if (!parse(text, split != nullptr ? split : end, first)) {
    return 0;
  }
  Json::Value second;
  if (split == nullptr || !parse(split + 1, end, second)) {
    second = first;
  }

  fuzz_support::quiet_stdout();
  auto controller = std::make_shared<RecordingController>();
  auto dev = std::make_shared<TQ8240R>();
  dev->Init(controller, kDeviceId, first);
  FUZZ_CHECK(dev->data_id_ == kDeviceId);
  const State after_first = check_read(*dev, *controller, State(*dev), first, 1);
  check_read(*dev, *controller, after_first, second, -7);
  return 0;
}
