/*
 * Matches a descriptor against the journal's device and inode, and writes each message as one
 * flushed line, with a priority prefix for the journal.
 */
#include "output/log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace znehost {

bool is_journal_stream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) {
    return false;
  }
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char end = 0;
  // The %c catches trailing text: "8:1234" converts two items and passes, "8:1234x" converts three
  // and is refused.
  if (std::sscanf(value, "%llu:%llu%c", &dev, &ino, &end) != 2) {
    return false;
  }
  struct stat info {};
  return fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == dev &&
         static_cast<unsigned long long>(info.st_ino) == ino;
}

void Log::write(Priority priority, std::string_view text) {
  if (journal_) {
    out_ << '<' << static_cast<int>(priority) << '>';
  }
  out_ << "zne-host: " << text << '\n' << std::flush;
}

}  // namespace znehost
