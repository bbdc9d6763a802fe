// Reading JSON documents with one-line errors, and writing compact UTF-8 JSON lines.
#pragma once

#include <string>

#include <json/value.h>

namespace znehost {

// Parses the JSON file `path` into `out`. On failure false, and `error` is one line naming the
// file and, for bad JSON, the line and column at fault.
bool read_json_file(const std::string& path, Json::Value& out, std::string& error);

// Parses `text` (named `what` in the error) into `out`, with the same kind of error.
bool parse_json_text(const std::string& text, const std::string& what, Json::Value& out,
                     std::string& error);

// `value` as one line of JSON, no trailing newline: no indentation, non-ASCII text as UTF-8,
// doubles with at most three decimals.
std::string json_line(const Json::Value& value);

}  // namespace znehost
