#include "base/json_util.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

namespace znehost {

namespace {

// jsoncpp reports each error as "* Line N, Column M" on one line and the message on the next,
// possibly several errors. The first one, joined into one line, is what the user needs.
std::string one_line(const std::string& errors) {
  std::istringstream in(errors);
  std::string where;
  std::string what;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t*");
    if (first == std::string::npos) {
      continue;
    }
    line = line.substr(first);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
      line.pop_back();
    }
    if (where.empty()) {
      where = line;
    } else {
      what = line;
      break;
    }
  }
  if (where.empty()) {
    return "not a JSON document";
  }
  return what.empty() ? where : where + ": " + what;
}

}  // namespace

bool parse_json_text(const std::string& text, const std::string& what, Json::Value& out,
                     std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    error = what + ": invalid JSON: " + one_line(errors);
    return false;
  }
  out = std::move(value);
  return true;
}

bool read_json_file(const std::string& path, Json::Value& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return parse_json_text(text.str(), path, out, error);
}

std::string json_line(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    b["precision"] = 3;
    b["precisionType"] = "decimal";
    return b;
  }();
  return Json::writeString(builder, value);
}

}  // namespace znehost
