// Test support that needs nothing of the system: the same file in the
// POSIX and the Windows builds of the tests.
#include <chrono>
#include <thread>

#include "support.h"

namespace testing_support {

bool WaitUntil(const std::function<bool()>& fn, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fn();
}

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
      "",
  };
}

}  // namespace testing_support
