// The words of a zne-host command line: options with values, flags and positional words, and
// the checks of their values that every command shares.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "output/output.h"

namespace znehost {
namespace cli {

// The command's arguments as option/value pairs and positional words.
class Arguments {
 public:
  // Words before index `first` are skipped. The names in both sets must include their leading
  // dashes, since they are compared with the word as typed.
  Arguments(const std::vector<std::string>& args, std::size_t first,
            const std::set<std::string>& with_value, const std::set<std::string>& flags) {
    // No option, file name or URI holds one, and every message that quotes an argument stays
    // one line.
    for (std::size_t i = first; i < args.size(); ++i) {
      for (const char c : args[i]) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          static constexpr char kDigits[] = "0123456789abcdef";
          throw usage_error("argument " + std::to_string(i) + " holds the control character 0x" +
                            kDigits[u >> 4] + kDigits[u & 0x0F]);
        }
      }
    }
    for (std::size_t i = first; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // A lone "-" or a word such as "-x" counts as positional; a bare "--" is looked up as an
      // option name.
      if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
        positional_.push_back(arg);
        continue;
      }
      std::string name = arg;
      std::optional<std::string> value;
      // Splits at the first equals sign, so "--a=b=c" has the value "b=c". "--a=" has an empty
      // value, which still counts as given and does not take the next word.
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
      }
      if (flags.count(name) != 0) {
        if (value) {
          throw usage_error(name + " takes no value");
        }
        // A repeated flag just sets the same entry again, whereas a repeated option with a value
        // is refused below.
        values_[name] = "";
        continue;
      }
      if (with_value.count(name) == 0) {
        throw usage_error("unknown option " + name + " (see zne-host --help)");
      }
      if (!value) {
        if (i + 1 >= args.size()) {
          throw usage_error(name + " needs a value");
        }
        // Takes the next word whatever it looks like, even one starting with "--", and steps past
        // it so that it is not read again.
        value = args[++i];
      }
      if (values_.count(name) != 0) {
        throw usage_error(name + " given more than once");
      }
      values_[name] = *value;
    }
  }

  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // A flag that was given yields an empty string; nullopt means the name was absent.
  std::optional<std::string> get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// Both bounds are inclusive. Signs and spaces are refused, and so are more than 20 characters, the
// length of the largest uint64_t, even if the extra ones are leading zeros.
inline uint64_t parse_number(const std::string& option, const std::string& text, uint64_t min,
                             uint64_t max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw usage_error(option + ": '" + text + "' is not a number (" + range + ")");
  }
  uint64_t value = 0;
  for (char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap around unnoticed. After
    // 1844674407370955161 a last digit 5 still fits, being the largest uint64_t, but with 6 the
    // limit drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      throw usage_error(option + ": " + text + " is out of range (" + range + ")");
    }
    value = value * 10 + digit;
  }
  if (value < min || value > max) {
    throw usage_error(option + ": " + text + " is out of range (" + range + ")");
  }
  return value;
}

inline Format format_option(const Arguments& args) {
  Format format = Format::text;
  if (auto text = args.get("--format")) {
    if (!parse_format(*text, format)) {
      throw usage_error("--format: unknown format '" + *text + "' (" + format_names() + ")");
    }
  }
  return format;
}

// For commands that take options alone; the error names the first stray word.
inline void no_positional(const Arguments& args, const char* command) {
  if (!args.positional().empty()) {
    throw usage_error(std::string(command) + ": unexpected argument '" + args.positional()[0] +
                      "'");
  }
}

}  // namespace cli
}  // namespace znehost
