// Register images from JSON files: both forms, and every way a file can be refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tqsim/simulator.h"

namespace {

class LoadRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') {
        c = '_';
      }
    }
    path_ =
        ::testing::TempDir() + "tqsim_registers_" + std::to_string(getpid()) + "_" + name + ".json";
    opts_.registers.fill(0x7777);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  bool load(const std::string& text) {
    write(text);
    return tqsim::load_registers(path_, opts_, error_);
  }

  std::string path_;
  tqsim::Options opts_;
  std::string error_;
};

TEST_F(LoadRegisters, ObjectSetsTheNamedRegistersOnly) {
  ASSERT_TRUE(load(R"({"registers": {"71": 1, "22": 43981, "0": 0, "160": 65535}})")) << error_;
  tqsim::Registers want{};
  want.fill(0x7777);
  want[71] = 1;
  want[22] = 43981;
  want[0] = 0;
  want[160] = 65535;
  EXPECT_EQ(opts_.registers, want);
}

TEST_F(LoadRegisters, ArraySetsRegistersFromZero) {
  ASSERT_TRUE(load(R"({"registers": [10, 11, 12]})")) << error_;
  EXPECT_EQ(opts_.registers[0], 10);
  EXPECT_EQ(opts_.registers[1], 11);
  EXPECT_EQ(opts_.registers[2], 12);
  EXPECT_EQ(opts_.registers[3], 0x7777);

  std::string all = R"({"registers": [)";
  for (int i = 0; i < 161; ++i) {
    all += (i ? "," : "") + std::to_string(1000 + i);
  }
  ASSERT_TRUE(load(all + "]}")) << error_;
  EXPECT_EQ(opts_.registers[0], 1000);
  EXPECT_EQ(opts_.registers[160], 1160);
}

struct BadFile {
  const char* name;
  const char* text;
  const char* error;  // what follows the path in the error
};

class LoadRegistersRefuses : public LoadRegisters, public ::testing::WithParamInterface<BadFile> {};

TEST_P(LoadRegistersRefuses, WithOneLineNamingFileAndPlace) {
  const BadFile& c = GetParam();
  const tqsim::Registers before = opts_.registers;
  EXPECT_FALSE(load(c.text));
  EXPECT_EQ(error_, path_ + c.error);
  EXPECT_EQ(opts_.registers, before) << "a refused file must leave the image as it was";
}

// The multi-line texts put the fault on line 3, column 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRegistersRefuses,
    ::testing::Values(
        BadFile{"valueTooLarge", "{\n  \"registers\": {\n    \"22\": 65536\n  }\n}\n",
                ":3:11: register 22: value 65536 is not an integer 0..65535"},
        BadFile{"valueNegative", "{\n  \"registers\": {\n    \"22\": -1\n  }\n}\n",
                ":3:11: register 22: value -1 is not an integer 0..65535"},
        BadFile{"valueFraction", "{\n  \"registers\": {\n    \"22\": 1.5\n  }\n}\n",
                ":3:11: register 22: value 1.5 is not an integer 0..65535"},
        BadFile{"valueString", "{\n  \"registers\": {\n    \"22\": \"7\"\n  }\n}\n",
                ":3:11: register 22: value \"7\" is not an integer 0..65535"},
        BadFile{"keyNotNumber", "{\n  \"registers\": {\n    \"ab\": 1\n  }\n}\n",
                ":3:11: register \"ab\" is not a number 0..160"},
        BadFile{"keyTooLarge", "{\n  \"registers\": {\n    \"161\": 1\n  }\n}\n",
                ":3:12: register \"161\" is not a number 0..160"},
        BadFile{"keyHex", "{\n  \"registers\": {\n    \"0x1\": 1\n  }\n}\n",
                ":3:12: register \"0x1\" is not a number 0..160"},
        BadFile{"arrayValue", "{\"registers\": [1, 2,\n 70000]}",
                ":2:2: register 2: value 70000 is not an integer 0..65535"},
        BadFile{"syntax", "{\n  \"registers\": {\n    \"22\" 5\n  }\n}\n",
                ":3:10: Missing ':' after object member name"},
        BadFile{"duplicateKey", "{\"registers\": {\"1\": 1,\n \"1\": 2}}",
                ":2:2: Duplicate key: '1'"},
        BadFile{"trailingText", "{\"registers\": {}}\nx",
                ":2:1: Extra non-whitespace after JSON value."},
        BadFile{"empty", "", ":1:1: Syntax error: value, object or array expected."},
        BadFile{"rootArray", "[1, 2]", ":1:1: expected an object with \"registers\""},
        BadFile{"rootObjectWithout", "{}", ":1:1: no \"registers\" member"},
        BadFile{"unknownMember", "{\"registers\": {},\n \"regsiters\": {}}",
                ":2:15: unknown member \"regsiters\" (only \"registers\" is read)"},
        BadFile{"registersNumber", "{\"registers\": 5}",
                ":1:15: \"registers\" must be an object of register to value or an array of "
                "values"}),
    [](const ::testing::TestParamInfo<BadFile>& param_info) { return param_info.param.name; });

TEST_F(LoadRegisters, RefusesArrayLongerThanTheUnit) {
  std::string text = R"({"registers": [)";
  for (int i = 0; i < 162; ++i) {
    text += (i ? ",0" : "0");
  }
  EXPECT_FALSE(load(text + "]}"));
  EXPECT_EQ(error_, path_ + ":1:15: \"registers\" has 162 values, the unit has 161");
}

TEST_F(LoadRegisters, MissingFileNamesFileAndReason) {
  const std::string missing = path_ + ".missing";
  EXPECT_FALSE(tqsim::load_registers(missing, opts_, error_));
  EXPECT_EQ(error_, missing + ": cannot open: No such file or directory");
}

}  // namespace
