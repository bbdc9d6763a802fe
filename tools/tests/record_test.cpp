// The record table and its decoding, against bytes laid down by hand at the documented offsets.
#include <gtest/gtest.h>

#include <json/json.h>

#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/record.h"
#include "output/output.h"

using znehost::find_field;
using znehost::kFields;
using znehost::record_fields;

TEST(RecordFields, NamesAreUniqueAndEveryOneIsFound) {
  std::set<std::string> names;
  for (const znehost::Field& f : kFields) {
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_EQ(find_field(f.name), &f);
  }
  EXPECT_EQ(find_field("reg10"), nullptr);
}

// One value per encoding, written byte by byte where the record layout puts it.
TEST(RecordFields, DecodesEachEncodingFromItsBytes) {
  std::vector<uint8_t> record(225, 0);
  const uint8_t dev_id[] = {0x78, 0x56, 0x34, 0x12};      // offset 0: 0x12345678
  const uint8_t reg22[] = {0xCD, 0xAB};                   // offset 37 (odd): 0xABCD
  const uint8_t reg3_4[] = {0x44, 0x33, 0x22, 0x11};      // offset 7: 0x11223344
  const uint8_t raw23_24[] = {0xDE, 0xAD, 0xBE, 0xEF};    // offset 39
  const uint8_t time[] = {0xE8, 0x07, 2, 29, 23, 59, 7};  // offset 218: 2024-02-29 23:59:07
  std::copy(std::begin(dev_id), std::end(dev_id), record.begin());
  std::copy(std::begin(reg22), std::end(reg22), record.begin() + 37);
  std::copy(std::begin(reg3_4), std::end(reg3_4), record.begin() + 7);
  std::copy(std::begin(raw23_24), std::end(raw23_24), record.begin() + 39);
  std::copy(std::begin(time), std::end(time), record.begin() + 218);
  record[82] = 0x01;   // smoke_alarm
  record[217] = 0xFE;  // smoke2_alarm

  const Json::Value f = record_fields(record.data());
  EXPECT_EQ(f.size(), 85u);
  EXPECT_EQ(f["dev_id"].asUInt(), 0x12345678u);
  EXPECT_EQ(f["reg22"].asUInt(), 0xABCDu);
  EXPECT_EQ(f["reg3_4"].asUInt(), 0x11223344u);
  EXPECT_EQ(f["raw23_24"].asString(), "deadbeef");
  EXPECT_EQ(f["smoke_alarm"].asUInt(), 1u);
  EXPECT_EQ(f["smoke2_alarm"].asUInt(), 0xFEu);
  EXPECT_EQ(f["update_time"].asString(), "2024-02-29T23:59:07");
  // Neighbours of the written fields stay zero: nothing read across a boundary.
  EXPECT_EQ(f["reg21"].asUInt(), 0u);
  EXPECT_EQ(f["reg25"].asUInt(), 0u);
  EXPECT_EQ(f["raw17_20"].asString(), "0000000000000000");
}

// The packed time as text, for times that are dates and for bytes that are not (a cache from
// elsewhere): every part shown as it is, never cut short.
TEST(RecordTime, ShowsEveryPartAsItIs) {
  struct Case {
    std::vector<uint8_t> packed;
    const char* text;
  };
  const Case cases[] = {
      {{0xE8, 0x07, 2, 29, 23, 59, 7}, "2024-02-29T23:59:07"},
      {{0x09, 0x00, 1, 1, 0, 0, 0}, "0009-01-01T00:00:00"},
      {{0x0F, 0x27, 12, 31, 23, 59, 59}, "9999-12-31T23:59:59"},
      {{0x10, 0x27, 1, 1, 0, 0, 0}, "10000-01-01T00:00:00"},
      {{0xFF, 0xFF, 200, 255, 99, 100, 255}, "65535-200-255T99:100:255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(znehost::packed_time_text(c.packed.data()), c.text);
  }
}

TEST(RecordHex, RoundTripsAndRejectsWhatIsNotHex) {
  const std::vector<uint8_t> bytes = {0x00, 0x9F, 0xA0, 0xFF};
  EXPECT_EQ(znehost::to_hex(bytes.data(), bytes.size()), "009fa0ff");
  std::vector<uint8_t> back;
  std::string error;
  ASSERT_TRUE(znehost::from_hex("00 9F\na0ff", back, error)) << error;
  EXPECT_EQ(back, bytes);
  for (const char* bad : {"0", "0x00", "0 0", "zz"}) {
    std::vector<uint8_t> out = {1};
    EXPECT_FALSE(znehost::from_hex(bad, out, error)) << bad;
    EXPECT_EQ(out, std::vector<uint8_t>({1})) << "left untouched on failure";
  }
}

// The fields as the host prints them, in text and in jsonl, against the record table's own
// decoding of the same bytes: every field once, in table order, with its value; text lines no
// wider than 100 columns unless one item alone is wider.
TEST(RecordOutput, TextAndJsonCarryEveryFieldOfTheRecord) {
  std::vector<std::vector<uint8_t>> records;
  records.emplace_back(225, 0x00);
  records.emplace_back(225, 0xFF);  // the widest numbers, and a time that is no date
  std::mt19937 random(8240);
  for (unsigned bits = 1; bits <= 8; ++bits) {
    // Bytes of `bits` random bits: numbers of every length from one digit to ten.
    std::vector<uint8_t>& r = records.emplace_back(225);
    for (uint8_t& b : r) {
      b = static_cast<uint8_t>(random() & ((1u << bits) - 1));
    }
  }
  // Device ids at the edges of every number length, printed in the block's header.
  const uint32_t ids[] = {0, 9, 10, 99, 100, 9999, 10000, 99999, 100000, 4294967295u};
  ASSERT_EQ(records.size(), std::size(ids)) << "one id per record";
  for (std::size_t n = 0; n < records.size(); ++n) {
    const std::vector<uint8_t>& record = records[n];
    const uint32_t id = ids[n];
    std::string expected;
    for (const znehost::Field& f : kFields) {
      expected += std::string(" ") + f.name + "=" + znehost::field_text(f, record.data());
    }

    std::ostringstream text;
    {
      znehost::Output out(text, znehost::Format::text);
      out.record_checked({id, 5101, record.data(), record.size(), false, nullptr, 0, {}});
      ASSERT_TRUE(out.flush());
    }
    std::istringstream lines(text.str());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_NE(line.find("  device " + std::to_string(id) + "  data 5101  225 bytes"),
              std::string::npos)
        << line;
    std::string joined;
    while (std::getline(lines, line)) {
      ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
      const bool one_item = line.find(' ', 2) == std::string::npos;
      EXPECT_TRUE(line.size() <= 100 || one_item) << line.size() << ": " << line;
      joined += line.substr(1);
    }
    EXPECT_EQ(joined, expected);

    std::ostringstream json;
    {
      znehost::Output out(json, znehost::Format::jsonl);
      out.decoded_record(record);
      ASSERT_TRUE(out.flush());
    }
    Json::Value event;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::istringstream in(json.str());
    ASSERT_TRUE(Json::parseFromStream(builder, in, &event, &errors)) << errors << json.str();
    // Member by member: the parser reads small numbers as signed, the table gives unsigned.
    const Json::Value want = record_fields(record.data());
    const Json::Value& got = event["fields"];
    EXPECT_EQ(got.getMemberNames().size(), kFields.size());
    for (const znehost::Field& f : kFields) {
      if (want[f.name].isString()) {
        EXPECT_EQ(got[f.name].asString(), want[f.name].asString()) << f.name;
      } else {
        ASSERT_TRUE(got[f.name].isIntegral()) << f.name;
        EXPECT_EQ(got[f.name].asUInt64(), want[f.name].asUInt64()) << f.name;
      }
    }
    const std::string body = json.str();
    std::size_t at = 0;
    for (const znehost::Field& f : kFields) {
      at = body.find(std::string("\"") + f.name + "\":", at);
      ASSERT_NE(at, std::string::npos) << f.name << " missing or out of table order";
    }
  }
}

// JSON strings: plain runs are taken eight bytes at a time, so every byte that needs escaping,
// or is part of a UTF-8 sequence or of none, is tried at every place in runs of every length
// around that step. The line parses back to the text (U+FFFD for a byte of no sequence) and
// holds no raw control character.
TEST(RecordOutput, JsonStringsEscapeEveryByteAtEveryPlaceInARun) {
  struct Special {
    std::string bytes;
    std::string parsed;
  };
  const Special specials[] = {
      {"\"", "\""},
      {"\\", "\\"},
      {std::string(1, '\0'), std::string(1, '\0')},
      {"\x1f", "\x1f"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"~", "~"},
      {"\xc3\xa9", "é"},
      {"\xff", "\xef\xbf\xbd"},
      {"\n", "\n"},
      {"\xe7\x83", "\xef\xbf\xbd\xef\xbf\xbd"},  // a sequence cut short
  };
  for (std::size_t len = 0; len <= 20; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const Special& special : specials) {
        std::string text(len, 'a');
        std::string expected = text;
        text.insert(at, special.bytes);
        expected.insert(at, special.parsed);
        std::ostringstream json;
        {
          znehost::Output out(json, znehost::Format::jsonl);
          out.log(3, text);
          ASSERT_TRUE(out.flush());
        }
        const std::string line = json.str();
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
          const auto c = static_cast<unsigned char>(line[i]);
          ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "raw byte " << int{c} << " in " << line;
        }
        Json::Value event;
        std::string errors;
        Json::CharReaderBuilder builder;
        std::istringstream in(line);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &event, &errors)) << errors << line;
        EXPECT_EQ(event["text"].asString(), expected) << "length " << len << " at " << at;
      }
    }
  }
}
