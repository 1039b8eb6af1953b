// Console input: a file, or standard input, read for its bytes a read at a
// time, in binary mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/os_types.h"

namespace console {

class TInputFile {
 public:
  TInputFile() = default;
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;
  ~TInputFile();

  // Opens path ("-": standard input). 0, or the errno value of why not
  // (a path with a NUL in it names no file). Standard input closed at the
  // program's start opens, and every read of it fails with EBADF.
  int32_t Open(std::string_view path);
  // One read of up to n bytes: got 0 with result 0 at the end. A read that
  // would wait (a pipe, a FIFO) waits only until stop (if valid) is
  // readable: then EINTR, with nothing read. Other failures: errno values.
  int32_t Read(char* buf, size_t n, TSocket stop, size_t& got);
  // The open file itself, for a send straight from it (reads then go on
  // where that send ended).
  platform::TInput& Raw() { return in_; }

 private:
  platform::TInput in_;
  bool open_ = false;
};

}  // namespace console
