// Socket last-error codes and their texts. A code is 0 for success,
// otherwise the platform's socket error number (errno on POSIX, WSA numbers
// on Windows); resolver failures use the Windows Sockets numbers 11001..11004,
// 10044, 10047 and 10109 everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace sockets {

// The platform code of the time-out error.
int32_t TimedOutCode();

// True for codes that mean the process or system ran out of descriptors or
// memory (a condition that passes as other work finishes).
bool IsOutOfResources(int32_t code);

// True for codes that mean the system has no such address family (a host
// without IPv6).
bool IsFamilyMissing(int32_t code);

// Text of a last-error code, as shown after "Error: ".
std::string SocketErrorText(int32_t code);

}  // namespace sockets
