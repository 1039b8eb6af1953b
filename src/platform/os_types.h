// The vocabulary that the OS files and the modules above them share: socket
// handles, resolved addresses, wait sets, clock and time-format types, the
// line end, and the Windows Sockets numbers that every system's errors are
// shown through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using TSocket = SOCKET;
constexpr TSocket kInvalidSocket = INVALID_SOCKET;
#else
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
using TSocket = int;
constexpr TSocket kInvalidSocket = -1;
#endif

namespace platform {

// The platform's line end.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// Windows Sockets error numbers that the program names in code. Every
// platform shows errors through these rows (see SocketErrorText).
namespace wsa {
constexpr int32_t kInvalidArgument = 10022;
constexpr int32_t kNoBufferSpace = 10055;
constexpr int32_t kHostNotFound = 11001;
constexpr int32_t kTryAgain = 11002;
constexpr int32_t kNoRecovery = 11003;
constexpr int32_t kNoData = 11004;
constexpr int32_t kSocketTypeNotSupported = 10044;
constexpr int32_t kAddressFamilyNotSupported = 10047;
constexpr int32_t kTypeNotFound = 10109;
}  // namespace wsa

// A resolved socket address.
struct TResolved {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
  int Family = AF_UNSPEC;
};

// A handle to watch in a readiness wait.
struct TWatch {
  TSocket Handle = kInvalidSocket;
  bool Ready = false;
  // A connection whose peer has shut down its sending side: nothing comes
  // after what is queued. Set only where the system tells (Linux).
  bool Ended = false;
};

// A thread started by os::StartThread, until os::JoinThread. Stays where
// it is while the thread runs (the thread reads Entry and Arg from it).
struct TThreadHandle {
  void (*Entry)(void*) = nullptr;
  void* Arg = nullptr;
#ifdef _WIN32
  HANDLE Handle = nullptr;
#else
  pthread_t Id{};
  int StackSlot = -1;          // a stack of the program's own, or -1: the system's
  bool MaskedAtStart = false;  // its attributes blocked every signal
#endif
  bool Running = false;
};

// A stack of the program's own for os::StartThread, in memory that its
// owner keeps for the process's life (POSIX: a thread on it costs no mmap
// and mprotect to start and no madvise to end; it has no guard page, so it
// is for threads with bounded frames). Windows threads take the system's.
struct TThreadStack {
  unsigned char* Bytes = nullptr;  // 16-byte aligned
  size_t Size = 0;
#ifndef _WIN32
  // Made by the first thread that takes the stack, and kept.
  pthread_attr_t Attr{};
  bool AttrMade = false;   // read and written only by the thread that holds it
  bool AttrMasks = false;  // Attr blocks every signal in the thread
#endif
  std::atomic<bool> Taken{false};
};

// What os::Startup sets up the process with.
struct TStartupTuning {
  // Blocks below this size come from the heap (glibc: M_MMAP_THRESHOLD),
  // whose freed memory is kept up to KeptFreedBytes (M_TRIM_THRESHOLD).
  int HeapBlockBytes = 0;
  int KeptFreedBytes = 0;
  // Stacks[0..StackCount) for the threads started from then on.
  TThreadStack* Stacks = nullptr;
  size_t StackCount = 0;
};

// A file, or standard input, opened by os::OpenInput.
struct TInput {
  int Fd = -1;
  bool Owned = false;     // opened there, closed by os::CloseInput
  bool MayStall = false;  // a pipe, FIFO, terminal or socket: a read may wait
  int32_t Pending = 0;    // the failure every read reports
};

struct TimeFormat {
  bool LeadingZeroHour = false;
  char Separator = ':';
};

// Reads the locale's hour format from a strftime-style time format
// ("%H:%M:%S"); an empty or unusable format gives the fallbacks.
TimeFormat TimeFormatFromPattern(std::string_view pattern);

struct LocalClock {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

}  // namespace platform
