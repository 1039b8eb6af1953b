// The OS boundary: the primitives that the modules above are written over,
// implemented once per system (posix/, win32/: a file per concern, chosen
// by the build). Each is one system call or a fixed short sequence;
// each converts its result to a last-error code here, so the portable files
// never see errno or WSAGetLastError(). Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "os_types.h"

namespace platform::os {

// ---- process and console ----------------------------------------------------

// Loads and starts the socket library, turns SIGPIPE off and the like.
// False if sockets cannot be used. Where standard input, output or error
// can be missing (POSIX: descriptors 0, 1 and 2 closed by the caller), the
// first socket or wake-up made finds out and opens each missing one on the
// null device, so that nothing made takes its number and receives what is
// written to standard output. tuning sets the heap's thresholds (where the
// C library takes them) and the own stacks of the threads started later.
bool Startup(const TStartupTuning& tuning);
const char* TargetName();
// Writes all of p[0..n) to standard output, unaltered; stops at a failure
// (closed or broken output, a full disk). How many bytes went out: n,
// unless it failed. A stdout left in non-blocking mode (POSIX O_NONBLOCK, a
// Windows pipe in PIPE_NOWAIT mode) is waited on while full, as a blocking
// one would be: a slow reader loses nothing.
size_t WriteStdout(const char* p, size_t n);
// WriteStdout of parts[0..count) one after another, as one write where the
// system allows (POSIX: writev; Windows: the parts joined, one write).
// False if it stopped at a failure.
bool WriteStdoutParts(const std::string_view* parts, size_t count);
// From now on the first interrupt (SIGINT or SIGTERM; Windows: Ctrl+C or
// Ctrl+Break) does not end the process: it is kept for Interrupted() and
// signals wake (SignalWake). Every later one has its default effect and ends
// the process at once. A signal the process was started with ignored stays
// ignored. False if nothing could be caught.
bool CatchInterrupts(TSocket wake);
bool Interrupted();
// Ends the process as the caught interrupt ends a program that does not
// catch it (POSIX: killed by that signal; Windows: STATUS_CONTROL_C_EXIT).
// Returns if none was caught.
void EndByInterrupt();
// Full path of the running executable; empty if the system cannot tell.
std::string ExecutablePath();
// Whether standard output is a file on disk: a write to it never waits for
// a reader (unlike a pipe, a socket or a terminal).
bool StdoutIsFile();

// ---- payload input -------------------------------------------------------------

// A file, or standard input, read for its bytes (TInput). The codes of
// these calls are errno values on every system (strerror's texts).
// Opens path for reading in binary mode; nullptr is standard input, whose
// descriptor closed at the program's start is a read failure (EBADF), not
// the null device held in its place.
int32_t OpenInput(const char* path, TInput& in);
// One read of up to n bytes into buf: got 0 with result 0 is the end. When
// a read may wait, it waits only as long as stop (if valid) is not
// readable: a stop then returns kErrInterrupted with nothing read.
int32_t ReadInput(TInput& in, char* buf, size_t n, TSocket stop, size_t& got);
void CloseInput(TInput& in);
// Sends up to len bytes of in, a regular file opened by path, from where
// its reads stand straight to s, without waiting and without copying them
// through this process (Linux: sendfile()); sent is what s took, and the
// reads go on after it. sent 0 with result 0 is the end of the file;
// kErrWouldBlock: s (non-blocking) can take nothing at once;
// kErrNotSupported: not for this file or system (read and send the rest
// instead; a failure of the file itself is then what the next read reports).
int32_t SendFromInput(TSocket s, TInput& in, size_t len, size_t& sent);

// ---- threads ------------------------------------------------------------------

// Runs entry(arg) on a new thread that holds interrupts back from its first
// step (POSIX: SIGINT and SIGTERM), so that they go to the main thread, the
// one that waits for them. It runs on a free stack of those Startup was
// given, or on one of the system's when none is left. 0, or the system's
// error when it cannot make the thread.
int32_t StartThread(void (*entry)(void*), void* arg, TThreadHandle& thread);
// Waits until a started thread has ended; no effect on one that is not.
void JoinThread(TThreadHandle& thread);

// ---- clock and locale ---------------------------------------------------------

// The user's locale choice of a leading zero for hours and the time
// separator; the fallbacks of TimeFormat where the locale says nothing.
TimeFormat ReadLocaleTimeFormat();
// Local wall-clock time of t; false if the system cannot convert it.
bool LocalTime(std::time_t t, LocalClock& out);

// ---- error numbers ----------------------------------------------------------------

// The system's numbers for the conditions the portable code tests.
extern const int32_t kErrInterrupted;
extern const int32_t kErrWouldBlock;
extern const int32_t kErrTimedOut;
// A connect on a non-blocking socket that goes on in the background.
extern const int32_t kErrInProgress;
extern const int32_t kErrConnReset;
extern const int32_t kErrNotConnected;
extern const int32_t kErrNotSupported;
bool IsOutOfResources(int32_t code);
// The Windows Sockets number whose text describes code (its row in
// SocketErrorText); codes without a row come back unchanged.
int32_t WinsockRow(int32_t code);

// ---- resolver ---------------------------------------------------------------------

// One getaddrinfo() call; the first result goes to out. Returns 0 or the
// resolver's failure as a Windows Sockets number (11001..11004, 10044,
// 10047, 10109; a system failure as its error code).
int32_t Resolve(const char* host, const char* port, int family, int socktype, int protocol,
                int flags, TResolved& out);
// Whether text is a numeric address literal of family (inet_pton); if so,
// its address goes to addr (an in_addr or in6_addr), when addr is set.
bool IsAddressLiteral(int family, const char* text, void* addr = nullptr);
// Numeric host text of an IPv6 address (getnameinfo NI_NUMERICHOST).
bool NumericHost6(const sockaddr_storage& sa, std::string& out);

// ---- sockets --------------------------------------------------------------------

// socket(), not inherited by child processes; with nonBlocking, in the
// mode of SetNonBlocking from the start.
int32_t OpenSocket(int family, int socktype, int protocol, TSocket& out, bool nonBlocking = false);
// close()/closesocket(); leaves the thread's last error as it was.
void CloseSocket(TSocket s);
int32_t Bind(TSocket s, const sockaddr_storage& addr, socklen_t len);
// connect(), retried when a signal interrupts it.
int32_t Connect(TSocket s, const sockaddr_storage& addr, socklen_t len);
// Connects datagram socket s to addr, so that from then on only addr's
// datagrams reach it, where those already queued stay to be read (POSIX);
// kErrNotSupported where the system does not say that they stay (Windows).
int32_t ConnectKeepingQueued(TSocket s, const sockaddr_storage& addr, socklen_t len);
int32_t Listen(TSocket s, int backlog);
// accept(); conn is kInvalidSocket on failure; peer is the address that
// accept() returned.
int32_t Accept(TSocket listener, TSocket& conn, sockaddr_storage& peer);
// One send() of at most len bytes without raising SIGPIPE; sent is what
// the system took. Interrupted calls are retried. With now, never blocks:
// kErrWouldBlock when the system can take nothing at once, else sent may be
// less than len (what fitted).
int32_t Send(TSocket s, const char* data, size_t len, bool now, size_t& sent);
// One sendto() of the whole datagram.
int32_t SendTo(TSocket s, const char* data, size_t len, const sockaddr_storage& to,
               socklen_t toLen);
// The same datagram up to count times (at most 64), back to back (one
// sendmmsg() where the system has it); sent is how many went out. A failure
// after some went out is not returned: the next call meets it.
int32_t SendToMany(TSocket s, const char* data, size_t len, const sockaddr_storage& to,
                   socklen_t toLen, size_t count, size_t& sent);
// One recv(). With now, never blocks: kErrWouldBlock when nothing is
// queued. got = 0 with result 0 is the peer's orderly close.
int32_t Recv(TSocket s, char* buf, size_t len, bool now, size_t& got);
// One datagram's place for RecvFromMany: Buf[0..Cap) to fill; Len and From
// are set for each datagram taken.
struct TRecvSlot {
  char* Buf = nullptr;
  size_t Cap = 0;
  size_t Len = 0;
  sockaddr_storage From;  // written by the receive; not cleared for each call
};
// Takes up to count datagrams queued now, in arrival order, without waiting
// (one recvmmsg() where the system has it). got = 0 with kErrWouldBlock when
// none is queued; a failure after some datagrams were taken is left for
// the next call.
int32_t RecvFromMany(TSocket s, TRecvSlot* slots, size_t count, size_t& got);
// Has a UDP socket report an ICMP error (port unreachable) for a datagram it
// sent, to any destination, as the failure of a later receive. Linux needs
// IP_RECVERR for that on an unconnected socket; Windows does it unasked;
// elsewhere such errors stay unseen.
int32_t ReportIcmpErrors(TSocket s, int family);
// Connections queued at listener s and not yet accepted, where the system
// tells (Linux); false where it cannot.
bool QueuedConnections(TSocket listener, int& n);
// shutdown() of the sending direction.
int32_t ShutdownSend(TSocket s);
// FIONREAD: bytes readable now.
int32_t ReadableBytes(TSocket s, int& n);
int32_t SetLinger(TSocket s, bool on, int seconds);
// Lets a listener bind a port whose earlier connections wait out TIME_WAIT
// (POSIX refuses that bind; Windows does not, and its SO_REUSEADDR would
// let a second listener share the port, so there it does nothing). A port
// another program listens on stays refused either way.
int32_t AllowBindOverTimeWait(TSocket s);
// Non-blocking mode on or off: Accept, Send and Recv then return
// kErrWouldBlock instead of waiting. (Connections accepted from a
// non-blocking listener may inherit the mode; callers must not rely on
// either.)
int32_t SetNonBlocking(TSocket s, bool on);
int32_t SetReceiveBuffer(TSocket s, int bytes);
// Datagrams the system dropped on the way to s so far (its receive buffer
// full, mostly); kErrNotSupported where the system does not count them.
int32_t ReceiveDrops(TSocket s, uint32_t& drops);
int32_t LocalAddress(TSocket s, sockaddr_storage& out);
// The socket's pending error (SO_ERROR) into code; reading clears it.
int32_t PendingError(TSocket s, int32_t& code);

// ---- broadcast, multicast and hop limits ---------------------------------------

// Lets datagram socket s send to broadcast addresses (SO_BROADCAST).
int32_t AllowBroadcast(TSocket s);
// The TTL (IPv6: hop limit) of what s sends, unicast and multicast alike.
int32_t SetHopLimit(TSocket s, int family, int hops);
// Multicast from s leaves from the interface that holds local (IPv4), or
// that of local's scope or, where the system tells, that holds it (IPv6);
// otherwise the system picks.
int32_t SetMulticastInterface(TSocket s, const sockaddr_storage& local);
// Joins group on s, on the interface that local picks as above (the
// group's own scope first, for IPv6); local of no family: the system's
// choice.
int32_t JoinGroup(TSocket s, const sockaddr_storage& group, const sockaddr_storage& local);
// An IPv6 socket for IPv6 only: it can share its port with an IPv4 one.
int32_t SetIpv6Only(TSocket s);

// Waits up to timeoutMs until a or b (each may be kInvalidSocket, not both)
// is readable (for a: also closed or failed). 0 with both flags false is a
// time-out; a failure returns its code.
int32_t WaitReadable(TSocket a, TSocket b, int timeoutMs, bool& aReady, bool& bReady);

// Waits up to timeoutMs until one of watch[0..count) is readable (for a
// listener: a connection is queued; for a connection: data, the peer's
// close or a failure) and sets the Ready flag of each, and the Ended flag
// of a connection whose peer has shut down its side, where the system
// tells; result 0 with no flag set is a time-out; a failure returns its
// code. Handles may be sockets or the read end of a wake-up; count is at
// least 1.
int32_t WaitAnyReadable(TWatch* watch, size_t count, int timeoutMs);

// Waits up to timeoutMs (-1: without end) until s can take more data to
// send (also when it has failed or closed, so that the next Send reports
// why), or until stop (if valid) is readable: stopped is then set, and ready
// tells only what the same look saw of s. Both false with result 0 is a
// time-out; a failure returns its code.
int32_t WaitWritable(TSocket s, TSocket stop, int timeoutMs, bool& ready, bool& stopped);

// WaitWritable for a connect started in the background, then its outcome
// in pending (0: connected, else why not), once done is set. Where the
// wait itself tells a connect that went through (no error flagged), that
// takes no look at SO_ERROR.
int32_t WaitConnected(TSocket s, TSocket stop, int timeoutMs, bool& done, bool& stopped,
                      int32_t& pending);

// A wake-up handle pair for WaitReadable: once SignalWake(writeEnd) has
// run, readEnd stays readable. Both ends may be one handle.
int32_t OpenWake(TSocket& readEnd, TSocket& writeEnd);
void SignalWake(TSocket writeEnd);
void CloseWake(TSocket readEnd, TSocket writeEnd);

}  // namespace platform::os
