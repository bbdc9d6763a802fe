// Register images from JSON files.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <json/json.h>

#include "parse_number.h"
#include "tqsim/simulator.h"

namespace tqsim {

namespace {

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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    error = one_line_parse_error(path, errors);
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
