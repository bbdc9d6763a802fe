// `zne-host history --step 5m|1h` and `history --alarms`: the summaries and the alarm changes as
// text, jsonl or CSV. A step's values are its minimum, mean, maximum and last of each numeric
// field: with a field map, a mapped field under its name, typed, scaled and offset as a run shows
// it; the others as the record holds them. A value that cannot be told from the step's raw
// numbers is left out (text "-", jsonl null, CSV empty): the mean, minimum and maximum of a
// float32 field, and of a type narrower than its field when the step's raw values fall on both
// sides of its sign (or past its width).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "output/formats.h"
#include "storage/history.h"

namespace znehost {

class FieldMap;

class StepListing {
 public:
  // `columns` (CSV only): comma-separated names of the header's columns, empty for every one.
  // Throws HostError (usage) for a name that is no column, or one given twice.
  StepListing(std::ostream& out, Format format, bool csv, const FieldMap* fields, int64_t step_s,
              std::string_view columns);
  void header();
  void step(const StepRow& row);

 private:
  struct Series {
    std::string name;
    std::size_t numeric;  // index into rollups::numeric_fields()
    int entry;            // index into the map's entries, or -1
  };
  struct Values {
    std::optional<double> min, mean, max, last;
  };
  // The mapped fields' values of a step's raw numbers, by the map's entries.
  struct Typed {
    std::vector<double> min, max, last, high_min, low_max;
  };
  Values values_of(const Series& s, const StepRow& row, const Typed& typed) const;
  std::string number(const Series& s, std::optional<double> v, int extra_decimals) const;

  std::ostream& out_;
  Format format_;
  bool csv_;
  const FieldMap* fields_;
  int64_t step_s_;
  std::vector<Series> series_;
  // CSV: the chosen columns as (series index or -1 for time, -2 device, -3 count; which value).
  std::vector<std::pair<int, int>> columns_;
};

// The alarm changes, one a line.
void list_alarm_change(std::ostream& out, Format format, bool csv, const AlarmChangeRow& row);
void alarm_change_header(std::ostream& out, bool csv);

}  // namespace znehost
