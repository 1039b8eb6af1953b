// A payload read from a file or standard input.
#include "payload_file.h"

#include <cerrno>
#include <system_error>

#include "platform/os.h"
#include "tool_limits.h"

namespace os = platform::os;

namespace {

// Renders an errno value as the standard library's generic-category text.
std::string SystemText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

TPayloadFile::~TPayloadFile() {
  if (open_) os::CloseInput(in_);
}

bool TPayloadFile::Open(std::string_view path, bool hex) {
  error_.clear();
  hex_ = hex;
  state_ = TState::Reading;
  // A path with a NUL in it names no file (the system would cut it short).
  if (path.find('\0') != std::string_view::npos || path.empty()) {
    error_ = SystemText(ENOENT);
    state_ = TState::Failed;
    return false;
  }
  const std::string name(path);
  // "-" passes nullptr, which opens standard input.
  if (const int32_t code = os::OpenInput(path == "-" ? nullptr : name.c_str(), in_);
      code != 0) {
    error_ = SystemText(code);
    state_ = TState::Failed;
    return false;
  }
  open_ = true;
  return true;
}

std::string_view TPayloadFile::Next() {
  if (Done() || !open_) return {};
  // Allocated once on the first read and reused, so each returned view holds only until the next
  // call.
  if (!buffer_) buffer_.reset(new char[limits::kMaxTransfer]);
  size_t got = 0;
  const int32_t code = os::ReadInput(in_, buffer_.get(), limits::kMaxTransfer, stop_, got);
  // The stop handle turned readable: reading ends as Stopped, not as a failure.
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
  // An empty result here need not be the end: a piece of blanks, or one digit held for its pair,
  // decodes to nothing.
  decoded_.clear();
  // On an invalid pair the bytes before it are still returned.
  if (!decoder_.Feed(text, decoded_)) state_ = TState::Invalid;
  return decoded_;
}
