// Sockets: address texts, the resolver rules, block sockets with their send,
// receive and close sequences, readiness waits and wake-ups. Written once
// over the OS boundary (platform/os.h). Nothing here throws: every failure
// only sets the socket's LastError.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tool_limits.h"
#include "platform/os_types.h"
#include "sockets/socket_errors.h"

namespace sockets {

using platform::TResolved;
using platform::TWatch;

// Numeric text of an address ("" for an address never recorded) and its port.
std::string AddressText(const sockaddr_storage& sa);
int AddressPort(const sockaddr_storage& sa);

// Resolves host and port for a client socket of the given type: IPv4 and
// IPv6 literals in their family, "0.0.0.0" and "::0" as the wildcard, other
// names as IPv4 first, then IPv6. Returns 0 or the resolver's code; a
// number too large for a port is an unknown service (resolvers wrap it).
// beforeLookup, if given, runs first when the host is a name to look up.
int32_t ResolveClient(const std::string& host, const std::string& port, int socktype, int protocol,
                      TResolved& out, const std::function<void()>* beforeLookup = nullptr);

// Resolves the wildcard address of family (AF_INET or AF_INET6) with the
// given port text (number or service name), as ResolveClient. Returns 0 or
// the resolver's code.
int32_t ResolvePassive(int family, const std::string& port, int socktype, int protocol,
                       TResolved& out);

// What a sending socket is set up with before it connects or sends.
struct TSendSetup {
  // Bound to this local address (port: the system's choice) first; it also
  // picks the interface that multicast leaves from. "": the system's.
  std::string Source;
  bool Broadcast = false;  // may send to a broadcast address
  int Ttl = 0;             // IP TTL and multicast TTL; 0: the system's
};

// Joins the multicast group named by text on datagram socket s, on the
// interface of source ("" for the system's choice). 0, or why not.
int32_t JoinGroup(TSocket s, const std::string& group, const std::string& source);

// Block socket: owns one OS socket, keeps the last error of its last call.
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

  // socket(); sets LastError. With nonBlocking, calls on it never wait.
  bool CreateSocket(int family, int socktype, int protocol, bool nonBlocking = false);
  // getsockname() into LocalSin; failure leaves it unchanged.
  void RefreshLocal();
  // Binds the wildcard of family at port text and records it in LocalSin;
  // "0" does nothing at all. A stream socket may bind over connections of
  // an earlier run in TIME_WAIT, never over another listener. An IPv6
  // socket takes IPv6 only, beside an IPv4 one on the same port.
  void BindWildcard(int family, const std::string& port, int socktype, int protocol,
                    bool nonBlocking = false);
  void BindWildcard4(const std::string& port, int socktype, int protocol,
                     bool nonBlocking = false) {
    BindWildcard(AF_INET, port, socktype, protocol, nonBlocking);
  }
  // Applies Setup to the socket just made for destination; sets LastError.
  bool ApplySetup(const TResolved& destination, int socktype, int protocol);

  TSendSetup Setup;
  // Runs before each call that may wait long: a name lookup, or a connect
  // the system did not finish at once.
  std::function<void()> BeforeWait;
  // Bytes readable now (FIONREAD), at most kMaxTransfer; 0 on failure.
  int ReadableBytes() const;
  // closesocket() if there is a socket; keeps LastError.
  void CloseSocket();

  int LocalPort() const { return AddressPort(LocalSin); }
};

class TTCPBlockSocket : public TBlockSocket {
 public:
  // Frees the socket through the TCP close sequence.
  ~TTCPBlockSocket() override;

  // Readable once the connect and the send are to end at once (an
  // interrupt): their waits then end with kErrInterrupted. None by default.
  TSocket Stop = kInvalidSocket;
  // Bytes to send as soon as the connection is there (the caller's, alive
  // until Connect returns): a background connect not done at once is asked
  // with a send of them whether it is done, in place of a wait. FirstSent
  // says how many went out.
  std::string_view FirstBytes;
  size_t FirstSent = 0;

  // Lookup, socket(), connect(); records both addresses on success. With
  // timeoutMs of 0 or more, a connect not done by then ends with the
  // time-out error. With a time-out, a Stop or FirstBytes, the socket stays
  // non-blocking (Send and Receive never wait on it either way).
  void Connect(const std::string& host, const std::string& port, int timeoutMs = -1);
  // send() until every byte is accepted, at most kMaxTransfer per call.
  // onBlock (if set) runs once, the first time the system cannot take more
  // at once; a wait of kSendStallMs without progress ends the send with the
  // time-out error.
  void SendAll(std::string_view data, const std::function<void()>& onBlock = {});
  // Sends up to most bytes of in (a regular file) from where its reads
  // stand, the system copying them: what went out, with the same wait and
  // stall limit as SendAll. atEnd: the file has no more. unsupported: the
  // system cannot send this file so, or the file failed (read and send the
  // rest: the read then says why).
  uint64_t SendFile(platform::TInput& in, uint64_t most, bool& atEnd, bool& unsupported,
                    const std::function<void()>& onBlock = {});
  // Ends the connection with a reset, not the close sequence: the peer can
  // tell a payload cut short from a whole one.
  void Abort();
  // Takes an accepted handle and the peer address that accept() returned
  // (still known once the peer has reset). The local address is left to
  // RefreshLocal(), for the connections that need it.
  void Adopt(TSocket handle, const sockaddr_storage& peer);
  // setsockopt(SO_LINGER) with a time in whole seconds.
  void SetLinger(bool on, int seconds);
  // listen(SOMAXCONN); sets LastError.
  void Listen();
  // accept(); kInvalidSocket on failure (LastError set: the time-out error
  // when none is queued). peer is the connection's remote address.
  TSocket Accept(sockaddr_storage& peer);
  // Connections queued at this listener now, not yet accepted; -1 where
  // the system cannot tell.
  int QueuedConnections() const;
  // What is readable now into data, at most kMaxTransfer bytes, without
  // waiting: the peer's orderly close is the connection-reset error (told
  // apart from a failure, a real reset among them), nothing yet the
  // time-out. data keeps its room for the next call.
  enum class TReceived { Data, Nothing, Closed, Failed };
  TReceived Receive(std::string& data);
  // The wait of a send that the system cannot take more of at once: runs
  // onBlock the first time (blocked), then waits up to kSendStallMs for
  // room. False, with LastError set, on a stall, a Stop or a failure.
  bool AwaitRoom(bool& blocked, const std::function<void()>& onBlock);
  // Graceful close: shutdown(send), kClosePauseMs, discard what is
  // readable, close. A socket with an error is just closed.
  void CloseSequence();
  // The close sequence in two steps, for a caller that does the pause
  // itself: BeginClose() shuts down the sending side and tells whether the
  // pause is due (false: the socket has an error, or none); after it (or
  // once the peer has answered or closed), FinishClose() discards what the
  // peer sent and closes. A caller whose wait just found the socket not
  // readable passes readable false: there is nothing to discard.
  bool BeginClose();
  void FinishClose(bool readable = true);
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
  // Datagrams the system dropped on the way to this socket so far, for
  // want of room; 0 where it does not count them.
  uint32_t ReceiveDrops() const;
  // Makes the ICMP errors that come back for what it sends (port
  // unreachable) the failure of a later RecvQueued, where the system can.
  void ReportIcmpErrors();
  // From now on, only datagrams the socket sends itself reach it (a
  // connect to its own address): the queue can only shrink, and what it
  // holds stays to be taken. False where the system cannot do that, or
  // the socket has no port yet.
  bool RefuseNewSenders();
  // One sendto() of the whole payload to Destination.
  void SendDatagram(std::string_view data);
  // The payload count times (at most kMaxDatagramsPerSend) to Destination,
  // back to back; how many went out. LastError is set when none did.
  size_t SendDatagrams(std::string_view data, size_t count);
  // A datagram taken by RecvQueued: its bytes, in the socket's buffer until
  // the next receive, and its sender.
  struct TDatagram {
    std::string_view Data;
    sockaddr_storage From;  // set by the receive; left unset before it
  };
  // Takes the datagrams queued now, up to max (at most
  // kMaxDatagramsPerTake), in arrival order, without waiting; returns how
  // many. With none: 0 and LastError the time-out code, or the failure's
  // code. The last sender goes to RemoteSin.
  size_t RecvQueued(TDatagram* out, size_t max);

 private:
  std::unique_ptr<char[]> rxBuffer_;
};

// Waits up to timeoutMs until one of watch[0..count) is readable (a
// listener: a connection is queued; a connection: data, the peer's close or
// a failure; a wake-up handle: signalled) and sets each Ready flag, and
// Ended where the system tells that a peer has shut down its side. A
// failure counts as a time-out, and returns false: a flag then does not
// tell that nothing is readable. With nothing to watch, it sleeps.
bool WaitAnyReadable(TWatch* watch, size_t count, int timeoutMs);

// Waits until sock (if valid) or wakeFd (if valid) is readable, up to
// timeoutMs. Returns 1 if sock is readable, 0 otherwise (time-out, wake-up
// or failure). woken (if given) tells whether wakeFd was signalled; sock's
// readiness is read in the same look.
int WaitReadable(TSocket sock, TSocket wakeFd, int timeoutMs, bool* woken = nullptr);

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
  // Uses handles that someone else made and closes, instead of its own
  // (before Open(), which then keeps them).
  void Borrow(TSocket readEnd, TSocket writeEnd);
  // Only the first call signals; the others find the handle readable.
  void Signal();
  TSocket Fd() const { return readFd_; }

 private:
  TSocket readFd_ = kInvalidSocket;
  TSocket writeFd_ = kInvalidSocket;
  bool owned_ = true;
  std::atomic<bool> signalled_{false};
};

}  // namespace sockets
