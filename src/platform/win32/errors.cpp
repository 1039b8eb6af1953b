// Error numbers on Windows: the Windows Sockets numbers themselves.
#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

const int32_t kErrInterrupted = WSAEINTR;
const int32_t kErrWouldBlock = WSAEWOULDBLOCK;
const int32_t kErrTimedOut = WSAETIMEDOUT;
const int32_t kErrInProgress = WSAEWOULDBLOCK;
const int32_t kErrConnReset = WSAECONNRESET;
const int32_t kErrNotConnected = WSAENOTCONN;
const int32_t kErrNotSupported = WSAEOPNOTSUPP;

bool IsOutOfResources(int32_t code) {
  return code == WSAEMFILE || code == WSAENOBUFS || code == WSA_NOT_ENOUGH_MEMORY;
}

// The system's numbers are the Winsock numbers already.
int32_t WinsockRow(int32_t code) { return code; }

}  // namespace platform::os
