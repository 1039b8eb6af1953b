// Small pieces every end-to-end suite uses: the usual arguments of a run,
// its clean end, and counting in its output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace testing_support {

inline void ExpectCleanExit(const RunResult& r) {
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Err, "");
}

// Non-overlapping occurrences of what in text.
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// A unique 16-byte token per peer.
inline std::string Token(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "tok-%012zu", i);
  return buf;
}

// Send data to 127.0.0.1:dst, listen on bind, wait waitMs.
inline std::vector<std::string> ToolArgs(int dst, int bind, int waitMs, bool udp,
                                         const std::string& data = "hello") {
  std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(dst),
                                   "-b", std::to_string(bind), "-d", data,
                                   "-w", std::to_string(waitMs)};
  if (udp) args.push_back("-u");
  return args;
}

}  // namespace testing_support
