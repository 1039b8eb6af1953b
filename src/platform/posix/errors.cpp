// Error numbers on POSIX: errno values, and the Windows Sockets rows that
// show them.
#include <cerrno>

#include "platform/os.h"

namespace platform::os {

// Portable names for the errno values callers compare against; on POSIX they are errno itself, so
// SysError results match them directly.
const int32_t kErrInterrupted = EINTR;
const int32_t kErrWouldBlock = EWOULDBLOCK;
const int32_t kErrTimedOut = ETIMEDOUT;
const int32_t kErrInProgress = EINPROGRESS;
const int32_t kErrConnReset = ECONNRESET;
const int32_t kErrNotConnected = ENOTCONN;
const int32_t kErrNotSupported = EOPNOTSUPP;

// Treats both descriptor limits (per process and system wide) and buffer or memory exhaustion as
// one kind of failure.
bool IsOutOfResources(int32_t code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Maps an errno to the Windows Sockets number of the same meaning, so errors show in that
// numbering. Codes of 10000 and above are taken as already in it and pass through. An errno
// without a row comes back unchanged: EINTR gives 10004, while ENOENT stays as it is.
int32_t WinsockRow(int32_t code) {
  if (code >= 10000) return code;
  switch (code) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // Where EAGAIN equals EWOULDBLOCK, as on Linux, it shares this row.
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return code;
  }
}

}  // namespace platform::os
