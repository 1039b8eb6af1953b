// A payload read from a file, or from standard input, a piece at a time:
// a large file never needs to be held whole.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

class TPayloadFile {
 public:
  TPayloadFile() = default;
  TPayloadFile(const TPayloadFile&) = delete;
  TPayloadFile& operator=(const TPayloadFile&) = delete;
  ~TPayloadFile();

  // Opens path for reading ("-": standard input, in binary mode); false
  // with Error() saying why.
  bool Open(std::string_view path);
  // Up to n bytes into buf; 0 at the end, or after a failure (Failed()).
  size_t Read(char* buf, size_t n);
  // At most most bytes, appended to out; false after a failure.
  bool ReadUpTo(std::string& out, size_t most);
  bool Failed() const { return !error_.empty(); }
  // The system's text of the last failure.
  const std::string& Error() const { return error_; }

 private:
  std::FILE* file_ = nullptr;
  bool owned_ = false;
  std::string error_;
};
