// The device model as the host knows it: what a record of the model is (its size, its data id and
// its fields, from the driver's own field table), the alarm signals it reports with an English
// label for each, and the prefix of its metric names. The host reads a record through this
// description and never assumes one: bytes of another length are not a record of the model.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "tq8240r_fields.h"

namespace znehost {

using tq8240r::Encoding;

// A field of the driver's table under a host type of its own, which host headers can declare
// ahead. kFields is the driver's table itself, entry for entry, made at compile time.
struct Field : tq8240r::Field {};

template <std::size_t... I>
constexpr std::array<Field, sizeof...(I)> host_fields(std::index_sequence<I...>) {
  return {{Field{tq8240r::kFields[I]}...}};
}
inline constexpr std::array<Field, tq8240r::kFields.size()> kFields =
    host_fields(std::make_index_sequence<tq8240r::kFields.size()>());

// One of the model's boolean alarm signals: the plug-in's signal name, an English label for
// people who do not read the plug-in's own names, and the record field that holds its state.
struct AlarmSignal {
  std::string_view signal;
  std::string_view label;
  std::size_t offset;
};

// A read-only run of table entries, for range-for.
template <typename T>
struct TableView {
  const T* first;
  std::size_t count;
  constexpr const T* begin() const { return first; }
  constexpr const T* end() const { return first + count; }
  constexpr std::size_t size() const { return count; }
};

struct DeviceModel {
  std::string_view name;           // "TQ8240R"
  std::string_view metric_prefix;  // the first part of the model's metric names: "tq8240r"
  int data_id;                     // the data id its records are published under
  std::size_t record_size;
  TableView<Field> fields;
  TableView<AlarmSignal> alarms;

  // True when `len` bytes can be a record of the model.
  constexpr bool is_record(std::size_t len) const { return len == record_size; }
  // The field called `name`, or null.
  const Field* find_field(std::string_view field_name) const;
  // The English label of alarm signal `signal`; "" for a signal the model does not have.
  std::string_view alarm_label(std::string_view signal) const;
};

inline constexpr std::array<AlarmSignal, tq8240r::kAlarms.size()> kTQ8240RAlarms = {{
    {"TQ8240R_4", "smoke", tq8240r::kAlarms[0].offset},
    {"TQ8240R_8", "water leak", tq8240r::kAlarms[1].offset},
    {"TQ8240R_9", "temperature too high", tq8240r::kAlarms[2].offset},
    {"TQ8240R_10", "temperature too low", tq8240r::kAlarms[3].offset},
    {"TQ8240R_11", "humidity too high", tq8240r::kAlarms[4].offset},
    {"TQ8240R_26", "smoke detector 2", tq8240r::kAlarms[5].offset},
}};

// True when the labels name the driver's signals, in the driver's order.
constexpr bool alarm_labels_match_driver() {
  for (std::size_t i = 0; i < kTQ8240RAlarms.size(); ++i) {
    if (kTQ8240RAlarms[i].signal != std::string_view(tq8240r::kAlarms[i].signal)) {
      return false;
    }
  }
  return true;
}
static_assert(alarm_labels_match_driver(), "one English label for each of the driver's alarms");

inline constexpr DeviceModel kTQ8240R{
    "TQ8240R",
    "tq8240r",
    tq8240r::kDataId,
    tq8240r::kRecordSize,
    {kFields.data(), kFields.size()},
    {kTQ8240RAlarms.data(), kTQ8240RAlarms.size()},
};

}  // namespace znehost
