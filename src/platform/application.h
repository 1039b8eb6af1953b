// Console application frame: parameters and option lookup, a run cycle
// that calls RunStep until a stop is requested, and the run-error report.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "exception.h"

namespace platform {

// Whether a parameter is an option, and its key.
struct OptionKey {
  bool IsOption = false;
  bool LongForm = false;
  std::string Key;
};

OptionKey ParseOptionKey(const std::string& param);

class TCustomApplication {
 public:
  // args[0] is the program as invoked; args[1..] are the parameters.
  explicit TCustomApplication(std::vector<std::string> args);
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
  // Parameter i, 1 <= i <= ParameterCount(); empty otherwise.
  const std::string& Parameter(int i) const;

  // Index of the last parameter that names key, or -1.
  int FindOption(const std::string& key, bool& longForm) const;
  bool OptionGiven(char letter, const std::string& longName) const;
  std::string OptionValue(char letter, const std::string& longName) const;

  // Full path of the running executable (parameter 0 if the system cannot
  // tell).
  std::string ProgramPath() const;

  // The one-line report of an error that escaped RunStep.
  static std::string RunErrorText(const std::exception* error,
                                  const void* address);

 protected:
  virtual void RunStep() = 0;
  virtual void ReportRunError(const std::exception* error,
                              const void* address);

 private:
  std::vector<std::string> args_;
  std::vector<OptionKey> keys_;  // parsed once; index as in args_
  bool stopRequested_ = false;
};

}  // namespace platform
