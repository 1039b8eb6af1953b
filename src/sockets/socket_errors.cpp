// Socket error codes and their texts.
#include "sockets/socket_errors.h"

#include "platform/os.h"

namespace sockets {

namespace os = platform::os;

// Returns os::kErrTimedOut, the value the socket classes store in LastError when a wait or a
// non-blocking receive ends with nothing, so callers can tell "nothing yet" from a real failure by
// comparing against this.
int32_t TimedOutCode() { return os::kErrTimedOut; }
// Checks both the code itself and its WinsockRow mapping, so it matches whether the code arrives
// as a Windows Sockets number, as resolver failures do on every platform, or as the platform's own
// number.
bool IsFamilyMissing(int32_t code) {
  return code == platform::wsa::kAddressFamilyNotSupported ||
         platform::os::WinsockRow(code) == platform::wsa::kAddressFamilyNotSupported;
}

// Only forwards to the OS layer, which decides which platform codes count as running out of
// resources.
bool IsOutOfResources(int32_t code) { return os::IsOutOfResources(code); }

std::string SocketErrorText(int32_t code) {
  // Success has no text, so it never reaches the default branch and reads as an unknown error.
  if (code == 0) return {};
  // The switch is keyed on os::WinsockRow(code), not on the code itself, so every platform's codes
  // share this one table of Windows Sockets numbers.
  switch (os::WinsockRow(code)) {
    case 10004: return "Interrupted system call";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on nonsocket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for Socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket not supported";
    case 10045: return "Operation not supported on Socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported";
    case 10048: return "Address already in use";
    case 10049: return "Can't assign requested address";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Software caused connection abort";
    case 10054: return "Connection reset by peer";
    case 10055: return "No Buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after Socket shutdown";
    case 10059: return "Too many references:can't splice";
    case 10060: return "Connection timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name is too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Directory is not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disk quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network subsystem is unusable";
    case 10092: return "Winsock DLL cannot support this application";
    case 10093: return "Winsock not initialized";
    case 10101: return "Disconnect";
    case 11001: return "Host not found";
    case 11002: return "Non authoritative - host not found";
    case 11003: return "Non recoverable error";
    case 11004: return "Valid name, no data record of requested type";
    // Shows the original code rather than its row, so an unlisted error still names the number the
    // platform gave.
    default: return "Other Winsock error (" + std::to_string(code) + ")";
  }
}

}  // namespace sockets
