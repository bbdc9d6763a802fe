// Register images from JSON files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <json/json.h>

#include "parse_number.h"
#include "tqsim/simulator.h"

namespace tqsim {

namespace {

// A register file is a few kilobytes at most; anything near this is not one, and is refused
// before it is read whole.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// The file is two levels deep: the root object and "registers". Deeper nesting than this is
// refused with its place before the parser, which recurses once per level, sees it.
constexpr int kMaxDepth = 32;

// Reads the whole file into `text`, refusing a directory and anything over kMaxFileBytes.
bool read_file(const std::string& path, std::string& text, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } const closer{fd};
  const std::string too_large =
      path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes, not a register file";
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": cannot read: " + std::strerror(EISDIR);
    return false;
  }
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
    error = too_large;
    return false;
  }
  // Not a regular file (a pipe, say): read up to one byte past the limit to tell.
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = path + ": cannot read: " + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      return true;
    }
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {
      error = too_large;
      return false;
    }
  }
}

// The offset of the first '[' or '{' that opens a level deeper than kMaxDepth, outside strings;
// -1 when there is none.
std::ptrdiff_t too_deep(const std::string& text) {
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
      if (++depth > kMaxDepth) {
        return static_cast<std::ptrdiff_t>(i);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return -1;
}

// "file:line:column: " for a byte offset into the text, line and column counted from 1.
std::string where(const std::string& path, const std::string& text, std::ptrdiff_t offset) {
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
    return path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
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
  return path + ": invalid JSON: " + flat;
}

// A register value: a JSON integer 0..65535.
bool register_value(const Json::Value& v, uint16_t& out) {
  if (v.type() == Json::intValue) {
    const Json::LargestInt i = v.asLargestInt();
    if (i < 0 || i > 0xFFFF) {
      return false;
    }
    out = static_cast<uint16_t>(i);
    return true;
  }
  if (v.type() == Json::uintValue) {
    const Json::LargestUInt u = v.asLargestUInt();
    if (u > 0xFFFF) {
      return false;
    }
    out = static_cast<uint16_t>(u);
    return true;
  }
  return false;
}

std::string describe(const Json::Value& v) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, v);
  constexpr std::size_t kMaxShown = 40;
  if (text.size() > kMaxShown) {
    text = text.substr(0, kMaxShown) + "...";
  }
  return text;
}

}  // namespace

bool load_registers(const std::string& path, Options& opts, std::string& error) {
  std::string text;
  if (!read_file(path, text, error)) {
    return false;
  }
  const std::ptrdiff_t deep = too_deep(text);
  if (deep >= 0) {
    error = where(path, text, deep) + "nested deeper than " + std::to_string(kMaxDepth) +
            " levels, not a register file";
    return false;
  }

  // Strict: one document and nothing after it, no duplicate keys, no comments.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = kMaxDepth + 1;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      error = one_line_parse_error(path, errors);
      return false;
    }
  } catch (const Json::Exception& e) {
    // The nesting was checked above; this is the parser's own limit, should it ever differ.
    error = path + ": invalid JSON: " + e.what();
    return false;
  }
  if (!root.isObject()) {
    error = where(path, text, root.getOffsetStart()) + "expected an object with \"registers\"";
    return false;
  }
  for (const std::string& name : root.getMemberNames()) {
    if (name != "registers") {
      error = where(path, text, root[name].getOffsetStart()) + "unknown member \"" + name +
              "\" (only \"registers\" is read)";
      return false;
    }
  }
  if (!root.isMember("registers")) {
    error = where(path, text, root.getOffsetStart()) + "no \"registers\" member";
    return false;
  }

  Registers image = opts.registers;
  const Json::Value& regs = root["registers"];
  const std::string range = "0.." + std::to_string(kRegisterCount - 1);
  if (regs.isArray()) {
    if (regs.size() > static_cast<Json::ArrayIndex>(kRegisterCount)) {
      error = where(path, text, regs.getOffsetStart()) + "\"registers\" has " +
              std::to_string(regs.size()) + " values, the unit has " +
              std::to_string(kRegisterCount);
      return false;
    }
    for (Json::ArrayIndex i = 0; i < regs.size(); ++i) {
      if (!register_value(regs[i], image[i])) {
        error = where(path, text, regs[i].getOffsetStart()) + "register " + std::to_string(i) +
                ": value " + describe(regs[i]) + " is not an integer 0..65535";
        return false;
      }
    }
  } else if (regs.isObject()) {
    for (auto it = regs.begin(); it != regs.end(); ++it) {
      const std::string key = it.name();
      const std::ptrdiff_t at = it->getOffsetStart();
      unsigned long reg = 0;
      // Register numbers are written in decimal, as JSON keys are strings.
      if (!detail::parse_number(key, reg, false) ||
          reg >= static_cast<unsigned long>(kRegisterCount)) {
        error = where(path, text, at) + "register \"" + key + "\" is not a number " + range;
        return false;
      }
      if (!register_value(*it, image[reg])) {
        error = where(path, text, at) + "register " + key + ": value " + describe(*it) +
                " is not an integer 0..65535";
        return false;
      }
    }
  } else {
    error = where(path, text, regs.getOffsetStart()) +
            "\"registers\" must be an object of register to value or an array of values";
    return false;
  }
  opts.registers = image;
  return true;
}

}  // namespace tqsim
