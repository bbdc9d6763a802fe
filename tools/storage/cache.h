// The cache of a device's last record: read at start, written at the end of a run. It is read
// only from a regular file and never more than one record and a byte, and written so that a
// crash leaves either the old record or the new one, never a torn or empty file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"

namespace znehost {

// Reads the cached record at `path`. nullopt when the file does not exist. Reads only from a
// regular file, at most kRecordSize + 1 bytes: a device, a FIFO or a directory is refused before
// anything is read from it (it is opened non-blocking, so a FIFO cannot block). Throws HostError:
// a usage error (exit 2) for a file of any length but kRecordSize ("cache PATH holds N bytes, not
// a 225-byte record") or for what is not a regular file ("cache PATH: is a directory, not a
// regular file"); a run-time error naming the file and the reason for anything else.
std::optional<std::array<uint8_t, kRecordSize>> read_cache(const std::string& path);

// Writes the record: a temporary file in the same directory (unique name, O_EXCL), written
// whole, fsync'd, renamed over `path`, then the directory fsync'd. Throws HostError (runtime)
// naming the file on failure; the temporary is removed on failure.
void write_cache(const std::string& path, const uint8_t* record, std::size_t len);

}  // namespace znehost
