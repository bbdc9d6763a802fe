// Reading the JSON documents zne-host takes from users (config and settings files): strictly,
// within size and nesting limits, with one-line errors that name the file and the line and
// column at fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <json/value.h>

namespace znehost {

// Parses the JSON file `path` into `out`. On failure false, and `error` is one line naming the
// file and, for bad JSON, the line and column at fault ("PATH:LINE:COLUMN: message").
bool read_json_file(const std::string& path, Json::Value& out, std::string& error);

// The same for the document `text` in memory, named `name` in errors as a file would be.
bool parse_json_text(const std::string& text, const std::string& name, Json::Value& out,
                     std::string& error);

// `text` in double quotes for a one-line message: quotes and backslashes escaped, and control
// characters (a key or value may hold any) as \u00XX, as JSON writes them. A text longer than
// `max_shown` bytes is cut there and ends in "...".
std::string quoted(std::string_view text, std::size_t max_shown = std::string_view::npos);

}  // namespace znehost
