// Reading the JSON documents zne-host takes from users (config and settings files): strictly,
// within size and nesting limits, with one-line errors that name the file and the line and
// column at fault.
#pragma once

#include <string>

#include <json/value.h>

namespace znehost {

// Parses the JSON file `path` into `out`. On failure false, and `error` is one line naming the
// file and, for bad JSON, the line and column at fault ("PATH:LINE:COLUMN: message").
bool read_json_file(const std::string& path, Json::Value& out, std::string& error);

// The same for the document `text` in memory, named `name` in errors as a file would be.
bool parse_json_text(const std::string& text, const std::string& name, Json::Value& out,
                     std::string& error);

}  // namespace znehost
