// The device's reading of its settings document: the record's device id, the mode, and in mode 3
// the display names and alarm identities of the signals under "thresholdSetting", with the lines
// it writes on the way; then the framework's part, whose result is returned.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "support/device_fixture.h"
#include "support/stdout_capture.h"

using testing_support::DeviceUnderTest;
using testing_support::StdoutCapture;

namespace {

constexpr uint32_t kDeviceId = 7;

// The settings document written as JSON text. A document that does not parse fails the test.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    ADD_FAILURE() << "bad JSON in the test: " << text << ": " << errors;
  }
  return value;
}

// Names the instances of a table after the `name` field of their case.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

struct Outcome {
  int result = 0;
  std::string out;  // everything written to std::cout during the call
};

// A device with id 7 on a recording controller, and the call under test with std::cout captured.
class SettingsTest : public ::testing::Test {
 protected:
  Outcome init(const std::string& document) {
    const Json::Value settings = parse(document);
    Outcome o;
    StdoutCapture capture;
    o.result = t.dev->InitSetting(settings);
    o.out = capture.text();
    return o;
  }

  // The framework's InitSetting was reached exactly once, and nothing else was called.
  void expect_framework_called_once() const {
    EXPECT_EQ(t.controller->ops(), std::vector<std::string>{"init_setting"});
  }

  void expect_no_signal_entries() const {
    EXPECT_TRUE(t.dev->alarm_ids_.empty());
    EXPECT_TRUE(t.dev->signal_names_.empty());
    EXPECT_TRUE(t.dev->alarm_levels_.empty());
    EXPECT_TRUE(t.dev->threshold_values_.empty());
  }

  DeviceUnderTest t{kDeviceId};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record's device id and the framework's part.

TEST_F(SettingsTest, EmptyDocumentCopiesDeviceIdWritesNothingAndReturnsFrameworkResult) {
  t.dev->data_id_ = 0x01020304;  // every byte differs, so a short or misplaced copy shows
  t.controller->init_setting_result = 5;
  const Outcome o = init("{}");
  EXPECT_EQ(o.result, 5);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(t.dev->b_mode_, 1);
  const std::vector<uint8_t> record = t.record_bytes();
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
  expect_framework_called_once();
  expect_no_signal_entries();
}

TEST_F(SettingsTest, FrameworkRunsLastAfterEveryLineAndTheDeviceId) {
  t.controller->init_setting_result = 9;
  std::string written_before;
  uint32_t dev_id_before = 0;
  std::map<std::string, std::string> ids_before;
  StdoutCapture capture;
  t.controller->on_init_setting = [&](ZNEVDevice& d) {
    written_before = capture.text();
    auto& dev = dynamic_cast<TQ8240R&>(d);
    dev_id_before = dev.data_.dev_id;
    ids_before = dev.alarm_ids_;
  };
  const int result = t.dev->InitSetting(parse(R"({
    "appSetting": {"b_mode": "3"},
    "thresholdSetting": {"s": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}}})"));
  const std::string written = capture.text();

  EXPECT_EQ(result, 9);
  EXPECT_EQ(written,
            "InitSetting 7 b_mode_:3\n"
            "here 1\n"
            "here 2\n"
            "here s\n"
            "mobile:s:a;b;c; level:0 value:0\n");
  EXPECT_EQ(written_before, written) << "the framework ran before the device had finished";
  EXPECT_EQ(dev_id_before, kDeviceId);
  EXPECT_EQ(ids_before, (std::map<std::string, std::string>{{"s", "a;b;c;"}}));
  expect_framework_called_once();
}

// ---------------------------------------------------------------------------------------------
// Documents of the wrong shape: nothing is read, nothing throws, the framework still runs. In
// mode 3 the device still writes "here 1", then finds no "thresholdSetting".

struct ShapeCase {
  const char* name;
  const char* document;
};

class InitSettingShape : public SettingsTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(InitSettingShape, ReadsNothingAndNeverThrows) {
  for (const int mode : {1, 3}) {
    SCOPED_TRACE("b_mode_ before the call: " + std::to_string(mode));
    t.controller->clear();
    t.controller->init_setting_result = 4;
    t.dev->data_.dev_id = 0;
    t.dev->b_mode_ = mode;
    Outcome o;
    EXPECT_NO_THROW(o = init(GetParam().document));
    EXPECT_EQ(o.result, 4);
    EXPECT_EQ(o.out, mode == 3 ? "here 1\n" : "");
    EXPECT_EQ(t.dev->b_mode_, mode);
    EXPECT_EQ(t.dev->data_.dev_id, kDeviceId);
    expect_framework_called_once();
    expect_no_signal_entries();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, InitSettingShape,
    ::testing::Values(ShapeCase{"Null", "null"}, ShapeCase{"EmptyObject", "{}"},
                      ShapeCase{"AppSettingString", R"({"appSetting": "3"})"},
                      ShapeCase{"AppSettingArray", R"({"appSetting": [{"b_mode": "3"}]})"},
                      ShapeCase{"AppSettingNumber", R"({"appSetting": 3})"},
                      ShapeCase{"AppSettingNull", R"({"appSetting": null})"},
                      ShapeCase{"AppSettingWithoutBMode", R"({"appSetting": {"mode": "3"}})"},
                      ShapeCase{
                          "DocumentArray",
                          R"([{"appSetting": {"b_mode": "3"}, "thresholdSetting": {"a": {}}}])"},
                      ShapeCase{"DocumentString", R"("appSetting")"},
                      ShapeCase{"DocumentNumber", "3"}, ShapeCase{"DocumentBoolean", "true"}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// "b_mode": its text read as atoi() reads it, clamped to int's range. The device starts in mode 2
// here, so that a value left unchanged is told apart from one reset to the default.

struct BModeCase {
  const char* name;
  const char* b_mode;  // JSON text of the value
  int expected;
  const char* out;
};

class InitSettingBMode : public SettingsTest, public ::testing::WithParamInterface<BModeCase> {};

TEST_P(InitSettingBMode, SetsModeFromTheValuesText) {
  t.dev->b_mode_ = 2;
  const Outcome o = init(std::string(R"({"appSetting": {"b_mode": )") + GetParam().b_mode + "}}");
  EXPECT_EQ(t.dev->b_mode_, GetParam().expected);
  EXPECT_EQ(o.out, GetParam().out);
  EXPECT_EQ(o.result, 1);
  expect_framework_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Values, InitSettingBMode,
    ::testing::Values(
        BModeCase{"String3", R"("3")", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"Number3", "3", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"Null", "null", 2, ""},
        BModeCase{"Letters", R"("abc")", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"EmptyString", R"("")", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"DigitsThenLetters", R"("3abc")", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"LeadingSpaces", R"("  3")", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"Negative", R"("-3")", -3, "InitSetting 7 b_mode_:-3\n"},
        BModeCase{"NegativeNumber", "-3", -3, "InitSetting 7 b_mode_:-3\n"},
        BModeCase{"PlusSign", R"("+7")", 7, "InitSetting 7 b_mode_:7\n"},
        BModeCase{"TabNewlineSpace", R"("\t\n 5")", 5, "InitSetting 7 b_mode_:5\n"},
        BModeCase{"HugePositive", R"("99999999999999999999")", INT_MAX,
                  "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"HugeNegative", R"("-99999999999999999999")", INT_MIN,
                  "InitSetting 7 b_mode_:-2147483648\n"},
        BModeCase{"IntMax", R"("2147483647")", INT_MAX, "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"IntMin", R"("-2147483648")", INT_MIN, "InitSetting 7 b_mode_:-2147483648\n"},
        BModeCase{"JustAboveIntMax", R"("2147483648")", INT_MAX,
                  "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"WideIntegerNumber", "4294967299", INT_MAX, "InitSetting 7 b_mode_:2147483647\n"},
        BModeCase{"Real", "3.7", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        BModeCase{"True", "true", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"False", "false", 0, "InitSetting 7 b_mode_:0\n"},
        BModeCase{"Array", "[3]", 2, ""}, BModeCase{"EmptyArray", "[]", 2, ""},
        BModeCase{"Object", R"({"b_mode": 3})", 2, ""}),
    CaseName());

// The mode persists between calls: a later document without "appSetting" reads the signals
// again, and one that leaves mode 3 stops reading them.
TEST_F(SettingsTest, ModeThreeFromAnEarlierCallKeepsReadingSignals) {
  init(R"({"appSetting": {"b_mode": "3"}})");
  ASSERT_EQ(t.dev->b_mode_, 3);
  t.controller->clear();

  Outcome o =
      init(R"({"thresholdSetting": {"t": {"NMAlarmID": "1", "ID": "2", "SignalNumber": "3"}}})");
  EXPECT_EQ(o.out,
            "here 1\n"
            "here 2\n"
            "here t\n"
            "mobile:t:1;2;3; level:0 value:0\n");
  EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{{"t", "1;2;3;"}}));
  expect_framework_called_once();

  t.controller->clear();
  o = init(R"({"appSetting": {"b_mode": 1},
               "thresholdSetting": {"u": {"NMAlarmID": "4", "ID": "5", "SignalNumber": "6"}}})");
  EXPECT_EQ(o.out, "InitSetting 7 b_mode_:1\n");
  EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{{"t", "1;2;3;"}}));
  expect_framework_called_once();
}

// ---------------------------------------------------------------------------------------------
// "thresholdSetting" in mode 3 without members to visit: present unless absent or null, and only
// an object has members.

struct ThresholdCase {
  const char* name;
  const char* document;
  const char* out;
};

class InitSettingThreshold : public SettingsTest,
                             public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(InitSettingThreshold, WritesOnlyTheMarkersAndAddsNoEntries) {
  t.dev->b_mode_ = 3;
  const Outcome o = init(GetParam().document);
  EXPECT_EQ(o.out, GetParam().out);
  EXPECT_EQ(t.dev->b_mode_, 3);
  expect_no_signal_entries();
  expect_framework_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Documents, InitSettingThreshold,
    ::testing::Values(
        ThresholdCase{"Absent", R"({"appSetting": {}})", "here 1\n"},
        ThresholdCase{"Null", R"({"thresholdSetting": null})", "here 1\n"},
        ThresholdCase{"EmptyObject", R"({"thresholdSetting": {}})", "here 1\nhere 2\n"},
        ThresholdCase{"String", R"({"thresholdSetting": "a"})", "here 1\nhere 2\n"},
        ThresholdCase{"Number", R"({"thresholdSetting": 0})", "here 1\nhere 2\n"},
        ThresholdCase{"False", R"({"thresholdSetting": false})", "here 1\nhere 2\n"},
        ThresholdCase{"EmptyArray", R"({"thresholdSetting": []})", "here 1\nhere 2\n"},
        ThresholdCase{
            "ArrayOfSignals",
            R"({"thresholdSetting": [{"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}]})",
            "here 1\nhere 2\n"}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// One signal "k" in mode 3: its identity built from NMAlarmID, ID and SignalNumber, a line for
// each part that has no text, and the summary line.

struct IdentityCase {
  const char* name;
  const char* signal;    // JSON text of thresholdSetting.k
  const char* out;       // what follows "here 1", "here 2"
  const char* identity;  // alarm_ids_["k"]; nullptr when the signal is skipped
};

class InitSettingIdentity : public SettingsTest,
                            public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(InitSettingIdentity, BuildsIdentityAndWritesItsLines) {
  const IdentityCase& c = GetParam();
  t.dev->b_mode_ = 3;
  const Outcome o = init(std::string(R"({"thresholdSetting": {"k": )") + c.signal + "}}");
  EXPECT_EQ(o.out, std::string("here 1\nhere 2\n") + c.out);
  if (c.identity != nullptr) {
    EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{{"k", c.identity}}));
    EXPECT_EQ(t.dev->alarm_levels_, (std::map<std::string, int>{{"k", 0}}));
    EXPECT_EQ(t.dev->threshold_values_, (std::map<std::string, float>{{"k", 0.0f}}));
  } else {
    expect_no_signal_entries();
  }
  expect_framework_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InitSettingIdentity,
    ::testing::Values(
        IdentityCase{"AllStrings", R"({"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"})",
                     "here k\nmobile:k:a;b;c; level:0 value:0\n", "a;b;c;"},
        IdentityCase{"NoParts", "{}",
                     "here k\n"
                     "7 NMAlarmID is missing\n"
                     "7 ID is missing\n"
                     "7 SignalNumber is missing\n"
                     "mobile:k:;;; level:0 value:0\n",
                     ";;;"},
        IdentityCase{"NullParts", R"({"NMAlarmID": null, "ID": null, "SignalNumber": null})",
                     "here k\n"
                     "7 NMAlarmID is missing\n"
                     "7 ID is missing\n"
                     "7 SignalNumber is missing\n"
                     "mobile:k:;;; level:0 value:0\n",
                     ";;;"},
        IdentityCase{"Numbers", R"({"NMAlarmID": 12, "ID": -4, "SignalNumber": 0})",
                     "here k\nmobile:k:12;-4;0; level:0 value:0\n", "12;-4;0;"},
        IdentityCase{"Booleans", R"({"NMAlarmID": true, "ID": false, "SignalNumber": "c"})",
                     "here k\nmobile:k:true;false;c; level:0 value:0\n", "true;false;c;"},
        IdentityCase{"EmptyStrings", R"({"NMAlarmID": "", "ID": "", "SignalNumber": ""})",
                     "here k\nmobile:k:;;; level:0 value:0\n", ";;;"},
        IdentityCase{"ArrayPart", R"({"NMAlarmID": ["x"], "ID": "b", "SignalNumber": "c"})",
                     "here k\n7 NMAlarmID is missing\nmobile:k:;b;c; level:0 value:0\n", ";b;c;"},
        IdentityCase{"ObjectPart", R"({"NMAlarmID": "a", "ID": {"x": 1}, "SignalNumber": "c"})",
                     "here k\n7 ID is missing\nmobile:k:a;;c; level:0 value:0\n", "a;;c;"},
        IdentityCase{"LastPartMissing", R"({"NMAlarmID": "a", "ID": "b"})",
                     "here k\n7 SignalNumber is missing\nmobile:k:a;b;; level:0 value:0\n",
                     "a;b;;"},
        IdentityCase{"SignalString", R"("a;b;c;")", "here k\n", nullptr},
        IdentityCase{"SignalNumber", "5", "here k\n", nullptr},
        IdentityCase{"SignalNull", "null", "here k\n", nullptr},
        IdentityCase{"SignalArray", R"([{"NMAlarmID": "a"}])", "here k\n", nullptr}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Several signals.

TEST_F(SettingsTest, SignalNamesAreTakenWhenPresentAndReplacedByALaterCall) {
  t.dev->b_mode_ = 3;
  init(R"({"thresholdSetting": {
      "a": {"SignalName": "Smoke"}, "b": {}, "c": {"SignalName": 12},
      "d": {"SignalName": null}, "e": {"SignalName": ["x"]}, "f": {"SignalName": true},
      "g": {"SignalName": {"x": "y"}}}})");
  EXPECT_EQ(t.dev->signal_names_,
            (std::map<std::string, std::string>{{"a", "Smoke"}, {"c", "12"}, {"f", "true"}}));

  // A later call replaces a name it gives, and keeps the names it does not mention or omits.
  init(R"({"thresholdSetting": {"a": {"SignalName": "Fire"}, "c": {}, "h": {"SignalName": "H"}}})");
  EXPECT_EQ(t.dev->signal_names_, (std::map<std::string, std::string>{
                                      {"a", "Fire"}, {"c", "12"}, {"f", "true"}, {"h", "H"}}));
}

TEST_F(SettingsTest, SignalsAreVisitedInByteOrderOfTheirNames) {
  t.dev->b_mode_ = 3;
  const Outcome o = init(R"({"thresholdSetting": {
      "b": {"NMAlarmID": "1", "ID": "1", "SignalNumber": "1"},
      "a9": 0, "a10": 0, "B": 0,
      "a": {"NMAlarmID": "2", "ID": "2", "SignalNumber": "2"}}})");
  EXPECT_EQ(o.out,
            "here 1\n"
            "here 2\n"
            "here B\n"
            "here a\n"
            "mobile:a:2;2;2; level:0 value:0\n"
            "here a10\n"
            "here a9\n"
            "here b\n"
            "mobile:b:1;1;1; level:0 value:0\n");
}

TEST_F(SettingsTest, LevelAndValueShowExistingEntriesAndCreateMissingOnes) {
  t.dev->b_mode_ = 3;
  t.dev->alarm_levels_["x"] = 2;
  t.dev->threshold_values_["x"] = 2.5f;
  t.dev->alarm_levels_["y"] = -1;
  t.dev->threshold_values_["y"] = 1234567.0f;
  t.dev->threshold_values_["z"] = 0.1f;  // a value without a level
  const Outcome o = init(R"({"thresholdSetting": {
      "w": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"},
      "x": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"},
      "y": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"},
      "z": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}}})");
  EXPECT_EQ(o.out,
            "here 1\nhere 2\n"
            "here w\nmobile:w:a;b;c; level:0 value:0\n"
            "here x\nmobile:x:a;b;c; level:2 value:2.5\n"
            "here y\nmobile:y:a;b;c; level:-1 value:1.23457e+06\n"
            "here z\nmobile:z:a;b;c; level:0 value:0.1\n");
  EXPECT_EQ(t.dev->alarm_levels_,
            (std::map<std::string, int>{{"w", 0}, {"x", 2}, {"y", -1}, {"z", 0}}));
  EXPECT_EQ(
      t.dev->threshold_values_,
      (std::map<std::string, float>{{"w", 0.0f}, {"x", 2.5f}, {"y", 1234567.0f}, {"z", 0.1f}}));
}

TEST_F(SettingsTest, LaterCallsAddToTheEntriesOfEarlierOnes) {
  t.dev->b_mode_ = 3;
  init(R"({"thresholdSetting": {
      "a": {"NMAlarmID": "a1", "ID": "a2", "SignalNumber": "a3", "SignalName": "A"},
      "b": {"NMAlarmID": "b1", "ID": "b2", "SignalNumber": "b3"}}})");
  t.controller->clear();
  const Outcome o = init(R"({"thresholdSetting": {
      "b": {"ID": "B2"},
      "c": {"NMAlarmID": "c1", "ID": "c2", "SignalNumber": "c3", "SignalName": "C"}}})");
  EXPECT_EQ(o.out,
            "here 1\nhere 2\n"
            "here b\n7 NMAlarmID is missing\n7 SignalNumber is missing\n"
            "mobile:b:;B2;; level:0 value:0\n"
            "here c\nmobile:c:c1;c2;c3; level:0 value:0\n");
  EXPECT_EQ(t.dev->alarm_ids_, (std::map<std::string, std::string>{
                                   {"a", "a1;a2;a3;"}, {"b", ";B2;;"}, {"c", "c1;c2;c3;"}}));
  EXPECT_EQ(t.dev->signal_names_, (std::map<std::string, std::string>{{"a", "A"}, {"c", "C"}}));
  EXPECT_EQ(t.dev->alarm_levels_.size(), 3u);
  EXPECT_EQ(t.dev->threshold_values_.size(), 3u);
  expect_framework_called_once();
}

// ---------------------------------------------------------------------------------------------
// The integer reader on its own.

struct ParseIntCase {
  std::string text;
  int expected;
};

class ParseIntPrefix : public ::testing::TestWithParam<ParseIntCase> {};

TEST_P(ParseIntPrefix, ReadsLikeAtoiAndClamps) {
  EXPECT_EQ(uni_data::parse_int_prefix(GetParam().text), GetParam().expected)
      << "text: \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseIntPrefix,
    ::testing::Values(ParseIntCase{"", 0}, ParseIntCase{"   ", 0}, ParseIntCase{"abc", 0},
                      ParseIntCase{"3", 3}, ParseIntCase{"3abc", 3}, ParseIntCase{"3 4", 3},
                      ParseIntCase{"007", 7}, ParseIntCase{"-0", 0}, ParseIntCase{"  3", 3},
                      ParseIntCase{"\t\n\v\f\r 5", 5}, ParseIntCase{"\b5", 0},
                      ParseIntCase{"\x0e"
                                   "5",
                                   0},
                      ParseIntCase{"\xa0"
                                   "5",
                                   0},
                      ParseIntCase{"-3", -3}, ParseIntCase{"+7", 7}, ParseIntCase{"-", 0},
                      ParseIntCase{"+", 0}, ParseIntCase{"+-3", 0}, ParseIntCase{"--3", 0},
                      ParseIntCase{"- 3", 0}, ParseIntCase{"0x1A", 0}, ParseIntCase{"1e5", 1},
                      ParseIntCase{"3.7", 3},
                      ParseIntCase{std::string("4\0"
                                               "2",
                                               3),
                                   4},
                      ParseIntCase{"2147483647", INT_MAX}, ParseIntCase{"2147483648", INT_MAX},
                      ParseIntCase{"2147483650", INT_MAX}, ParseIntCase{"-2147483647", -INT_MAX},
                      ParseIntCase{"-2147483648", INT_MIN}, ParseIntCase{"-2147483649", INT_MIN},
                      ParseIntCase{"99999999999999999999", INT_MAX},
                      ParseIntCase{"-99999999999999999999", INT_MIN},
                      ParseIntCase{std::string(400, '9'), INT_MAX},
                      ParseIntCase{"-" + std::string(400, '9'), INT_MIN},
                      ParseIntCase{"0000000000000000000000042", 42},
                      ParseIntCase{"-00000000000000002147483648", INT_MIN},
                      ParseIntCase{"  -12x34", -12}));
