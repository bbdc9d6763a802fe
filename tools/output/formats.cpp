#include "output/formats.h"

#include <array>

namespace znehost {

namespace {

// A new format is a sink of its own file and a line here.
constexpr std::array<FormatEntry, 3> kFormats = {{
    {"text", make_text_sink},
    {"jsonl", make_jsonl_sink},
    {"influx", make_influx_sink},
}};

}  // namespace

// Indexes into kFormats, constant-initialised: usable from other files' static initialisers.
const Format Format::text{0};
const Format Format::jsonl{1};
const Format Format::influx{2};

const FormatEntry& Format::entry() const {
  return kFormats[index_];
}

bool parse_format(const std::string& name, Format& out) {
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (name == kFormats[i].name) {
      out = Format(i);
      return true;
    }
  }
  return false;
}

std::string format_names() {
  std::string names;
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (i > 0) {
      names += i + 1 == kFormats.size() ? " or " : ", ";
    }
    names += kFormats[i].name;
  }
  return names;
}

}  // namespace znehost
