#include "json_file.h"

#include "regular_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <json/reader.h>

namespace jsonfile {

namespace {

// Reads the whole file into `text`, refusing what is not a regular file and anything over
// `max_bytes`.
bool read_file(const std::string& path, std::size_t max_bytes, std::string& text,
               std::string& error) {
  const FileRead result = read_regular_file(path, max_bytes, text);
  if (!result.ok()) {
    error = path + ": " + result.reason(max_bytes);
    return false;
  }
  return true;
}

// The offset of the first '[' or '{' that opens a level deeper than `max_depth`, outside
// strings; -1 when there is none.
std::ptrdiff_t too_deep(const std::string& text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return static_cast<std::ptrdiff_t>(i);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return -1;
}

// "file:line:column: " for a byte offset into the text, line and column counted from 1.
std::string position(const std::string& path, const std::string& text, std::ptrdiff_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  const auto end = static_cast<std::size_t>(offset < 0 ? 0 : offset);
  for (std::size_t i = 0; i < end && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

// `text` with its control characters (a tab or an escape sequence in a key that jsoncpp quotes)
// written as \u00XX, so that a message stays one line and prints as it reads.
std::string printable(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out += kDigits[u >> 4];
      out += kDigits[u & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// jsoncpp reports a syntax error as "* Line L, Column C\n  message\n" (and sometimes a further
// "See Line ..." line). This keeps the first error on one line as "file:L:C: message".
std::string one_line_parse_error(const std::string& path, const std::string& errors) {
  int line = 0;
  int column = 0;
  if (std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column) == 2) {
    const std::size_t first_end = errors.find('\n');
    std::string message;
    if (first_end != std::string::npos) {
      const std::size_t start = errors.find_first_not_of(' ', first_end + 1);
      if (start != std::string::npos) {
        message = errors.substr(start, errors.find('\n', start) - start);
      }
    }
    if (message.empty()) {
      message = "invalid JSON";
    }
    return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
           printable(message);
  }
  std::string flat = errors;
  for (char& c : flat) {
    if (c == '\n') {
      c = ' ';
    }
  }
  while (!flat.empty() && flat.back() == ' ') {
    flat.pop_back();
  }
  return path + ": invalid JSON: " + printable(flat);
}

}  // namespace

std::string Document::where(std::ptrdiff_t offset) const {
  return position(path, text, offset);
}

bool parse(const std::string& name, std::string text, const Limits& limits, Document& out,
           std::string& error) {
  const std::ptrdiff_t deep = too_deep(text, limits.max_depth);
  if (deep >= 0) {
    error = position(name, text, deep) + "nested deeper than " + std::to_string(limits.max_depth) +
            " levels";
    return false;
  }
  // Strict: one document and nothing after it, no duplicate keys, no comments.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = limits.max_depth + 1;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      error = one_line_parse_error(name, errors);
      return false;
    }
  } catch (const std::exception& e) {
    // The nesting was checked above; this is the parser's own limit, should it ever differ.
    error = name + ": invalid JSON: " + e.what();
    return false;
  }
  out.path = name;
  out.text = std::move(text);
  out.root = std::move(root);
  return true;
}

bool read(const std::string& path, const Limits& limits, Document& out, std::string& error) {
  std::string text;
  if (!read_file(path, limits.max_bytes, text, error)) {
    return false;
  }
  return parse(path, std::move(text), limits, out, error);
}

}  // namespace jsonfile
