// SocketErrorText for any 32-bit code: empty only for 0, the table's text
// for a Windows Sockets number or the same-named errno value, and exactly
// "Other Winsock error (<code>)" for everything else.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "console/output.h"
#include "sockets/sockets.h"

namespace {

// One row pairs a Windows Sockets number with the errno value of the same name; both columns lead
// to the same text.
struct Row {
  int32_t Wsa;
  int32_t Errno;  // 0: no POSIX error of that name
  const char* Text;
};

// Searched top to bottom, so if one code were to match two rows, the first row would win.
const Row kRows[] = {
    {10004, EINTR, "Interrupted system call"},
    {10009, EBADF, "Bad file number"},
    {10013, EACCES, "Permission denied"},
    {10014, EFAULT, "Bad address"},
    {10022, EINVAL, "Invalid argument"},
    {10024, EMFILE, "Too many open files"},
    {10035, EWOULDBLOCK, "Operation would block"},
    {10036, EINPROGRESS, "Operation now in progress"},
    {10037, EALREADY, "Operation already in progress"},
    {10038, ENOTSOCK, "Socket operation on nonsocket"},
    {10039, EDESTADDRREQ, "Destination address required"},
    {10040, EMSGSIZE, "Message too long"},
    {10041, EPROTOTYPE, "Protocol wrong type for Socket"},
    {10042, ENOPROTOOPT, "Protocol not available"},
    {10043, EPROTONOSUPPORT, "Protocol not supported"},
    {10044, ESOCKTNOSUPPORT, "Socket not supported"},
    {10045, EOPNOTSUPP, "Operation not supported on Socket"},
    {10046, EPFNOSUPPORT, "Protocol family not supported"},
    {10047, EAFNOSUPPORT, "Address family not supported"},
    {10048, EADDRINUSE, "Address already in use"},
    {10049, EADDRNOTAVAIL, "Can't assign requested address"},
    {10050, ENETDOWN, "Network is down"},
    {10051, ENETUNREACH, "Network is unreachable"},
    {10052, ENETRESET, "Network dropped connection on reset"},
    {10053, ECONNABORTED, "Software caused connection abort"},
    {10054, ECONNRESET, "Connection reset by peer"},
    {10055, ENOBUFS, "No Buffer space available"},
    {10056, EISCONN, "Socket is already connected"},
    {10057, ENOTCONN, "Socket is not connected"},
    {10058, ESHUTDOWN, "Can't send after Socket shutdown"},
    {10059, ETOOMANYREFS, "Too many references:can't splice"},
    {10060, ETIMEDOUT, "Connection timed out"},
    {10061, ECONNREFUSED, "Connection refused"},
    {10062, ELOOP, "Too many levels of symbolic links"},
    {10063, ENAMETOOLONG, "File name is too long"},
    {10064, EHOSTDOWN, "Host is down"},
    {10065, EHOSTUNREACH, "No route to host"},
    {10066, ENOTEMPTY, "Directory is not empty"},
    {10067, 0, "Too many processes"},
    {10068, EUSERS, "Too many users"},
    {10069, EDQUOT, "Disk quota exceeded"},
    {10070, ESTALE, "Stale NFS file handle"},
    {10071, EREMOTE, "Too many levels of remote in path"},
    {10091, 0, "Network subsystem is unusable"},
    {10092, 0, "Winsock DLL cannot support this application"},
    {10093, 0, "Winsock not initialized"},
    {10101, 0, "Disconnect"},
    {11001, 0, "Host not found"},
    {11002, 0, "Non authoritative - host not found"},
    {11003, 0, "Non recoverable error"},
    {11004, 0, "Valid name, no data record of requested type"},
};

// Gives the text the checks demand for a code. It tries the two columns of each row in table
// order. A code that matches no row gets the fallback, for example -7 gives "Other Winsock error
// (-7)" with the sign kept by std::to_string.
std::string Expected(int32_t code) {
  // Zero must return before the scan: rows with Errno 0 would otherwise match it, and code 0 would
  // get "Too many processes" from row 10067.
  if (code == 0) return "";
  for (const Row& r : kRows)
    if (r.Wsa == code || r.Errno == code) return r.Text;  // code != 0 here
  return "Other Winsock error (" + std::to_string(code) + ")";
}

}  // namespace

// The table's neighbourhood once, whatever the fuzzer picks later.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Runs once before any input. The small range covers zero, negative codes and the usual errno
  // values.
  for (int32_t code = -256; code <= 256; ++code)
    FUZZ_CHECK(sockets::SocketErrorText(code) == Expected(code));
  // Covers every Windows Sockets number in the table, and the gaps between them such as 10072 to
  // 10090, which must give the fallback text.
  for (int32_t code = 9990; code <= 11100; ++code)
    FUZZ_CHECK(sockets::SocketErrorText(code) == Expected(code));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t code = 0;
  // Up to four bytes are copied into the low-addressed end of code, and the rest stay zero. On a
  // little-endian host, the single byte 0x07 gives 7. Empty input leaves code at 0, so the text
  // must be empty.
  if (size > 0) std::memcpy(&code, data, size < sizeof(code) ? size : sizeof(code));
  const std::string text = sockets::SocketErrorText(code);
  // States the empty-only-for-zero rule on its own, apart from the table comparison below.
  FUZZ_CHECK(text.empty() == (code == 0));
  FUZZ_CHECK(text == Expected(code));
  return 0;
}
