// A payload read from a file, or from standard input, a piece at a time:
// a large file never needs to be held whole, hex text included.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "console/input.h"
#include "hex.h"
#include "platform/os_types.h"

class TPayloadFile {
 public:
  TPayloadFile() = default;
  TPayloadFile(const TPayloadFile&) = delete;
  TPayloadFile& operator=(const TPayloadFile&) = delete;
  ~TPayloadFile();

  // Opens path for reading ("-": standard input, in binary mode); with hex,
  // the file holds hex text and the payload is its bytes. False with
  // Error() saying why.
  bool Open(std::string_view path, bool hex);
  // A read that may wait (a pipe, a FIFO) ends once stop is readable.
  void SetStop(TSocket stop) { stop_ = stop; }

  // The next piece of the payload (at most limits::kMaxTransfer bytes of
  // the file), valid until the next call. Empty also before the end (hex
  // text of blanks only): Done() tells the end.
  std::string_view Next();
  // The file itself while its bytes are the payload (not hex text) and not
  // all read: for a send straight from it, which the system may refuse for
  // all but a regular file opened by path. nullptr otherwise.
  platform::TInput* Direct();
  // Such a send reached the end of the file.
  void EndReached() { state_ = TState::End; }
  // No more pieces: the end, a failure, a stop or invalid hex text.
  bool Done() const { return state_ != TState::Reading; }
  bool Failed() const { return state_ == TState::Failed; }
  bool Stopped() const { return state_ == TState::Stopped; }
  bool Invalid() const { return state_ == TState::Invalid; }
  // The system's text of the failure to open or read.
  const std::string& Error() const { return error_; }

 private:
  enum class TState { Reading, End, Failed, Stopped, Invalid };

  console::TInputFile in_;
  std::unique_ptr<char[]> buffer_;
  std::string decoded_;
  THexDecoder decoder_{true};
  bool hex_ = false;
  TSocket stop_ = kInvalidSocket;
  TState state_ = TState::Reading;
  std::string error_;
};
