// Reading a JSON file a user hands a tool: strictly, within limits, and with errors a person can
// act on.
//
// A document is refused when it is larger than its limit (checked before it is read whole),
// nested deeper than its limit (checked before the parser, which recurses once per level, sees
// it), or not strict JSON: anything after the document, a key given twice, a comment. Every error
// is one line naming the file and, where the text is at fault, its line and column, as
// "PATH:LINE:COLUMN: message". Nothing here throws.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

namespace jsonfile {

struct Limits {
  std::size_t max_bytes;
  int max_depth;  // levels of arrays and objects
};

// A document read, with its text kept so that later errors can say where a value is.
struct Document {
  std::string path;
  std::string text;
  Json::Value root;

  // "PATH:LINE:COLUMN: " for a byte offset into the text (a value's getOffsetStart()).
  std::string where(std::ptrdiff_t offset) const;
};

// Reads the file at `path` into `out`. False with `error` set on any failure: the file cannot be
// opened, or is not a regular file (a FIFO, a device, a directory: refused before any read), or
// it breaks a limit, or it is not strict JSON.
bool read(const std::string& path, const Limits& limits, Document& out, std::string& error);

// The same for `text` in memory, named `name` in errors.
bool parse(const std::string& name, std::string text, const Limits& limits, Document& out,
           std::string& error);

}  // namespace jsonfile
