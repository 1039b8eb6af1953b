// How a run shows what happens: text lines or JSON Lines.
#include "reports.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "console/output.h"
#include "frame/interrupt.h"
#include "hex.h"
#include "tool_limits.h"

using console::kLineEnd;

namespace {

// What this thread's reports wait in, until the next Flush().
struct Batch {
  std::string Text;
  size_t Answers = 0;
  size_t Counted = 0;  // of Answers, those that count
  // With rounds: the round of each that counts, and its time.
  std::vector<std::pair<uint32_t, double>> Rounds;
};
thread_local Batch t_batch;
// Whether t_batch holds anything: a plain flag, so that a thread that never
// reports never makes its batch (nor registers its end).
thread_local bool t_holding = false;

std::string Milliseconds(double ms) {
  char buf[32];
  (void)std::snprintf(buf, sizeof(buf), "%.3f", ms);
  return buf;
}

}  // namespace

// ---- answers, batched ----------------------------------------------------------

TReports::TReports()
    : writtenBefore_(console::WrittenCount()), countedBefore_(console::WrittenMarkedCount()) {}

void TReports::SetMatch(std::string pattern) {
  match_ = std::make_unique<TMatch>(std::move(pattern));
}

void TReports::StartRounds(uint32_t rounds, size_t need) {
  rounds_ = std::make_unique<TRoundLog>(rounds, need);
}

void TReports::Received(const ReceiveReport& report) {
  Add(report, false, !match_ || match_->In(report[kSlotData]));
}

void TReports::ReplyReceived(const ReceiveReport& report) {
  Add(report, true, !match_ || match_->In(report[kSlotData]));
}

void TReports::ReplyReceived(const ReceiveReport& report, std::string& tail) {
  Add(report, true, !match_ || match_->InStream(tail, report[kSlotData]));
}

void TReports::Add(const ReceiveReport& report, bool reply, bool counted) {
  TAnswerTags tags;
  tags.Counted = counted;
  if (rounds_) {
    rounds_->Now(tags.Round, tags.Since);
  } else {
    const Clock::time_point sent{Clock::duration(sendTime_.load())};
    tags.Since = Clock::now() - sent;
  }
  Format(t_batch.Text, report, reply, tags);
  ++t_batch.Answers;
  if (counted) {
    ++t_batch.Counted;
    if (rounds_)
      t_batch.Rounds.emplace_back(tags.Round,
                                  std::chrono::duration<double, std::milli>(tags.Since).count());
  }
  t_holding = true;
  if (t_batch.Text.size() >= limits::kReportBatchBytes) Flush();
}

void TReports::Flush() {
  if (!t_holding) return;
  Batch& b = t_batch;
  if (b.Text.empty()) return;
  const size_t size = b.Text.size();
  const size_t answers = b.Answers;
  const size_t marked = b.Counted;  // of answers, those that count
  bool written = false;
  {
    // The check and the writes in one hold: only the writer's progress can
    // change the room meanwhile, and it only adds to it.
    console::TOutputHold hold;
    if (!console::HasRoomFor(size)) {
      dropped_ += answers;
      droppedTotal_ += answers;
    } else {
      // The notice takes the place of the answers dropped before these.
      // Each piece counts its answers, for a finish cut short.
      if (const size_t n = dropped_.exchange(0); n > 0)
        console::WriteOutNaming(DroppedNotice(n), n);
      console::WriteOutTaking(b.Text, answers, marked);  // taken by the writer, or written
      written = true;
    }
  }
  b.Text.clear();
  b.Text.reserve(size);
  b.Answers = 0;
  b.Counted = 0;
  t_holding = false;
  // A round is answered by what was shown, not by what was dropped.
  if (written && rounds_)
    for (const auto& [round, ms] : b.Rounds) rounds_->Answered(round - 1, ms);
  b.Rounds.clear();
  if (!written) return;
  const size_t shown = shown_ += marked;
  sockets::TWakeEvent* wake = wake_.load();
  if (wake != nullptr && shown >= wakeAt_.load()) wake->Signal();
}

void TReports::Finish() {
  if (const size_t n = dropped_.exchange(0); n > 0) console::WriteOutNaming(DroppedNotice(n), n);
}

void TReports::EndOutput() {
  const size_t n =
      console::FinishOutput([] { return frame::Interrupted(); }, limits::kInterruptedWriteMs);
  if (n > 0) Warning(InterruptedText(n));
}

size_t TReports::Written() const { return console::WrittenCount() - writtenBefore_; }

size_t TReports::CountedWritten() const { return console::WrittenMarkedCount() - countedBefore_; }

bool TReports::OutputFailed() const { return console::WriteFailed(); }

void TReports::WakeWhenShown(size_t n, sockets::TWakeEvent* wake) {
  wakeAt_.store(n);
  wake_.store(wake);
  if (wake != nullptr && shown_.load() >= n) wake->Signal();
}

// ---- matches and rounds ------------------------------------------------------------

bool TMatch::In(std::string_view data) const {
  return data.find(pattern_) != std::string_view::npos;
}

bool TMatch::InStream(std::string& tail, std::string_view data) const {
  if (pattern_.empty()) return true;
  // An occurrence that ends in data starts at most pattern - 1 bytes
  // before it: the tail holds those.
  std::string seen = tail;
  seen.append(data);
  const size_t from = tail.size();
  bool found = false;
  for (size_t at = seen.find(pattern_); at != std::string::npos; at = seen.find(pattern_, at + 1)) {
    if (at + pattern_.size() > from) {
      found = true;
      break;
    }
  }
  const size_t keep = std::min(seen.size(), pattern_.size() - 1);
  tail.assign(seen, seen.size() - keep, keep);
  return found;
}

TRoundLog::TRoundLog(uint32_t rounds, size_t need) : total_(rounds), need_(need) {}

void TRoundLog::Sending(uint32_t first, uint32_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  rounds_.resize(std::max(rounds_.size(), static_cast<size_t>(first) + count));
  current_ = first + count - 1;
  sentAt_ = Clock::now();
}

void TRoundLog::Sent(uint32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  rounds_.resize(std::max<size_t>(rounds_.size(), n));
  sent_ = n;
  if (wake_ != nullptr && CompleteLocked()) wake_->Signal();
}

void TRoundLog::Now(uint32_t& round, Clock::duration& since) const {
  std::lock_guard<std::mutex> guard(lock_);
  round = current_ + 1;
  since = Clock::now() - sentAt_;
}

void TRoundLog::Answered(uint32_t r, double ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (r >= rounds_.size()) return;  // came before any round was sent
  TRound& round = rounds_[r];
  if (round.Answers == 0) round.FirstMs = static_cast<float>(ms);
  if (++round.Answers == need_) ++complete_;
  if (wake_ != nullptr && CompleteLocked()) wake_->Signal();
}

bool TRoundLog::CompleteLocked() const {
  return sent_ == total_ && (need_ == 0 || complete_ == total_);
}

bool TRoundLog::Complete() const {
  std::lock_guard<std::mutex> guard(lock_);
  return CompleteLocked();
}

void TRoundLog::WakeWhenComplete(sockets::TWakeEvent* wake) {
  std::lock_guard<std::mutex> guard(lock_);
  wake_ = wake;
  if (wake_ != nullptr && CompleteLocked()) wake_->Signal();
}

uint32_t TRoundLog::Sent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

TRoundSummary TRoundLog::Summary() const {
  std::lock_guard<std::mutex> guard(lock_);
  TRoundSummary s;
  s.Sent = sent_;
  // For the figures a round needs one answer at least, also with -e 0.
  const size_t need = std::max<size_t>(need_, 1);
  std::vector<float> ms;
  for (size_t i = 0; i < sent_ && i < rounds_.size(); ++i)
    if (rounds_[i].Answers >= need) ms.push_back(rounds_[i].FirstMs);
  s.Answered = static_cast<uint32_t>(ms.size());
  if (s.Sent > 0) s.LossPercent = 100.0 * (s.Sent - s.Answered) / s.Sent;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  // Nearest rank: the smallest time that at least p percent are within.
  const auto rank = [&ms](double p) {
    const auto at = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(ms.size())));
    return static_cast<double>(ms[std::clamp<size_t>(at, 1, ms.size()) - 1]);
  };
  s.MinMs = ms.front();
  s.MedianMs = rank(50);
  s.P90Ms = rank(90);
  s.P99Ms = rank(99);
  s.MaxMs = ms.back();
  return s;
}

std::string RoundsText(const TRoundSummary& s) {
  char loss[32];
  (void)std::snprintf(loss, sizeof(loss), "%.1f", s.LossPercent);
  std::string text = "Rounds: " + std::to_string(s.Sent) + " sent, " + std::to_string(s.Answered) +
                     " answered, " + loss + "% loss";
  if (s.Answered > 0) {
    text += ", rtt min/median/p90/p99/max ";
    text += Milliseconds(s.MinMs) + '/' + Milliseconds(s.MedianMs) + '/' + Milliseconds(s.P90Ms) +
            '/' + Milliseconds(s.P99Ms) + '/' + Milliseconds(s.MaxMs);
    text += " ms";
  }
  return text;
}

// ---- text lines ------------------------------------------------------------------

namespace {

std::string Answers(size_t n, const char* what) {
  std::string text = std::to_string(n);
  text += n == 1 ? " answer " : " answers ";
  text += what;
  return text;
}

}  // namespace

std::string DroppedLine(size_t n) {
  return "Warning: " + Answers(n, "dropped, output too slow") + std::string(kLineEnd);
}

std::string InterruptedText(size_t n) { return Answers(n, "not written, interrupted"); }

std::string LostText(size_t n) { return Answers(n, "lost, receive buffer full"); }

std::string RepeatedText(std::string_view message, uint64_t more) {
  std::string text(message);
  text += " (" + std::to_string(more) + " more)";
  return text;
}

void TTextReports::Title(bool hold) {
  constexpr std::string_view kTitle = "Ambrel - TCP/UDP Network test console utility";
  if (hold)
    console::HoldLine(kTitle);
  else
    console::WriteLine(kTitle);
}

void TTextReports::Send(const TSendInfo& sent) {
  std::string head = sent.Proto;
  head += " (";
  head += std::to_string(sent.LocalPort);
  head += ")://";
  head += sent.Address;
  head += ':';
  head += sent.PortText;
  head += ' ';
  // The payload goes out from where it is, in one write with the head.
  if (!sent.File.empty()) {
    head += '[';
    head += sent.File;
    head += ": " + std::to_string(sent.FileBytes) + (sent.FileBytes == 1 ? " byte]" : " bytes]");
    console::WriteLine(head);
  } else if (sent.HexMode) {
    console::WriteLineParts({head, BytesToHexText(std::string(sent.Bytes))});
  } else {
    console::WriteLineParts({head, sent.Data});
  }
}

void TTextReports::Sends(const TSendInfo& sent, uint32_t count) {
  // Every round's line reads the same.
  std::string line = sent.Proto;
  line += " (" + std::to_string(sent.LocalPort) + ")://";
  line += sent.Address;
  line += ':';
  line += sent.PortText;
  line += ' ';
  if (!sent.File.empty()) {
    line += '[';
    line += sent.File;
    line += ": " + std::to_string(sent.FileBytes) + (sent.FileBytes == 1 ? " byte]" : " bytes]");
  } else if (sent.HexMode) {
    AppendHexText(line, sent.Bytes);
  } else {
    line += sent.Data;
  }
  line += kLineEnd;
  std::string all;
  all.reserve(line.size() * count);
  for (uint32_t i = 0; i < count; ++i) all += line;
  console::WriteOutTaking(all);
}

void TTextReports::Warning(std::string_view message) {
  console::WriteLineParts({"Warning: ", message});
}

void TTextReports::Error(std::string_view message) {
  console::WriteLineParts({"Error: ", message});
}

void TTextReports::RepeatedError(std::string_view message, uint64_t more) {
  Error(RepeatedText(message, more));
}

void TTextReports::End(const TEndInfo& end) {
  if (end.Rounds != nullptr) console::WriteLine(RoundsText(end.Rounds->Summary()));
}

void TTextReports::Format(std::string& out, const ReceiveReport& report, bool reply,
                          const TAnswerTags&) {
  const std::string& data = report[kSlotData];
  out.reserve(out.size() + 64 + report[kSlotRemoteIp].size() + data.size() * 4);
  out += "Receive ";
  out += report[kSlotProtocol];
  out += reply ? " reply" : " response";
  out += kLineEnd;
  out += "From IP:";
  out += report[kSlotRemoteIp];
  out += " Port:";
  out += report[kSlotRemotePort];
  out += ' ';
  out += data;
  out += ' ';
  AppendHexText(out, data);
  out += kLineEnd;
}

std::string TTextReports::DroppedNotice(size_t n) { return DroppedLine(n); }

// ---- JSON Lines --------------------------------------------------------------------

namespace {

// The length of the valid UTF-8 sequence at p[0..n), or 0 if there is none
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
// Then bad is how many bytes one U+FFFD stands for: the longest start of a
// valid sequence, at least one byte, as Python and browsers decode.
size_t Utf8Length(const unsigned char* p, size_t n, size_t& bad) {
  bad = 1;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t i = 1;
  for (; i < len && i < n; ++i)
    if (p[i] < (i == 1 ? lo : 0x80) || p[i] > (i == 1 ? hi : 0xBF)) break;
  if (i == len) return len;
  bad = i;
  return 0;
}

// The common start of an event: {"event":"<name>".
std::string Event(const char* name) {
  std::string out = "{\"event\":\"";
  out += name;
  out += '"';
  return out;
}

void AddNumber(std::string& out, const char* key, const std::string& value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value;
}

void AddString(std::string& out, const char* key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  AppendJsonString(out, value);
}

void AddBytes(std::string& out, std::string_view bytes) {
  AddNumber(out, "bytes", std::to_string(bytes.size()));
  out += ",\"hex\":\"";
  AppendHexDigits(out, bytes);
  out += '"';
  AddString(out, "text", bytes);
}

void WriteEvent(std::string& event) {
  event += '}';
  event += kLineEnd;
  console::WriteOutTaking(event);
}

std::string LowerProtocol(std::string_view proto) {
  return proto == "UDP" ? "udp" : proto == "TCP" ? "tcp" : std::string(proto);
}

}  // namespace

namespace {

// What a byte asks of the JSON writer: 0 copied as it is, 1 an ASCII byte
// escaped, 2 the start of a multi-byte sequence or an invalid byte.
struct JsonBytes {
  unsigned char Class[256];
  constexpr JsonBytes() : Class() {
    for (unsigned c = 0; c < 256; ++c)
      Class[c] = c >= 0x80 ? 2 : (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) ? 1 : 0;
  }
};
constexpr JsonBytes kJsonByte;

constexpr char kHexDigits[] = "0123456789abcdef";

char* PutUnicodeEscape(char* w, unsigned code) {
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHexDigits[(code >> 12) & 0xF];
  w[3] = kHexDigits[(code >> 8) & 0xF];
  w[4] = kHexDigits[(code >> 4) & 0xF];
  w[5] = kHexDigits[code & 0xF];
  return w + 6;
}

// The code point of a valid sequence that is escaped all the same: C1
// controls (a terminal may take U+009B for a sequence) and U+2028 and
// U+2029 (which end a line for readers that split the Unicode way); 0 if
// it is kept as it is.
unsigned EscapedCodePoint(const unsigned char* p, size_t len) {
  if (len == 2 && p[0] == 0xC2 && p[1] < 0xA0) return p[1];
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))
    return 0x2000U | (p[2] & 0x3FU);
  return 0;
}

// Room made at the end of a string and written through a pointer, then cut
// to what was written: the pieces of a line go in without a call each.
class TRoom {
 public:
  TRoom(std::string& out, size_t n) : out_(out), at_(out.size()) { out.resize(at_ + n); }
  char* Begin() { return out_.data() + at_; }
  void Close(const char* end) { out_.resize(static_cast<size_t>(end - out_.data())); }

 private:
  std::string& out_;
  size_t at_;
};

template <size_t N>
char* Put(char* w, const char (&text)[N]) {
  std::memcpy(w, text, N - 1);
  return w + N - 1;
}

char* Put(char* w, std::string_view text) {
  std::memcpy(w, text.data(), text.size());
  return w + text.size();
}

// Whether none of 8 bytes needs a look of its own: all ASCII, none a
// control character, DEL, quote or backslash. (Carries between bytes can
// only flag more once one byte is flagged.)
bool PlainWord(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  const uint64_t below = (v - kOnes * 0x20) & ~v;  // a byte under 0x20
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t slash = v ^ (kOnes * '\\');
  const uint64_t del = v ^ (kOnes * 0x7F);
  const uint64_t zero =
      ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((del - kOnes) & ~del);
  return ((below | zero | v) & kHigh) == 0;
}

// Input bytes written per piece, so that the room made for the worst case
// (six bytes out for one in) stays small for a large answer.
constexpr size_t kJsonPiece = 4096;
// A sequence that starts before the end of a piece may run three bytes past it.
constexpr size_t JsonRoom(size_t n) { return 6 * (n + 3); }

// Writes p[i..stop) as the inside of a JSON string at w (room: JsonRoom of
// stop - i) and returns the end; i ends at stop or just past it.
char* WriteJsonPiece(char* w, const unsigned char* p, size_t& i, size_t stop, size_t n) {
  while (i < stop) {
    if (i + 8 <= stop && PlainWord(p + i)) {
      std::memcpy(w, p + i, 8);
      w += 8;
      i += 8;
      continue;
    }
    const unsigned char c = p[i];
    switch (kJsonByte.Class[c]) {
      case 0:
        *w++ = static_cast<char>(c);
        ++i;
        continue;
      case 1:
        switch (c) {
          case '"': w = Put(w, "\\\""); break;
          case '\\': w = Put(w, "\\\\"); break;
          case '\n': w = Put(w, "\\n"); break;
          case '\r': w = Put(w, "\\r"); break;
          case '\t': w = Put(w, "\\t"); break;
          default: w = PutUnicodeEscape(w, c);  // other control characters, DEL among them
        }
        ++i;
        continue;
      default: break;
    }
    size_t bad = 1;
    const size_t len = Utf8Length(p + i, n - i, bad);
    if (len == 0) {
      w = Put(w, "\xEF\xBF\xBD");  // U+FFFD for the invalid sequence
      i += bad;
    } else if (const unsigned code = EscapedCodePoint(p + i, len); code != 0) {
      w = PutUnicodeEscape(w, code);
      i += len;
    } else {
      std::memcpy(w, p + i, len);
      w += len;
      i += len;
    }
  }
  return w;
}

// The JSON string of bytes, quotes included, written in pieces.
void PutJsonString(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  do {
    const size_t stop = std::min(n, i + kJsonPiece);
    TRoom room(out, JsonRoom(stop - i) + 2);
    char* w = room.Begin();
    if (i == 0) *w++ = '"';
    w = WriteJsonPiece(w, p, i, stop, n);
    if (i >= n) *w++ = '"';
    room.Close(w);
  } while (i < n);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) { PutJsonString(out, bytes); }

void TJsonReports::Send(const TSendInfo& sent) {
  std::string e = Event("send");
  AddString(e, "protocol", LowerProtocol(sent.Proto));
  AddNumber(e, "local_port", std::to_string(sent.LocalPort));
  AddString(e, "address", sent.Address);
  AddNumber(e, "port", std::to_string(sent.Port));
  if (!sent.File.empty()) {
    AddString(e, "file", sent.File);
    AddNumber(e, "bytes", std::to_string(sent.FileBytes));
  } else {
    AddBytes(e, sent.Bytes);
  }
  if (sent.Round > 0) AddNumber(e, "round", std::to_string(sent.Round));
  WriteEvent(e);
}

void TJsonReports::Sends(const TSendInfo& sent, uint32_t count) {
  TSendInfo each = sent;
  for (uint32_t i = 0; i < count; ++i, ++each.Round) Send(each);
}

void TJsonReports::Warning(std::string_view message) {
  std::string e = Event("warning");
  AddString(e, "message", message);
  WriteEvent(e);
}

void TJsonReports::Error(std::string_view message) {
  std::string e = Event("error");
  AddString(e, "message", message);
  WriteEvent(e);
}

// The message as the first error event had it, and the count as a number.
void TJsonReports::RepeatedError(std::string_view message, uint64_t more) {
  std::string e = Event("error");
  AddString(e, "message", message);
  AddNumber(e, "more", std::to_string(more));
  WriteEvent(e);
}

void TJsonReports::End(const TEndInfo& end) {
  std::string e = Event("end");
  AddNumber(e, "answers", std::to_string(Written()));
  AddNumber(e, "dropped", std::to_string(Dropped()));
  AddNumber(e, "wait_ms", std::to_string(end.WaitMs));
  AddNumber(e, "elapsed_ms", Milliseconds(end.ElapsedMs));
  if (end.Rounds != nullptr) {
    const TRoundSummary r = end.Rounds->Summary();
    char loss[32];
    (void)std::snprintf(loss, sizeof(loss), "%.1f", r.LossPercent);
    AddNumber(e, "rounds_sent", std::to_string(r.Sent));
    AddNumber(e, "rounds_answered", std::to_string(r.Answered));
    AddNumber(e, "loss_percent", loss);
    // No round-trip time without an answered round.
    const auto time = [&r](double ms) { return r.Answered > 0 ? Milliseconds(ms) : "null"; };
    AddNumber(e, "rtt_min_ms", time(r.MinMs));
    AddNumber(e, "rtt_median_ms", time(r.MedianMs));
    AddNumber(e, "rtt_p90_ms", time(r.P90Ms));
    AddNumber(e, "rtt_p99_ms", time(r.P99Ms));
    AddNumber(e, "rtt_max_ms", time(r.MaxMs));
  }
  WriteEvent(e);
}

namespace {

// Writes the time as milliseconds with three decimals, rounded to the
// nearest microsecond: the digits "%.3f" gives, without floating point
// (room: 24 bytes). A time just halfway between two microseconds, or
// before the send, goes through printf for the way it rounds a double.
char* PutMilliseconds(char* w, std::chrono::nanoseconds t) {
  const auto ns = t.count();
  if (ns < 0 || ns % 1000 == 500) {
    const std::string text = Milliseconds(std::chrono::duration<double, std::milli>(t).count());
    return Put(w, std::string_view(text).substr(0, 24));
  }
  const auto us = static_cast<uint64_t>((ns + 500) / 1000);
  char digits[24];
  char* end = digits + sizeof(digits);
  char* d = end;
  uint64_t frac = us % 1000;
  for (int k = 0; k < 3; ++k, frac /= 10) *--d = static_cast<char>('0' + frac % 10);
  *--d = '.';
  uint64_t whole = us / 1000;
  do {
    *--d = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  return Put(w, std::string_view(d, static_cast<size_t>(end - d)));
}

}  // namespace

// Written in place in the batch: the constant pieces and the address and
// port (digits and dots) stored whole, the bytes' text in pieces of its own.
void TJsonReports::Format(std::string& out, const ReceiveReport& report, bool reply,
                          const TAnswerTags& tags) {
  const std::string& proto = report[kSlotProtocol];
  const std::string& address = report[kSlotRemoteIp];
  const std::string& port = report[kSlotRemotePort];
  const std::string& data = report[kSlotData];
  std::string other;  // a protocol's name other than these two, as any string
  std::string_view protoJson = R"("udp")";
  if (proto == "TCP") {
    protoJson = R"("tcp")";
  } else if (proto != "UDP") {
    AppendJsonString(other, LowerProtocol(proto));
    protoJson = other;
  }
  const size_t head = 96 + protoJson.size() + JsonRoom(address.size()) + port.size();
  out.reserve(out.size() + head + 64 + 3 * data.size() +
              JsonRoom(std::min(data.size(), kJsonPiece)));
  {
    TRoom room(out, head + 2 * data.size());
    char* w = Put(room.Begin(), R"({"event":"answer","protocol":)");
    w = Put(w, protoJson);
    w = Put(w, reply ? std::string_view(R"(,"via":"reply","address":")")
                     : std::string_view(R"(,"via":"bind","address":")"));
    size_t i = 0;
    w = WriteJsonPiece(w, reinterpret_cast<const unsigned char*>(address.data()), i, address.size(),
                       address.size());
    w = Put(w, R"(","port":)");
    w = port.empty() ? Put(w, "0") : Put(w, port);
    w = Put(w, R"(,"bytes":)");
    w = std::to_chars(w, w + 20, data.size()).ptr;
    w = Put(w, R"(,"hex":")");
    w = WriteHexDigits(w, data);
    w = Put(w, R"(","text":)");
    room.Close(w);
  }
  AppendJsonString(out, data);
  TRoom room(out, 96);  // ms, round, match, the end
  char* w = Put(room.Begin(), R"(,"ms":)");
  w = PutMilliseconds(w, std::chrono::duration_cast<std::chrono::nanoseconds>(tags.Since));
  if (tags.Round > 0) {
    w = Put(w, R"(,"round":)");
    w = std::to_chars(w, w + 10, tags.Round).ptr;
  }
  if (Matching()) w = Put(w, tags.Counted ? R"(,"match":true)" : R"(,"match":false)");
  w = Put(w, "}");
  w = Put(w, kLineEnd);
  room.Close(w);
}

std::string TJsonReports::DroppedNotice(size_t n) {
  std::string e = Event("dropped");
  AddNumber(e, "count", std::to_string(n));
  e += '}';
  e += kLineEnd;
  return e;
}
