#include "system_sockets.h"

#include <cstdint>

#include "winsock_win32.h"

namespace testing_support {

using namespace win32;

int OpenSockets() {
  // Windows lists no sockets per process; a socket is a handle, and handle
  // values are small multiples of 4, so ask each one whether it is a socket.
  int n = 0;
  for (uintptr_t h = 4; h < (1u << 16); h += 4) {
    int type = 0;
    int len = sizeof(type);
    if (::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                     &len) == 0)
      ++n;
  }
  return n;
}

}  // namespace testing_support
