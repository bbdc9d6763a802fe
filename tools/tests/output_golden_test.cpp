// Each output format's whole output for one fixed sequence of events, against a file under
// golden/: every kind of event, a full record and a short one, strings that need escaping, and
// the rows of `history` and `decode`. The times of the clock are masked; the rest must match to
// the byte. ZNE_UPDATE_GOLDEN=1 in the environment writes the files from the output instead.
// The same sequence is fed once without a field map (events.FORMAT) and once with the
// simulator's sample map (events-mapped.FORMAT), whose values join the records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/record.h"
#include "fields/field_map.h"
#include "output/output.h"

namespace {

// A record whose fields take values of every length: byte i is i * 37 + 11.
std::vector<uint8_t> fixture_record() {
  std::vector<uint8_t> r(znehost::kRecordSize);
  for (std::size_t i = 0; i < r.size(); ++i) {
    r[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  // A packed time that is a date: 2026-03-04 05:06:07.
  const uint8_t time[] = {0xEA, 0x07, 3, 4, 5, 6, 7};
  std::copy(std::begin(time), std::end(time), r.begin() + 218);
  return r;
}

// `map` null for a run without one.
void feed(znehost::Output& out, const znehost::FieldMap* map) {
  using znehost::AlarmView;
  const std::vector<uint8_t> record = fixture_record();
  znehost::FieldMap::Values values{};
  znehost::NamedValues named;
  if (map != nullptr) {
    values = map->apply(record.data());
    named = {map, values.data()};
  }
  const std::vector<uint8_t> short_record = {0x01, 0x02, 0xab, 0xff};
  const AlarmView alarms[] = {
      {"smoke", "S1", "smoke alarm", "Smoke", true, 3, true, false},
      {"door", "D\"2", "door\nopen", "", false, 4, false, true},
      {"water", "W3", "water", "Water leak", true, 5, false, true},
  };
  out.publish(7, 5101, record.data(), record.size(), true, named);
  for (const AlarmView& a : alarms) {
    out.alarm(7, a);
  }
  out.record_checked(
      {7, 5101, record.data(), record.size(), true, alarms, std::size(alarms), named});
  out.publish(4294967295u, -3, short_record.data(), short_record.size(), false);
  out.record_checked(
      {4294967295u, -3, short_record.data(), short_record.size(), false, nullptr, 0, {}});
  out.history(7, record.size(), 12);
  out.lost(7, "history queue full");
  out.no_reply(7, 17, 2.25, 2000);
  out.no_reply(8, 0, std::nullopt, 150);
  out.dropped(7, 123456789012ull);
  out.bad_reply(7, "unit_id", "unit id 9, asked 7", "");
  out.bad_reply(7, "illegal_data_value", "exception 3", "ask for fewer \"registers\"");
  static const char kOddLine[] = "tab\there, quote \" backslash \\ bad \xff end\x01";
  out.log(7, std::string_view(kOddLine, sizeof kOddLine - 1));
  out.error(7, "cannot open /dev/ttyUSB9: No such file or directory");
  out.stored_record(12, 7, 5101, "2026-03-04T05:06:07", record, map);
  out.stored_record(13, 8, 5102, "2026-03-04T05:06:08", short_record, map);
  out.decoded_record(record, map);
  ASSERT_TRUE(out.flush());
}

// Local times as text lines show them and ISO 8601 with the offset as jsonl carries them.
std::string mask_times(const std::string& s) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d)?)");
  return std::regex_replace(s, time, "TIME");
}

struct GoldenCase {
  const char* format;
  bool mapped;
};

class OutputGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(OutputGolden, WholeOutputMatchesTheFile) {
  znehost::Format format = znehost::Format::text;
  ASSERT_TRUE(znehost::parse_format(GetParam().format, format));
  std::ostringstream stream;
  {
    znehost::Output out(stream, format);
    if (GetParam().mapped) {
      const znehost::FieldMap map =
          znehost::read_field_map(std::string(TQ_SOURCE_DIR) + "/deploy/fields/tq8240r-sim.json");
      feed(out, &map);
    } else {
      feed(out, nullptr);
    }
  }
  const std::string got = mask_times(stream.str());
  const std::string path = std::string(ZNE_GOLDEN_DIR) + "/events" +
                           (GetParam().mapped ? "-mapped." : ".") + GetParam().format;
  const char* update = std::getenv("ZNE_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  const std::string want{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(got, want) << "output differs from " << path;
}

INSTANTIATE_TEST_SUITE_P(Formats, OutputGolden,
                         ::testing::Values(GoldenCase{"text", false}, GoldenCase{"jsonl", false},
                                           GoldenCase{"text", true}, GoldenCase{"jsonl", true}),
                         [](const ::testing::TestParamInfo<GoldenCase>& param_info) {
                           return std::string(param_info.param.format) +
                                  (param_info.param.mapped ? "_mapped" : "");
                         });

}  // namespace
