// What the POSIX files of the OS boundary share among themselves: the
// error conversion, the send and poll flags, and the descriptors that one
// file makes and others look at. Not part of the OS contract (os.h).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/os_types.h"

namespace platform::os::posix {

// Every failed call becomes a last-error code here.
inline int32_t SysError() { return errno == 0 ? EIO : errno; }

inline int32_t Result(int rc) { return rc == 0 ? 0 : SysError(); }

inline sockaddr* Raw(sockaddr_storage& sa) { return reinterpret_cast<sockaddr*>(&sa); }
inline const sockaddr* Raw(const sockaddr_storage& sa) {
  return reinterpret_cast<const sockaddr*>(&sa);
}

#ifdef AMBREL_HAVE_MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;     // SIGPIPE is ignored (Startup), or SO_NOSIGPIPE is set
#endif

#ifdef AMBREL_HAVE_POLLRDHUP
constexpr short kPollEnded = POLLRDHUP;
#else
constexpr short kPollEnded = 0;  // a peer's end is then never told apart
#endif

// Moves new descriptors fds[0..n) off the numbers of closed standard ones
// and holds those on /dev/null; only the first descriptors the program
// makes are looked at (process.cpp). 0, or the error that left them closed.
int32_t SettleStandard(int* fds, size_t n);
// Whether standard descriptor fd was found closed and is held on /dev/null.
bool StandardHeldOnNull(int fd);

// Blocks every signal on the calling thread (process.cpp).
void HoldSignals();
// Gives the threads made with attr every signal blocked from their start,
// where the system can (thread_mask_*.cpp); false: they must call
// HoldSignals themselves.
bool HoldSignalsByAttr(pthread_attr_t& attr);

// Malloc tuning of Startup, where the C library takes it (heap_*.cpp).
void TuneHeap(const TStartupTuning& tuning);
// The own stacks that StartThread takes from (threads.cpp).
void UseThreadStacks(TThreadStack* stacks, size_t count);

// What the Linux socket flags give a new socket where they are missing:
// not inherited by child processes; and no SIGPIPE where only a socket
// option turns it off. On failure the socket is closed.
int32_t Prepare(int fd);

// The failure of a datagram receive (errno), after reading the socket's
// error queue so that an ICMP error is seen once.
int32_t ReceiveFailure(TSocket s);
// Drops a receive failure held for s (recv_many_*.cpp), so that a later
// socket of the same number does not see it.
void ForgetHeldFailure(TSocket s);

}  // namespace platform::os::posix
