// Register images from JSON files.
#include <cstddef>
#include <string>

#include <json/json.h>

#include "json_file.h"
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
  jsonfile::Document doc;
  if (!jsonfile::read(path, {kMaxFileBytes, kMaxDepth}, doc, error)) {
    return false;
  }
  const Json::Value& root = doc.root;
  if (!root.isObject()) {
    error = doc.where(root.getOffsetStart()) + "expected an object with \"registers\"";
    return false;
  }
  for (const std::string& name : root.getMemberNames()) {
    if (name != "registers") {
      error = doc.where(root[name].getOffsetStart()) + "unknown member \"" + name +
              "\" (only \"registers\" is read)";
      return false;
    }
  }
  if (!root.isMember("registers")) {
    error = doc.where(root.getOffsetStart()) + "no \"registers\" member";
    return false;
  }

  Registers image = opts.registers;
  const Json::Value& regs = root["registers"];
  const std::string range = "0.." + std::to_string(kRegisterCount - 1);
  if (regs.isArray()) {
    if (regs.size() > static_cast<Json::ArrayIndex>(kRegisterCount)) {
      error = doc.where(regs.getOffsetStart()) + "\"registers\" has " +
              std::to_string(regs.size()) + " values, the unit has " +
              std::to_string(kRegisterCount);
      return false;
    }
    for (Json::ArrayIndex i = 0; i < regs.size(); ++i) {
      if (!register_value(regs[i], image[i])) {
        error = doc.where(regs[i].getOffsetStart()) + "register " + std::to_string(i) + ": value " +
                describe(regs[i]) + " is not an integer 0..65535";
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
        error = doc.where(at) + "register \"" + key + "\" is not a number " + range;
        return false;
      }
      if (!register_value(*it, image[reg])) {
        error = doc.where(at) + "register " + key + ": value " + describe(*it) +
                " is not an integer 0..65535";
        return false;
      }
    }
  } else {
    error = doc.where(regs.getOffsetStart()) +
            "\"registers\" must be an object of register to value or an array of values";
    return false;
  }
  opts.registers = image;
  return true;
}

}  // namespace tqsim
