// Reading a file a user names on the command line or in a config: only a regular file is read.
//
// A FIFO given as a file would block the reader until something writes to it, a device would be
// read without end, a directory cannot be read at all: each is refused at once, by its kind,
// before any byte is read. The file is opened without waiting (O_NONBLOCK, which lets a FIFO's
// open return at once) and its type taken from the open descriptor, so that what is checked is
// what is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace jsonfile {

struct FileRead {
  enum class Status {
    ok,
    cannot_open,  // `error_number` says why (ENOENT: there is no such file)
    not_regular,  // `kind` says what it is
    too_large,    // `size` is the file's size
    cannot_read,  // `error_number` says why
  };
  Status status = Status::ok;
  int error_number = 0;
  const char* kind = "";  // "is a FIFO", "is a directory", ...
  std::uintmax_t size = 0;

  bool ok() const { return status == Status::ok; }
  // What went wrong, after the file's name: "cannot open: No such file or directory",
  // "is a FIFO, not a regular file", "larger than 1048576 bytes", "cannot read: ...".
  std::string reason(std::size_t max_bytes) const;
};

// What a file of `mode` that is not a regular file is, as the reasons say it: "is a FIFO",
// "is a directory", "is a character device", ...
const char* not_regular_kind(mode_t mode);

// Reads the regular file at `path` into `text`, at most `max_bytes` bytes: a longer file is
// refused (by its size, before it is read, or by what was read if it grew meanwhile).
FileRead read_regular_file(const std::string& path, std::size_t max_bytes, std::string& text);

}  // namespace jsonfile
