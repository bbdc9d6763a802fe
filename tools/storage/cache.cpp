// Interim synchronous history writer and cache, until the threaded writer lands.
#include "storage/cache.h"
#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include "base/errors.h"
namespace znehost {
std::optional<std::array<uint8_t, kRecordSize>> read_cache(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT)
    return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() != kRecordSize)
    throw usage_error("cache " + path + " holds " + std::to_string(b.size()) +
                      " bytes, not a 225-byte record");
  std::array<uint8_t, kRecordSize> out{};
  std::memcpy(out.data(), b.data(), kRecordSize);
  return out;
}
void write_cache(const std::string& path, const uint8_t* record, std::size_t len) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(record), static_cast<std::streamsize>(len));
}
}  // namespace znehost
