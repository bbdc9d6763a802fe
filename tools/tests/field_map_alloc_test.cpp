// The field map's work per record allocates nothing: its values and their text for every entry of
// the sample map.
#include <gtest/gtest.h>

#include "alloc/alloc_counter.h"
#include "fields/field_map.h"

TEST(FieldMapAlloc, ValuesAndTheirTextAllocateNothing) {
  if (!alloc_count::available()) {
    GTEST_SKIP() << "the sanitizer's operator new is in use: allocations are not counted";
  }
  const znehost::FieldMap map =
      znehost::read_field_map(std::string(TQ_SOURCE_DIR) + "/deploy/fields/tq8240r-sim.json");
  ASSERT_GE(map.entries().size(), 20u);
  std::vector<uint8_t> record(znehost::kRecordSize, 0x5A);
  std::size_t written = 0;
  alloc_count::Counting counting;
  for (int round = 0; round < 3; ++round) {
    record[40] = static_cast<uint8_t>(round);
    const znehost::FieldMap::Values values = map.apply(record.data());
    for (std::size_t i = 0; i < map.entries().size(); ++i) {
      char text[znehost::kNamedTextSize];
      written += znehost::format_named(map.entries()[i], values[i], text);
    }
  }
  EXPECT_EQ(counting.stop(), 0u);
  EXPECT_GT(written, 0u);
}
