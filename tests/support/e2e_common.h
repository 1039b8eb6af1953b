// Small pieces every end-to-end suite uses: the usual arguments of a run,
// its clean end, the tool run through sh, and counting in its output.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher.h"
#include "ports.h"
#include "tool_under_test.h"

namespace testing_support {

// The first line of every run's output, without its line end.
inline const std::string kTitle = "Ambrel - TCP/UDP Network test console utility";

inline void ExpectCleanExit(const RunResult& r) {
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Err, "");
}

// Every run, whatever it does, ends like this.
inline RunResult RunTool(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  RunResult r = RunAmbrel(args, opts);
  ExpectCleanExit(r);
  return r;
}

// The tool run through sh: script runs first and ends by running the tool
// as "$@" (exec'd or in a pipeline). The run is killed after a minute
// times scale.
struct ShellRun {
  std::vector<std::string> Args;
  RunOptions Opts;
  ShellRun(const std::string& script, const std::vector<std::string>& toolArgs, PortHold& bind,
           double scale = TimeScale()) {
    Args = {"-c", script, "sh"};
    for (const std::string& word : ToolCommand()) Args.push_back(word);
    Args.insert(Args.end(), toolArgs.begin(), toolArgs.end());
    Opts = Holding(bind);
    Opts.TimeoutMs = static_cast<int>(60000 * scale);
    Opts.Program = "/bin/sh";
  }
};

// UBSan's vptr check reads memory through a pipe of its own; with every
// descriptor taken it reports valid virtual calls as invalid and stops the
// process, so the tool cannot run out of descriptors under it.
inline bool ToolHasVptrCheck() {
  std::ifstream in(ToolBin(), std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return image.find("__ubsan_handle_dynamic_type_cache_miss") != std::string::npos;
}

// Non-overlapping occurrences of what in text.
inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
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
  std::vector<std::string> args = {"-a", "127.0.0.1",           "-p", std::to_string(dst),
                                   "-b", std::to_string(bind),  "-d", data,
                                   "-w", std::to_string(waitMs)};
  if (udp) args.push_back("-u");
  return args;
}

}  // namespace testing_support
