// Payload encoding: bytes as hex text, and hex text as bytes.
#include "hex.h"

#include <algorithm>
#include <cstring>

// ---- payload encoding ------------------------------------------------------------

namespace {

// The two hex digits of every byte value.
struct HexPairs {
  char Pair[256][2];
  constexpr HexPairs() : Pair() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      Pair[b][0] = kDigits[b >> 4];
      Pair[b][1] = kDigits[b & 0x0F];
    }
  }
};
constexpr HexPairs kHex;

}  // namespace

void AppendHexText(std::string& out, std::string_view bytes) {
  // The room comes filled with the spaces, a third of the text; each byte's
  // two digits then go into their place with one store. Twice as fast as
  // writing three characters a byte into a piece and appending that, which
  // a 64 KiB datagram's report felt.
  const size_t at = out.size();
  out.append(3 * bytes.size(), ' ');
  char* p = out.data() + at;
  for (const char c : bytes) {
    std::memcpy(p, kHex.Pair[static_cast<unsigned char>(c)], 2);
    p += 3;
  }
}

void AppendHexDigits(std::string& out, std::string_view bytes) {
  constexpr size_t kPieceBytes = 256;
  char piece[2 * kPieceBytes];
  for (size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    const size_t n = std::min(bytes.size() - at, kPieceBytes);
    char* p = piece;
    for (size_t k = 0; k < n; ++k, p += 2) {
      const auto& pair = kHex.Pair[static_cast<unsigned char>(bytes[at + k])];
      p[0] = pair[0];
      p[1] = pair[1];
    }
    out.append(piece, 2 * n);
  }
}

char* WriteHexDigits(char* out, std::string_view bytes) {
  for (const char c : bytes) {
    std::memcpy(out, kHex.Pair[static_cast<unsigned char>(c)], 2);
    out += 2;
  }
  return out;
}

std::string BytesToHexText(const std::string& bytes) {
  std::string out;
  AppendHexText(out, bytes);
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool THexDecoder::Feed(std::string_view text, std::string& out) {
  if (invalid_) return false;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (lineEndsBlank_ && (c == '\r' || c == '\n')) continue;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // A pair is judged once whole: an odd last character is ignored unseen.
    if (pending_ < 0) {
      pending_ = static_cast<unsigned char>(lower);
      continue;
    }
    const int hi = HexDigit(static_cast<char>(pending_));
    const int lo = HexDigit(lower);
    pending_ = -1;
    if (hi < 0 || lo < 0) {
      invalid_ = true;
      return false;
    }
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::optional<std::string> ParseHexText(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  THexDecoder decoder;
  if (!decoder.Feed(text, out)) return std::nullopt;
  return out;
}
