#include "base/json_util.h"

#include "json_file.h"

namespace znehost {

namespace {

// Config and settings documents are a few kilobytes, a site's config with a thousand units a few
// hundred: these limits are far above any real one.
constexpr jsonfile::Limits kLimits{16 * 1024 * 1024, 64};

}  // namespace

bool read_json_file(const std::string& path, Json::Value& out, std::string& error) {
  jsonfile::Document doc;
  if (!jsonfile::read(path, kLimits, doc, error)) {
    return false;
  }
  out = std::move(doc.root);
  return true;
}

bool parse_json_text(const std::string& text, const std::string& name, Json::Value& out,
                     std::string& error) {
  // As a file of that size would be refused before it is read.
  if (text.size() > kLimits.max_bytes) {
    error = name + ": larger than " + std::to_string(kLimits.max_bytes) + " bytes";
    return false;
  }
  jsonfile::Document doc;
  if (!jsonfile::parse(name, text, kLimits, doc, error)) {
    return false;
  }
  out = std::move(doc.root);
  return true;
}

std::string quoted(std::string_view text, std::size_t max_shown) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < max_shown; ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out += kDigits[u >> 4];
      out += kDigits[u & 0x0F];
    } else {
      out += c;
    }
  }
  return out + (text.size() > max_shown ? "...\"" : "\"");
}

}  // namespace znehost
