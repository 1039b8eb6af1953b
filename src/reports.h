// How a run shows what happens: the send line, warnings, errors and every
// answer, as text lines (the default) or as JSON Lines (-j). Answers are
// batched per service pass; what stdout cannot take in time is counted and
// named in one notice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TCP_UDP_Servers.h"
#include "sockets/sockets.h"

// What went out, for the send line.
struct TSendInfo {
  const char* Proto = "TCP";
  int LocalPort = 0;
  std::string_view Address;   // as given
  std::string_view PortText;  // as given
  int Port = 0;               // as resolved
  bool HexMode = false;
  std::string_view Data;   // the payload as given
  std::string_view Bytes;  // the bytes sent (without a file)
  std::string_view File;   // the file they came from, if any
  uint64_t FileBytes = 0;
  uint32_t Round = 0;  // with rounds (-n): which one, from 1
};

// Whether answers hold a byte string (--match). Over a stream, the string
// may span the blocks it arrives in.
class TMatch {
 public:
  explicit TMatch(std::string pattern) : pattern_(std::move(pattern)) {}
  // Whether data holds the string.
  bool In(std::string_view data) const;
  // Whether the string ends in data, the next block of a stream whose
  // earlier bytes ended with tail; keeps in tail what the next block needs.
  bool InStream(std::string& tail, std::string_view data) const;

 private:
  std::string pattern_;
};

// The figures of a run of rounds: answered rounds, their round-trip times.
struct TRoundSummary {
  uint32_t Sent = 0;
  uint32_t Answered = 0;
  double LossPercent = 0;
  // Of the answered rounds, by nearest rank; meaningless without any.
  double MinMs = 0, MedianMs = 0, P90Ms = 0, P99Ms = 0, MaxMs = 0;
};

// The rounds of a run (-n): an answer belongs to the latest round sent
// before it came, and is measured from that round's send.
class TRoundLog {
 public:
  using Clock = std::chrono::steady_clock;

  // need: the answers that make a round answered (-e; at least 1 for the
  // figures).
  TRoundLog(uint32_t rounds, size_t need);
  // Rounds first..first+count-1 (from 0) go out now, together.
  void Sending(uint32_t first, uint32_t count);
  // The first n rounds went out (or failed to).
  void Sent(uint32_t n);
  // The round an answer that comes now belongs to, and the time since its
  // send.
  void Now(uint32_t& round, Clock::duration& since) const;
  // A counted answer of round r, shown ms after its send.
  void Answered(uint32_t r, double ms);
  // Every round was sent and got the answers it needs. wake (if set) is
  // signalled once that is so.
  bool Complete() const;
  void WakeWhenComplete(sockets::TWakeEvent* wake);
  uint32_t Sent() const;
  TRoundSummary Summary() const;

 private:
  bool CompleteLocked() const;

  mutable std::mutex lock_;
  const uint32_t total_;
  const size_t need_;
  uint32_t sent_ = 0;
  uint32_t current_ = 0;
  Clock::time_point sentAt_ = Clock::now();
  uint32_t complete_ = 0;  // rounds that got need answers
  struct TRound {
    uint32_t Answers = 0;
    float FirstMs = 0;
  };
  std::vector<TRound> rounds_;
  sockets::TWakeEvent* wake_ = nullptr;
};

// What the run came to, for the last line of JSON output.
struct TEndInfo {
  int32_t WaitMs = 0;
  double ElapsedMs = 0;
  const TRoundLog* Rounds = nullptr;  // with -n: the summary too
};

// What an answer's lines show besides the report itself.
struct TAnswerTags {
  std::chrono::steady_clock::duration Since{};  // since its send (its round's)
  uint32_t Round = 0;                           // from 1, with rounds
  bool Counted = true;                          // holds the match (always, without one)
};

class TReports : public TReportSink {
 public:
  using Clock = std::chrono::steady_clock;

  TReports();

  // An answer at the bind port, and a reply on the sending socket: added
  // to this thread's batch, shown at Flush() or once the batch is large.
  void Received(const ReceiveReport& report) override;
  void ReplyReceived(const ReceiveReport& report);
  // A reply that is the next block of a stream (TCP): with a match, tail
  // holds the stream's end before it (see TMatch::InStream).
  void ReplyReceived(const ReceiveReport& report, std::string& tail);
  // From now on, only answers that hold pattern count (toward -e).
  void SetMatch(std::string pattern);
  // A run of rounds (-n); the log lives as long as these reports.
  void StartRounds(uint32_t rounds, size_t need);
  TRoundLog* Rounds() { return rounds_.get(); }
  const TRoundLog* Rounds() const { return rounds_.get(); }
  // Writes this thread's batch in one piece. While the output writer holds
  // too much, the whole batch is dropped and counted instead.
  void Flush() override;
  // Neither the text lines nor JSON show where or at what time of day an
  // answer arrived (JSON's "ms" is taken here, from the send).
  bool NeedsLocalAddress() const override { return false; }
  bool NeedsStamp() const override { return false; }
  // The notice of answers dropped since the last batch written, if any.
  // Called once no service reports any more.
  void Finish();
  // Waits until stdout has taken everything; after an interrupt, for
  // limits::kInterruptedWriteMs more at most, and one warning counts the
  // answers left out. What is reported after it is written directly.
  void EndOutput();

  // Answers that count (all, without a match) shown (handed to the
  // output, not dropped) so far, and answers dropped in all.
  size_t Shown() const { return shown_.load(); }
  size_t Dropped() const { return droppedTotal_.load(); }
  // Answers that stdout has taken, those of them that count, and whether a
  // write to it failed (a closed pipe, a full disk): final once
  // EndOutput() has returned.
  size_t Written() const;
  size_t CountedWritten() const;
  bool OutputFailed() const;
  // Signals wake once at least n answers have been shown.
  void WakeWhenShown(size_t n, sockets::TWakeEvent* wake);
  // The time answers are measured from.
  void MarkSend() { sendTime_.store(Clock::now().time_since_epoch().count()); }

  // The lines of the run itself.
  // hold: the title goes out with the next line (console::HoldLine).
  virtual void Title(bool hold) = 0;
  virtual void Send(const TSendInfo& sent) = 0;
  // The send lines of count rounds that went out together, from
  // sent.Round on, in one write.
  virtual void Sends(const TSendInfo& sent, uint32_t count) = 0;
  // message: the text after "Warning: " or "Error: ".
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  // An error shown once already that came more times after it.
  virtual void RepeatedError(std::string_view message, uint64_t more) = 0;
  virtual void End(const TEndInfo& end) = 0;

 protected:
  // Appends one answer's text (whole lines) to out.
  virtual void Format(std::string& out, const ReceiveReport& report, bool reply,
                      const TAnswerTags& tags) = 0;
  bool Matching() const { return match_ != nullptr; }
  // The whole lines that stand for n dropped answers.
  virtual std::string DroppedNotice(size_t n) = 0;

 private:
  void Add(const ReceiveReport& report, bool reply, bool counted);

  std::atomic<size_t> dropped_{0};  // not yet named
  std::atomic<size_t> droppedTotal_{0};
  std::atomic<size_t> shown_{0};
  std::atomic<size_t> wakeAt_{0};
  std::atomic<sockets::TWakeEvent*> wake_{nullptr};
  std::atomic<Clock::rep> sendTime_{Clock::now().time_since_epoch().count()};
  size_t writtenBefore_;  // the output's count when these reports began
  size_t countedBefore_;
  std::unique_ptr<TMatch> match_;
  std::unique_ptr<TRoundLog> rounds_;
};

class TTextReports : public TReports {
 public:
  void Title(bool hold) override;
  void Send(const TSendInfo& sent) override;
  void Sends(const TSendInfo& sent, uint32_t count) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  void RepeatedError(std::string_view message, uint64_t more) override;
  void End(const TEndInfo& end) override;

 protected:
  void Format(std::string& out, const ReceiveReport& report, bool reply,
              const TAnswerTags& tags) override;
  std::string DroppedNotice(size_t n) override;
};

// One JSON object per line: events send, answer, warning, error, dropped,
// and a last end. A peer's bytes are exact in "hex"; "text" is them as
// UTF-8, invalid sequences replaced, so that no peer can break a line.
class TJsonReports : public TReports {
 public:
  void Title(bool /*hold*/) override {}
  void Send(const TSendInfo& sent) override;
  void Sends(const TSendInfo& sent, uint32_t count) override;
  void Warning(std::string_view message) override;
  void Error(std::string_view message) override;
  void RepeatedError(std::string_view message, uint64_t more) override;
  void End(const TEndInfo& end) override;

 protected:
  void Format(std::string& out, const ReceiveReport& report, bool reply,
              const TAnswerTags& tags) override;
  std::string DroppedNotice(size_t n) override;
};

// "Rounds: <n> sent, <n> answered, <x>% loss" and, if any was answered,
// ", rtt min/median/p90/p99/max <ms>/<ms>/<ms>/<ms>/<ms> ms".
std::string RoundsText(const TRoundSummary& s);

// "Warning: <n> answer(s) dropped, output too slow" and the line end.
std::string DroppedLine(size_t n);
// "<n> answer(s) not written, interrupted", the warning's text.
std::string InterruptedText(size_t n);
// "<n> answer(s) lost, receive buffer full": what the system dropped.
std::string LostText(size_t n);
// "<message> (<n> more)": an error and how many more times it came.
std::string RepeatedText(std::string_view message, uint64_t more);

// bytes as a JSON string, quotes included: UTF-8 kept, one U+FFFD for each
// invalid sequence; control characters (C1 too), U+2028, U+2029, quote and
// backslash escaped.
void AppendJsonString(std::string& out, std::string_view bytes);
