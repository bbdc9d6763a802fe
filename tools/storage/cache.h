// Interim interface of the history writer and cache, until the threaded writer lands.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include "base/record.h"
namespace znehost {
std::optional<std::array<uint8_t, kRecordSize>> read_cache(const std::string& path);
void write_cache(const std::string& path, const uint8_t* record, std::size_t len);
}  // namespace znehost
