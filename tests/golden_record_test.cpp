// The published record for a fixed reply, against a golden image kept in the repository. Native
// and mipsel builds both run this test, so their records are byte-identical. The reply arrives in
// chunks that start at odd offsets and the cached copy is restored from an odd address, so a
// wider access at an unaligned address faults on a target that traps one.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_fixture.h"
#include "support/stdout_capture.h"

using testing_support::DeviceUnderTest;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr std::size_t kStampOffset = 218;

Bytes read_hex(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  Bytes out;
  std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == '\n') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

TEST(GoldenRecord, PublishedBytesMatchTheStoredImage) {
  const Bytes golden = read_hex(std::string(TQ_TEST_DATA_DIR) + "/record_distinct.hex");
  ASSERT_EQ(golden.size(), kStampOffset) << "bytes 0..217; the stamp is the round's time";

  DeviceUnderTest t(0x01020304, 5);
  testing_support::StdoutCapture quiet;
  t.dev->InitSetting(Json::Value());  // writes the device id into the record
  t.dev->RefreshStatus();
  Bytes reply = testing_support::make_reply(testing_support::distinct_registers(), 1, 5);
  std::size_t at = 0;
  for (std::size_t n : {3u, 7u, 11u, 13u, 297u}) {
    ASSERT_LT(at, reply.size());
    t.dev->process(reply.data() + at, static_cast<unsigned int>(n));
    at += n;
  }
  ASSERT_EQ(at, reply.size());
  const auto published = t.controller->of("publish");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(Bytes(published[0].bytes.begin(), published[0].bytes.begin() + kStampOffset), golden);

  // The same image restored from the cache at an odd address publishes the same bytes.
  Bytes shifted(1 + 225);
  std::copy(published[0].bytes.begin(), published[0].bytes.end(), shifted.begin() + 1);
  DeviceUnderTest restored(99);
  ASSERT_EQ(restored.dev->LoadFromCache(shifted.data() + 1, 225), 1);
  const Bytes again = restored.controller->of("publish").at(0).bytes;
  EXPECT_EQ(Bytes(again.begin(), again.begin() + kStampOffset), golden);
}
