// A payload read from a file or standard input.
#include "client/payload_file.h"

#include <cerrno>
#include <system_error>

#include "tool_limits.h"

namespace {

std::string SystemText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

TPayloadFile::~TPayloadFile() = default;

// Clears the error and state first, so reopening starts fresh; a failed open leaves Done() true,
// so Next() returns nothing.
bool TPayloadFile::Open(std::string_view path, bool hex) {
  error_.clear();
  hex_ = hex;
  state_ = TState::Reading;
  if (const int32_t code = in_.Open(path); code != 0) {
    error_ = SystemText(code);
    state_ = TState::Failed;
    return false;
  }
  return true;
}

platform::TInput* TPayloadFile::Direct() { return hex_ || Done() ? nullptr : &in_.Raw(); }

std::string_view TPayloadFile::Next() {
  if (Done()) return {};
  // One block, allocated at the first read and reused, so each returned piece is overwritten by
  // the next call.
  if (!buffer_) buffer_.reset(new char[limits::kMaxTransfer]);
  size_t got = 0;
  const int32_t code = in_.Read(buffer_.get(), limits::kMaxTransfer, stop_, got);
  // EINTR means stop became readable. That is Stopped, not Failed, so no error text is kept.
  if (code == EINTR) {
    state_ = TState::Stopped;
    return {};
  }
  if (code != 0) {
    error_ = SystemText(code);
    state_ = TState::Failed;
    return {};
  }
  if (got == 0) {
    state_ = TState::End;
    return {};
  }
  const std::string_view text(buffer_.get(), got);
  if (!hex_) return text;
  decoded_.clear();
  // Whatever was decoded from this piece is still returned; Invalid only makes later calls return
  // nothing.
  if (!decoder_.Feed(text, decoded_)) state_ = TState::Invalid;
  return decoded_;
}
