// The one interface to the operating system: sockets, console, clock and
// locale, sleeping. The logic behind it is written once (sockets.cpp,
// console.cpp, clock.cpp, socket_errors.cpp) over the primitives of os.h,
// which posix.cpp or win32.cpp provides.
//
// Namespace rule: everything in src/platform/ lives in namespace platform.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using TSocket = SOCKET;
constexpr TSocket kInvalidSocket = INVALID_SOCKET;
namespace platform {
inline constexpr std::string_view kLineEnd = "\r\n";
}
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
using TSocket = int;
constexpr TSocket kInvalidSocket = -1;
namespace platform {
inline constexpr std::string_view kLineEnd = "\n";
}
#endif

namespace platform {

// Largest piece one send() call is given, and the largest receive.
constexpr size_t kMaxSendChunk = 65536;
constexpr size_t kMaxReceive = 65536;

// A send that the destination takes nothing of for this long ends with the
// time-out error, so that a peer that never reads cannot hold a run forever.
constexpr int kSendStallMs = 10000;

// Windows Sockets error numbers that the program names in code. Every
// platform shows errors through these rows (see SocketErrorText).
namespace wsa {
constexpr int32_t kInvalidArgument = 10022;
constexpr int32_t kNoBufferSpace = 10055;
constexpr int32_t kConnReset = 10054;
constexpr int32_t kTimedOut = 10060;
constexpr int32_t kHostNotFound = 11001;
constexpr int32_t kTryAgain = 11002;
constexpr int32_t kNoRecovery = 11003;
constexpr int32_t kNoData = 11004;
constexpr int32_t kSocketTypeNotSupported = 10044;
constexpr int32_t kAddressFamilyNotSupported = 10047;
constexpr int32_t kTypeNotFound = 10109;
}  // namespace wsa

// ---- start-up ------------------------------------------------------------

// Process-wide set-up that must happen before any other call here: the
// socket library (Windows), SIGPIPE off (POSIX). Returns false if the
// socket layer cannot be used.
bool Startup();

// Name of the system the program was built for ("Linux", "Win32").
const char* TargetOSName();

// ---- console -------------------------------------------------------------

// kLineEnd, above: the platform's line end, "\r\n" on Windows, "\n"
// elsewhere.

// Writes text as one unit under the process-wide output lock, then returns;
// nothing is buffered. While the output writer runs, the text is handed to
// it instead and written at once, in the order of the hand-over, so that a
// stalled stdout holds up only the writer. Write failures (closed pipe) are
// ignored.
void WriteOut(std::string_view text);

// WriteLine: WriteOut of text followed by the line end.
void WriteLine(std::string_view text);

// WriteLine of the parts joined, without joining them where it can: stdout
// takes the parts and the line end in one gathered write. Only a hand-over
// to the writer or a batch copies them, into its one piece.
void WriteLineParts(std::initializer_list<std::string_view> parts);

// WriteOut of one answer's text. While the writer runs and more than
// maxQueuedBytes (see StartOutputWriter) wait for it, the answer is dropped
// instead, and a line "Warning: <n> answer(s) dropped, output too slow"
// takes the place of the answers dropped in a row.
void WriteAnswer(std::string_view text);

// Text that may wait for the writer before answers are dropped.
constexpr size_t kMaxQueuedOutput = size_t{64} << 20;

// Starts the output writer thread, unless stdout is a file (which never
// stalls); false (output stays direct) when no thread can be made. Once it
// runs, no caller waits on stdout.
bool StartOutputWriter(size_t maxQueuedBytes = kMaxQueuedOutput);

// Waits until the writer has written everything handed to it (as long as
// stdout takes it), then ends it; output is direct again. Does nothing
// without a writer.
void FinishOutput();

// Collects what this thread writes, while the batch is open, and writes it
// in one piece at Flush() (and at the end of the batch). Lines stay whole;
// a thread that is behind on its input writes less often. One batch per
// thread at a time.
class TOutputBatch {
 public:
  TOutputBatch();
  ~TOutputBatch();
  TOutputBatch(const TOutputBatch&) = delete;
  TOutputBatch& operator=(const TOutputBatch&) = delete;
  void Flush();
  size_t Pending() const { return text_.size(); }

  // What the batch holds: text, and how many answers it counts.
  void Append(std::string_view text, bool answer);

 private:
  std::string text_;
  size_t answers_ = 0;
};

// Holds the output lock for a scope, so that what this thread writes inside
// it (the lock is recursive) comes before any other thread's next line.
class TOutputHold {
 public:
  TOutputHold();
  ~TOutputHold();
  TOutputHold(const TOutputHold&) = delete;
  TOutputHold& operator=(const TOutputHold&) = delete;
};

// Full path of the running executable, empty if the system cannot tell.
std::string ExecutablePath();

// ---- clock -----------------------------------------------------------------

struct TimeFormat {
  bool LeadingZeroHour = false;
  char Separator = ':';
};

// Reads the locale's hour format from a strftime-style time format
// ("%H:%M:%S"); an empty or unusable format gives the fallbacks.
TimeFormat TimeFormatFromPattern(std::string_view pattern);

// The time format of the user's locale, read once, on first use.
const TimeFormat& LocaleTimeFormat();

struct LocalClock {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

LocalClock LocalTimeNow();

void SleepMs(int64_t ms);

// ---- sockets ---------------------------------------------------------------

// Last-error codes: 0 is success; otherwise the platform's socket error
// number (errno on POSIX, WSA numbers on Windows). Resolver failures use the
// Windows Sockets numbers 11001..11004, 10044, 10047 and 10109 everywhere.
// The platform codes of the time-out and connection-reset errors.
int32_t TimedOutCode();
int32_t ConnResetCode();

// True for codes that mean the process or system ran out of descriptors or
// memory (a condition that passes as other work finishes).
bool IsOutOfResources(int32_t code);

// Text of a last-error code, as shown after "Error: ".
std::string SocketErrorText(int32_t code);

// Numeric text of an address ("" for an address never recorded) and its port.
std::string AddressText(const sockaddr_storage& sa);
int AddressPort(const sockaddr_storage& sa);

// A resolved socket address.
struct TResolved {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
  int Family = AF_UNSPEC;
};

// Resolves host and port for a client socket of the given type: IPv4 and
// IPv6 literals in their family, "0.0.0.0" and "::0" as the wildcard, other
// names as IPv4 first, then IPv6. Returns 0 or the resolver's code.
int32_t ResolveClient(const std::string& host, const std::string& port,
                      int socktype, int protocol, TResolved& out);

// Resolves the IPv4 wildcard address with the given port text (number or
// service name). Returns 0 or the resolver's code.
int32_t ResolvePassive4(const std::string& port, int socktype, int protocol,
                        TResolved& out);

// Block socket: owns one OS socket, keeps the last error of its last call.
// Nothing here throws; every failure only sets LastError.
class TBlockSocket {
 public:
  TBlockSocket() = default;
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;
  virtual ~TBlockSocket();

  int32_t LastError = 0;
  TSocket Handle = kInvalidSocket;
  sockaddr_storage LocalSin{};
  sockaddr_storage RemoteSin{};

  bool HasSocket() const { return Handle != kInvalidSocket; }

  // socket(); sets LastError. With nonBlocking, calls on it never wait
  // (see TTCPBlockSocket::Listen).
  bool CreateSocket(int family, int socktype, int protocol, bool nonBlocking = false);
  // getsockname() into LocalSin; failure leaves it unchanged.
  void RefreshLocal();
  // getpeername() into RemoteSin; failure leaves it unchanged.
  void RefreshRemote();
  // Binds the IPv4 wildcard at port text and records it in LocalSin; "0"
  // does nothing at all. A stream socket may bind over connections of an
  // earlier run in TIME_WAIT, never over another listener.
  void BindWildcard4(const std::string& port, int socktype, int protocol,
                     bool nonBlocking = false);
  // Bytes readable now (FIONREAD), at most kMaxReceive; 0 on failure.
  int ReadableBytes() const;
  // closesocket() if there is a socket; keeps LastError.
  void CloseSocket();

  int LocalPort() const { return AddressPort(LocalSin); }
};

class TTCPBlockSocket : public TBlockSocket {
 public:
  // Frees the socket through the TCP close sequence.
  ~TTCPBlockSocket() override;

  // Lookup, socket(), connect(); records the local address on success.
  void Connect(const std::string& host, const std::string& port);
  // send() until every byte is accepted, at most kMaxSendChunk per call.
  // onBlock (if set) runs once, the first time the system cannot take more
  // at once; a wait of kSendStallMs without progress ends the send with the
  // time-out error.
  void SendAll(std::string_view data, const std::function<void()>& onBlock = {});
  // Takes an accepted handle and the peer address that accept() returned
  // (still known once the peer has reset). The local address is left to
  // RefreshLocal(), for the connections that need it.
  void Adopt(TSocket handle, const sockaddr_storage& peer);
  // setsockopt(SO_LINGER); ms is turned into whole seconds.
  void SetLinger(bool on, int ms);
  // listen(SOMAXCONN); result ignored. With
  // nonBlocking, Accept() never waits: an empty queue is a failure.
  void Listen(bool nonBlocking = false);
  // accept(); kInvalidSocket on failure (LastError set). peer is the
  // connection's remote address.
  TSocket Accept(sockaddr_storage& peer);
  // Receives what is readable now or within timeoutMs, at most kMaxReceive
  // bytes; peer close is the connection-reset error, no data the time-out.
  // A time-out of 0 never waits, also on a blocking socket.
  std::string RecvPacket(int timeoutMs);
  // Graceful close: shutdown(send), 1 ms, discard what is readable, close.
  // A socket with an error is just closed.
  void CloseSequence();
  // The close sequence in two steps, for a caller that does the pause
  // itself: BeginClose() shuts down the sending side and tells whether the
  // pause is due (false: the socket has an error, or none); after it (or
  // once the peer has answered or closed), FinishClose() discards what the
  // peer sent and closes.
  bool BeginClose();
  void FinishClose();
};

class TUDPBlockSocket : public TBlockSocket {
 public:
  ~TUDPBlockSocket() override;

  TResolved Destination;

  // Lookup into Destination, then socket(). A failed lookup is reported
  // here (not masked by socket creation).
  void Connect(const std::string& host, const std::string& port);
  // Asks for a receive buffer of bytes (the system may cap it); result
  // ignored.
  void SetReceiveBuffer(int bytes);
  // One sendto() of the whole payload to Destination.
  void SendDatagram(std::string_view data);
  // A datagram taken by RecvQueued: its bytes, in the socket's buffer until
  // the next receive, and its sender.
  struct TDatagram {
    std::string_view Data;
    sockaddr_storage From;  // set by the receive; left unset before it
  };
  // Most datagrams one RecvQueued call takes.
  static constexpr size_t kMaxQueuedTake = 64;
  // Takes the datagrams queued now, up to max (at most kMaxQueuedTake), in
  // arrival order, without waiting; returns how many. With none: 0 and
  // LastError the time-out code, or the failure's code. The last sender
  // goes to RemoteSin.
  size_t RecvQueued(TDatagram* out, size_t max);

 private:
  std::unique_ptr<char[]> rxBuffer_;
};

// A handle to watch in WaitAnyReadable.
struct TWatch {
  TSocket Handle = kInvalidSocket;
  bool Ready = false;
};

// Waits up to timeoutMs until one of watch[0..count) is readable (a
// listener: a connection is queued; a connection: data, the peer's close or
// a failure; a wake-up handle: signalled) and sets each Ready flag. A failure
// counts as a time-out; with nothing to watch, it sleeps.
void WaitAnyReadable(TWatch* watch, size_t count, int timeoutMs);

// Waits until sock (if valid) or wakeFd (if valid) is readable, up to
// timeoutMs. Returns 1 if sock is readable, 0 otherwise (time-out, wake-up
// or failure).
int WaitReadable(TSocket sock, TSocket wakeFd, int timeoutMs);

// One-shot wake-up for a thread that waits in WaitReadable: once Signal()ed
// its handle stays readable. Its handles exist from Open() on, so that an
// object nobody uses holds no descriptor.
class TWakeEvent {
 public:
  TWakeEvent() = default;
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;
  // Makes the handles, once; false if the system has none to give (Fd()
  // then stays invalid and a waiter sees its time-out instead).
  bool Open();
  // Only the first call signals; the others find the handle readable.
  void Signal();
  TSocket Fd() const { return readFd_; }

 private:
  TSocket readFd_ = kInvalidSocket;
  TSocket writeFd_ = kInvalidSocket;
  std::atomic<bool> signalled_{false};
};

}  // namespace platform
