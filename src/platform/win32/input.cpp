// Payload input on Windows: a file or standard input, read for its bytes.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

using win32::inputReading;

int32_t OpenInput(const char* path, TInput& in) {
  in = TInput{};
  int fd = -1;
  if (path == nullptr) {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    fd = ::_fileno(stdin);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || fd < 0) {
      in.Pending = EBADF;
      return 0;
    }
    (void)::_setmode(fd, _O_BINARY);  // line ends stay as they are
  } else {
    fd = ::_open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return errno != 0 ? errno : ENOENT;
    in.Owned = true;
  }
  in.Fd = fd;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime gives the handle as an integer
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  in.MayStall = ::GetFileType(h) != FILE_TYPE_DISK;
  return 0;
}

int32_t ReadInput(TInput& in, char* buf, size_t n, TSocket stop, size_t& got) {
  got = 0;
  if (in.Pending != 0) return in.Pending;
  const bool cancellable = in.MayStall && stop != kInvalidSocket;
  // A pipe cannot be waited on with the stop: the interrupt's handler
  // cancels the read instead, for as long as it is under way.
  if (cancellable) {
    inputReading.store(true);
    if (Interrupted()) {
      inputReading.store(false);
      return EINTR;
    }
  }
  errno = 0;
  const int k = ::_read(in.Fd, buf, static_cast<unsigned>(std::min<size_t>(n, INT_MAX)));
  const int32_t code = k < 0 ? (errno != 0 ? errno : EIO) : 0;
  if (cancellable) inputReading.store(false);
  if (cancellable && Interrupted()) return EINTR;
  if (k < 0) return code;
  got = static_cast<size_t>(k);
  return 0;
}

void CloseInput(TInput& in) {
  if (in.Owned && in.Fd >= 0) (void)::_close(in.Fd);
  in = TInput{};
}

// TransmitFile would need the file as a Windows handle and an overlapped
// or blocking socket: a file is read and sent here.
int32_t SendFromInput(TSocket, TInput&, size_t, size_t& sent) {
  sent = 0;
  return kErrNotSupported;
}

}  // namespace platform::os
