// The man pages (docs/man/, roff written by hand) name everything their programs take: every
// option of every command as the command line's table has it, every key of the config file at
// its level, every key and type of a field map entry, every option of the simulator as its
// --help lists it. A new option or key without a word in its page fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/options.h"
#include "fields/field_map.h"
#include "support/child_process.h"

namespace {

// The page's text with roff's font changes and escapes taken out: "\fB\-\-db\fP" reads
// "--db", "\(dq" reads '"'.
std::string page(const std::string& name) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/docs/man/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex(R"(\\\(dq)"), "\"");
  return text;
}

// Whether `word` is in `text` on its own: not the start or end of a longer option or key.
bool names(const std::string& text, const std::string& word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const auto part = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    };
    const bool before = at > 0 && part(text[at - 1]) && text[at - 1] != '-';
    const bool after = at + word.size() < text.size() && part(text[at + word.size()]);
    if (!before && !after) {
      return true;
    }
  }
  return false;
}

// The part of `text` from the section heading `.SH "TITLE"` (or `.SH TITLE`) to the next.
std::string section(const std::string& text, const std::string& title) {
  std::size_t at = text.find(".SH \"" + title + "\"\n");
  if (at == std::string::npos) {
    at = text.find(".SH " + title + "\n");
  }
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t end = text.find("\n.SH ", at + 1);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Whether `text` has an entry for `key`: a ".TP" line followed by ".B key".
bool has_entry(const std::string& text, const std::string& key) {
  return text.find(".TP\n.B " + key + "\n") != std::string::npos;
}

TEST(ManPages, ZneHostNamesEveryCommandAndOption) {
  const std::string text = page("zne-host.1");
  ASSERT_FALSE(text.empty());
  const std::string commands = section(text, "COMMANDS");
  const std::string options = section(text, "OPTIONS");
  for (const auto& [command, known] : znehost::cli::command_options()) {
    EXPECT_TRUE(names(commands, command)) << command;
    for (const std::set<std::string>* list : {&known.with_value, &known.flags}) {
      for (const std::string& option : *list) {
        EXPECT_TRUE(names(options, option)) << command << " " << option;
      }
    }
  }
  // The serial line's options, each with its values.
  for (const char* option : {"baud=", "parity=none", "stop=1", "data=7"}) {
    EXPECT_NE(options.find(option), std::string::npos) << option;
  }
  for (const char* part : {"EXIT STATUS", "SIGNALS", "FILES", "EXAMPLES", "ENVIRONMENT"}) {
    EXPECT_FALSE(section(text, part).empty()) << part;
  }
}

TEST(ManPages, TheConfigPageHasAnEntryForEveryKeyAtItsLevel) {
  const std::string text = page("zne-host.conf.5");
  const std::string top = section(text, "KEYS OF THE RUN");
  const std::string device = section(text, "KEYS OF A DEVICE");
  ASSERT_FALSE(top.empty());
  ASSERT_FALSE(device.empty());
  for (const std::string& key : znehost::config_top_keys()) {
    EXPECT_TRUE(has_entry(top, key)) << key;
  }
  for (const std::string& key : znehost::config_device_keys()) {
    EXPECT_TRUE(has_entry(device, key)) << key;
  }
  const std::string ports = section(text, "KEYS OF A PORT");
  for (const std::string& key : znehost::config_port_keys()) {
    EXPECT_TRUE(has_entry(ports, key)) << "ports." << key;
  }
  const std::string mqtt = section(text, "KEYS OF MQTT");
  for (const std::string& key : znehost::config_mqtt_keys()) {
    EXPECT_TRUE(has_entry(mqtt, key)) << "mqtt." << key;
  }
}

TEST(ManPages, TheFieldMapPageHasEveryKeyTypeAndUnit) {
  const std::string text = page("zne-host-fields.5");
  const std::string keys = section(text, "KEYS OF AN ENTRY");
  ASSERT_FALSE(keys.empty());
  for (const std::string& key : znehost::field_map_keys()) {
    EXPECT_TRUE(has_entry(keys, key)) << key;
  }
  for (const std::string& type : znehost::field_map_types()) {
    EXPECT_TRUE(names(keys, type)) << type;
  }
  for (const znehost::Unit& unit : znehost::known_units()) {
    EXPECT_TRUE(names(keys, std::string(unit.name))) << unit.name;
  }
}

TEST(ManPages, TheSimulatorPageNamesEveryOptionOfItsHelp) {
  testing_support::ChildProcess sim({TQ_SIM_BINARY, "--help"});
  ASSERT_EQ(sim.finish(std::chrono::seconds(10)), 0) << sim.err();
  const std::string help = sim.out();
  const std::string text = section(page("tq8240r-sim.1"), "OPTIONS");
  ASSERT_FALSE(text.empty());
  std::set<std::string> options;
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it) {
    options.insert(it->str());
  }
  EXPECT_GT(options.size(), 10u) << help;
  for (const std::string& o : options) {
    EXPECT_TRUE(names(text, o)) << o;
  }
}

}  // namespace
