// Every limit of the tool in one place: sizes, counts and times that bound
// what a run holds or how long it waits. Includes nothing; the modules above
// the OS boundary use it, and hand the boundary the values it needs.
#pragma once

#include <cstddef>

namespace limits {

// ---- transfers ---------------------------------------------------------------

// The most one send() or receive call moves: more than any datagram holds.
constexpr size_t kMaxTransfer = size_t{64} << 10;
// The most of a regular file the system sends straight from it between two
// looks at an interrupt (a few milliseconds on a fast link).
constexpr size_t kFileSendPiece = size_t{4} << 20;
// Datagrams taken from the queue in one receive call.
constexpr size_t kMaxDatagramsPerTake = 64;
// A send that the destination takes nothing of for this long ends with the
// time-out error, so that a peer that never reads cannot hold a run forever.
constexpr int kSendStallMs = 10000;
// Receive buffer asked for the UDP service, and for the sending socket with
// -r: room for a burst that arrives while no thread takes it (the default
// holds a few milliseconds of small datagrams).
constexpr int kUdpReceiveBuffer = 4 << 20;

// The most rounds one run sends (-n): each costs a few bytes of memory
// until the end, for its figures.
constexpr unsigned kMaxRounds = 10000000;
// Datagrams of one round each sent in one call, back to back (-i 0).
constexpr size_t kMaxDatagramsPerSend = 64;

// ---- closing a connection --------------------------------------------------------

// The pause between shutting down the sending side and closing, for the
// peer to answer or close.
constexpr int kClosePauseMs = 1;
// What the close discards of the peer's unread data: reads of this size, at
// most this many, so that a flooding peer cannot hold the close.
constexpr size_t kDrainReadBytes = 4096;
constexpr int kMaxDrainReads = 256;

// ---- receive services ----------------------------------------------------------

// The longest one wait of a service lasts: a stop is seen within this time
// even where no wake-up handle could be made.
constexpr int kLongestServiceWaitMs = 1000;
// How long an accepted connection may take to send its first data.
constexpr int kFirstDataWaitMs = 1000;
// Connections taken from the listen queue per pass, so that the open ones
// are served in between while connections pour in.
constexpr int kAcceptsPerPass = 256;
// Accepting pauses this long when the process has no descriptor (or
// memory) left for a queued connection, unless a connection closes first.
constexpr int kOutOfResourcesPauseMs = 10;
// Every pass watches every open connection. Above this many, passes are
// spaced out by 1 ms per this many (at most kMaxPassGapMs), so that the
// watching stays a fraction of the work while a storm of silent peers waits
// out its second.
constexpr size_t kConnectionsPerGapMs = 256;
constexpr int kMaxPassGapMs = 10;
// At the stop, where the system cannot tell how many connections are
// queued: how many are still taken at most. A listen queue of SOMAXCONN
// (4096) holds one more on Linux, up to half as many more on the BSDs;
// those queued at the stop come first.
constexpr int kMaxRemainingConnections = 4096 * 3 / 2 + 1;
// At the stop, the datagrams queued then are taken: at most what a receive
// buffer of kUdpReceiveBuffer holds (Linux keeps twice what is asked, and
// counts more than 256 bytes for any datagram), in takes of
// kMaxDatagramsPerTake. Where the system cannot shut new senders out, for
// this long only instead.
constexpr size_t kMaxRemainingUdpTakes =
    size_t{2} * kUdpReceiveBuffer / 256 / kMaxDatagramsPerTake + 1;
constexpr int kTakeRemainingUdpMs = 100;
// Pause after a failed datagram receive, so that a failing socket cannot
// spin.
constexpr int kReceiveFailurePauseMs = 1;

// ---- threads -------------------------------------------------------------------

// Threads that run on stacks of the program's own (POSIX): a run has at most
// two, the receive service and the output writer; one more gets a stack
// from the system. Their own stacks cost no call to make or to give back.
constexpr int kOwnThreadStacks = 2;
// Each is some thirty times what a service or the writer was seen to take
// (33 KiB, a batch of datagrams; 8 KiB): neither recurses.
constexpr size_t kOwnThreadStackBytes = size_t{1} << 20;

// ---- output -----------------------------------------------------------------------

// Text that may wait for the output writer before answers are dropped.
constexpr size_t kMaxQueuedOutput = size_t{64} << 20;
// The writer joins small pieces into writes of up to this size; a piece of
// half of it or more goes out as it is.
constexpr size_t kWriteUnit = size_t{64} << 10;
// Reports of one pass are written together once they hold this much: a
// whole take of queued datagrams in one write, the text held bounded.
constexpr size_t kReportBatchBytes = size_t{256} << 10;
// Blocks below this size come from the heap, whose freed memory is kept for
// the next ones (where the C library lets the tool say so): every batch of
// reports, not the receive buffer of a take of datagrams (64 x 64 KiB).
constexpr int kHeapBlockBytes = 4 << 20;
// Parts of one line written in place with one gathered write; more are
// joined first.
constexpr size_t kMaxLineParts = 7;
// After an interrupt (SIGINT, SIGTERM, Ctrl+C), what waits for stdout is
// still written for this long; what is not is counted in a warning.
constexpr int kInterruptedWriteMs = 1000;
// While the end of a run waits for a stalled stdout, it looks this often
// whether an interrupt has come.
constexpr int kCutCheckMs = 20;

// ---- texts ---------------------------------------------------------------------------

// Numbers longer than this are not read (the runtime's short-string limit).
constexpr size_t kMaxNumberText = 255;
// The run-error report is cut to this length.
constexpr size_t kMaxRunErrorText = 255;

}  // namespace limits
