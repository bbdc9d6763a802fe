// The output formats by name: each one a sink factory in the table of formats.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "output/sink.h"

namespace znehost {

struct FormatEntry {
  const char* name;
  std::unique_ptr<Sink> (*make)(OutputBuffer& buffer, EventClock& clock, const SinkStyle& style);
};

// A format of the table. The built-in ones are named for the code that picks one itself.
class Format {
 public:
  static const Format text;
  static const Format jsonl;
  static const Format influx;

  constexpr explicit Format(std::size_t index) : index_(index) {}
  const FormatEntry& entry() const;
  const char* name() const { return entry().name; }
  bool operator==(const Format& other) const { return index_ == other.index_; }
  bool operator!=(const Format& other) const { return index_ != other.index_; }

 private:
  std::size_t index_;
};

// The format named `name`; false for a name not in the table.
bool parse_format(const std::string& name, Format& out);
// The names of the formats, for a message: "text or jsonl".
std::string format_names();

// Each format's factory, in its own file.
std::unique_ptr<Sink> make_text_sink(OutputBuffer& buffer, EventClock& clock,
                                     const SinkStyle& style);
std::unique_ptr<Sink> make_jsonl_sink(OutputBuffer& buffer, EventClock& clock,
                                      const SinkStyle& style);
// InfluxDB line protocol: records only (influx_sink.cpp).
std::unique_ptr<Sink> make_influx_sink(OutputBuffer& buffer, EventClock& clock,
                                       const SinkStyle& style);

// The quiet run's filter in front of a format's sink (quiet_filter.cpp): what a service's log
// needs, the data going to history and metrics. The plug-in's own lines with `plugin_log` only.
std::unique_ptr<Sink> make_quiet_filter(std::unique_ptr<Sink> inner, OutputBuffer& buffer,
                                        EventClock& clock, bool plugin_log);

}  // namespace znehost
