// The application frame: process start-up, parameters and option lookup, a
// run cycle that calls RunStep until a stop is requested, and the run-error
// report.
#pragma once

#include <bitset>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "frame/exception.h"

namespace frame {

// Process-wide set-up that must happen before anything else: the socket
// library (Windows), SIGPIPE off (POSIX), standard descriptors held. False
// if sockets cannot be used.
bool Startup();

// Name of the system the program was built for ("Linux", "Win32").
const char* TargetOSName();

// Whether a parameter is an option, and its key (a view into the parameter).
struct OptionKey {
  bool IsOption = false;
  bool LongForm = false;
  std::string_view Key;
};

OptionKey ParseOptionKey(std::string_view param);

class TCustomApplication {
 public:
  // args[0] is the program as invoked; args[1..] are the parameters. The
  // frame keeps the strings.
  explicit TCustomApplication(std::vector<std::string> args);
  // The same from the process's own argv, which outlives the frame: the
  // parameters are read in place, never copied.
  TCustomApplication(int argc, const char* const* argv);
  virtual ~TCustomApplication() = default;
  TCustomApplication(const TCustomApplication&) = delete;
  TCustomApplication& operator=(const TCustomApplication&) = delete;

  std::string Title;
  bool HaltOnRunError = false;

  // Calls RunStep until a stop is requested; an escaping error is reported
  // once and, with HaltOnRunError, ends the cycle.
  void RunCycle();
  void RequestStop() { stopRequested_ = true; }
  bool StopRequested() const { return stopRequested_; }

  int ParameterCount() const;
  // Parameter i, 1 <= i <= ParameterCount(); empty otherwise. Parameters
  // and option values are views that stay valid as long as the frame.
  std::string_view Parameter(int i) const;

  // Index of the last parameter that names key, or -1.
  int FindOption(std::string_view key, bool& longForm) const;
  bool OptionGiven(char letter, std::string_view longName) const;
  std::string_view OptionValue(char letter, std::string_view longName) const;
  // The value of every occurrence of the option, in command-line order.
  std::vector<std::string_view> OptionValues(char letter, std::string_view longName) const;

  // Full path of the running executable (parameter 0 if the system cannot
  // tell).
  std::string ProgramPath() const;

  // The one-line report of an error that escaped RunStep.
  static std::string RunErrorText(const std::exception* error, const void* address);

 protected:
  virtual void RunStep() = 0;
  virtual void ReportRunError(const std::exception* error, const void* address);

 private:
  void ParseKeys();
  // The value of the option named at parameter i, in the form it was given.
  std::string_view ValueAt(int i, bool longForm) const;

  std::vector<std::string> owned_;  // the strings args_ views, if not argv's
  std::vector<std::string_view> args_;
  std::vector<OptionKey> keys_;  // parsed once; index as in args_
  // The one-character keys given, and whether any longer one is: most
  // lookups of an option then need no pass over the parameters.
  std::bitset<256> oneCharKeys_;
  bool longerKeys_ = false;
  bool stopRequested_ = false;
};

}  // namespace frame
