// The Winsock table: ws2_32.dll loaded at run time, each entry point looked
// up once.
#include "platform/win32/internal.h"

namespace platform::os::win32 {

namespace {

template <class Fn>
bool Entry(HMODULE lib, const char* name, Fn& out) {
  FARPROC p = ::GetProcAddress(lib, name);
  // Through void(*)(): the one function pointer type GCC lets any other
  // be cast from and to without a warning.
  out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
  return p != nullptr;
}

// Loads ws2_32.dll, looks up every entry point and starts Winsock 2.2;
// nullptr if any step fails. The library stays loaded for the process.
const Winsock* Load() {
  HMODULE lib = ::LoadLibraryA("ws2_32.dll");
  if (lib == nullptr) return nullptr;
  static Winsock ws;
  bool ok = Entry(lib, "WSAStartup", ws.WSAStartup) &&
            Entry(lib, "WSAGetLastError", ws.WSAGetLastError) &&
            Entry(lib, "WSASetLastError", ws.WSASetLastError) &&
            Entry(lib, "WSASocketW", ws.WSASocketW) && Entry(lib, "closesocket", ws.closesocket) &&
            Entry(lib, "bind", ws.bind) && Entry(lib, "connect", ws.connect) &&
            Entry(lib, "listen", ws.listen) && Entry(lib, "accept", ws.accept) &&
            Entry(lib, "send", ws.send) && Entry(lib, "sendto", ws.sendto) &&
            Entry(lib, "recv", ws.recv) && Entry(lib, "recvfrom", ws.recvfrom) &&
            Entry(lib, "shutdown", ws.shutdown) && Entry(lib, "ioctlsocket", ws.ioctlsocket) &&
            Entry(lib, "setsockopt", ws.setsockopt) && Entry(lib, "getsockopt", ws.getsockopt) &&
            Entry(lib, "getsockname", ws.getsockname) &&
            Entry(lib, "getpeername", ws.getpeername) && Entry(lib, "select", ws.select) &&
            Entry(lib, "WSAPoll", ws.WSAPoll) && Entry(lib, "WSAIoctl", ws.WSAIoctl) &&
            Entry(lib, "getaddrinfo", ws.getaddrinfo) &&
            Entry(lib, "freeaddrinfo", ws.freeaddrinfo) &&
            Entry(lib, "getnameinfo", ws.getnameinfo) && Entry(lib, "inet_pton", ws.inet_pton);
  WSADATA data{};
  if (!ok || ws.WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    ::FreeLibrary(lib);
    return nullptr;
  }
  return &ws;
}

}  // namespace

// The table, loaded on the first call from whichever thread comes first.
const Winsock* Api() {
  static const Winsock* const ws = Load();
  return ws;
}

}  // namespace platform::os::win32
