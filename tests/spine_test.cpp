#include <gtest/gtest.h>
#include "tq8240r.h"
TEST(Spine, Builds) { TQ8240R d; EXPECT_EQ(d.DeviceType(), "tq8240r"); }
