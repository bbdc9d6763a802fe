#include <gtest/gtest.h>

#include "support/device_fixture.h"

using testing_support::DeviceUnderTest;

TEST(InitSetting, EmptyDocumentCopiesDeviceIdAndCallsFrameworkLast) {
  DeviceUnderTest t(42);
  EXPECT_EQ(t.dev->InitSetting(Json::Value()), 1);
  EXPECT_EQ(t.dev->data_.dev_id, 42u);
  EXPECT_EQ(t.controller->ops(), std::vector<std::string>{"init_setting"});
}
