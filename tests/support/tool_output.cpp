/*
 * Turns the tool's captured standard output into lines and reports for the tests, and builds the
 * hex and help text that output is compared with. Lines splits on the line end that Eol() gives
 * for the tool's build. ParseOutput walks those lines and pairs each "Receive ... response" header
 * with the line after it. ParseFromLine checks that following line's data against its own hex
 * through Hex.
 */
#include "tool_output.h"

#include "tool_under_test.h"

namespace testing_support {

// An empty out gives no lines, and a final line end adds no empty last line: "a\nb\n" gives
// {"a","b"}, while "a\n\nb" keeps the empty middle line.
std::vector<std::string> Lines(const std::string& out) {
  const std::string& eol = Eol();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find(eol, pos);
    if (end == std::string::npos) {
      lines.push_back(out.substr(pos));
      break;
    }
    lines.push_back(out.substr(pos, end - pos));
    // pos moves past the whole line end, so with "\r\n" no line keeps its "\r".
    pos = end + eol.size();
  }
  return lines;
}

// The high nibble, then the low nibble, index digits; "A\n" gives "41 0a ", with the trailing
// space.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
    s += ' ';
  }
  return s;
}

namespace {

// "From IP:<ip> Port:<port> <data> <hex of data>"; false if it is not.
bool ParseFromLine(const std::string& line, PrintedReport& r) {
  const std::string head = "From IP:";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t portAt = line.find(" Port:", head.size());
  if (portAt == std::string::npos) return false;
  r.Ip = line.substr(head.size(), portAt - head.size());
  // 6 is the length of " Port:", so digitsAt is the port's first digit.
  size_t digitsAt = portAt + 6;
  size_t space = line.find(' ', digitsAt);
  // No space after the port, or an empty port, rejects the line.
  if (space == std::string::npos || space == digitsAt) return false;
  std::string port = line.substr(digitsAt, space - digitsAt);
  // Only digits pass, so stoi never sees a sign.
  if (port.find_first_not_of("0123456789") != std::string::npos) return false;
  r.Port = std::stoi(port);
  // The rest is data, a space and three characters per data byte.
  std::string rest = line.substr(space + 1);
  // The rest is n data bytes, one space and 3n hex characters, 4n+1 in all; "ok 6f 6b " is 9
  // characters, so n is 2 and data is "ok".
  if (rest.empty() || (rest.size() - 1) % 4 != 0) return false;
  std::string data = rest.substr(0, (rest.size() - 1) / 4);
  // Rebuilding the rest from the guessed data confirms both the split and the hex, so data that
  // holds spaces still parses when its hex agrees.
  if (rest != data + " " + Hex(data)) return false;
  r.Data = data;
  return true;
}

}  // namespace

// Every line other than the two headers goes to Other; each header consumes the line after it,
// into Reports if it parses and otherwise into Malformed.
ParsedOutput ParseOutput(const std::string& out) {
  ParsedOutput p;
  std::vector<std::string> lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string proto;
    if (l == "Receive TCP response")
      proto = "TCP";
    else if (l == "Receive UDP response")
      proto = "UDP";
    if (proto.empty()) {
      p.Other.push_back(l);
      continue;
    }
    PrintedReport r;
    r.Proto = proto;
    if (i + 1 < lines.size() && ParseFromLine(lines[i + 1], r)) {
      p.Reports.push_back(r);
      ++i;
    } else {
      // The line after a header that fails is skipped as well, so it never reaches Other, even if
      // it is a header itself; a header on the last line records "<missing>".
      p.Malformed.push_back(i + 1 < lines.size() ? lines[i + 1] : "<missing>");
      ++i;
    }
  }
  return p;
}

// name is placed only in the usage line; the list ends with the empty string that closes the
// options block.
std::vector<std::string> ExpectedHelpHead(const std::string& name) {
  return {
      "Usage: " + name + " [options]",
      "",
      "Options:",
      " -h, --help                    Display this help.",
      " -v, --version                 Display version information",
      " -q, --quiet                   Quiet mode. Show only received data.",
      " -A, --ASCII                   Send data as pure ASCII (Default).",
      " -x, --hex                     Send data as hex.",
      " -t, --tcp                     Use tcp procotol (Default).",
      " -u, --udp                     Use udp procotol.",
      " -b, --bind <port>             Bind port (For received packets).",
      " -w, --wait <milliseconds>     Wait up to <millisecs> for a response.",
      " -a, --address <address>       Destination address.",
      " -p, --port <port>             Destination port.",
      " -d, --data <data>             Data to send.",
      // Options beyond the twelve, in their format, inside the same block.
      " -r, --reply                   Also show replies on the sending socket.",
      " -j, --json                    Print JSON Lines, one event each.",
      " -e, --expect <n>              End the wait after <n> answers; exit 0 if they came, 1 if "
      "fewer, 2 on error.",
      " -f, --file <path>             Send the file's bytes (- for standard input).",
      " -c, --connect-timeout <ms>    Give up a TCP connect after <ms> milliseconds.",
      " -B, --broadcast               Allow sending to a broadcast address (UDP).",
      " -s, --source <address>        Send from this local address and its interface.",
      "     --ttl <n>                 IP TTL (1-255) of what is sent, multicast too.",
      "     --join <group>            Show datagrams to this multicast group (UDP).",
      " -l, --listen                  Send nothing; show what arrives at the bind port.",
      " -m, --match <text>            Count only answers that hold <text>; implies -e 1.",
      " -M, --match-hex <hex>         As --match, the bytes given as hex text.",
      " -n, --count <n>               Send <n> rounds; end with loss and round-trip times.",
      " -i, --interval <ms>           Start a round every <ms> milliseconds (default 1000).",
      "",
  };
}

}  // namespace testing_support
