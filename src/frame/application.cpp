// Console application frame: option lookup, run cycle, run-error report.
#include "frame/application.h"

#include <cstdint>
#include <cstdio>

#include "console/output.h"
#include "tool_limits.h"
#include "platform/os.h"

namespace frame {

namespace {

// Stacks of the program's own for the receive service and the output
// writer: made with the program's image, so that a thread on one costs no
// call to make or to give back its stack.
struct alignas(64) TOwnStackBytes {
  alignas(16) unsigned char Bytes[limits::kOwnThreadStackBytes];
};
TOwnStackBytes ownStackBytes[limits::kOwnThreadStacks];
platform::TThreadStack ownStacks[limits::kOwnThreadStacks];

}  // namespace

bool Startup() {
  platform::TStartupTuning tuning;
  tuning.HeapBlockBytes = limits::kHeapBlockBytes;
  tuning.KeptFreedBytes = static_cast<int>(2 * limits::kMaxQueuedOutput);
  for (int i = 0; i < limits::kOwnThreadStacks; ++i) {
    ownStacks[i].Bytes = ownStackBytes[i].Bytes;
    ownStacks[i].Size = sizeof(ownStackBytes[i].Bytes);
  }
  tuning.Stacks = ownStacks;
  tuning.StackCount = limits::kOwnThreadStacks;
  return platform::os::Startup(tuning);
}

const char* TargetOSName() { return platform::os::TargetName(); }

// Keys are a few characters: compared in place, without a libc call to
// bind at run time.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

OptionKey ParseOptionKey(std::string_view param) {
  OptionKey k;
  if (param.empty() || param[0] != '-') return k;
  if (param.size() > 1 && param[1] == '-') {
    k.LongForm = true;
    k.Key = param.substr(2);
    k.Key = k.Key.substr(0, k.Key.find('='));
  } else {
    k.Key = param.substr(1);
  }
  k.IsOption = !k.Key.empty();  // a lone '-' or "--" names nothing
  return k;
}

TCustomApplication::TCustomApplication(std::vector<std::string> args) : owned_(std::move(args)) {
  // owned_ never changes again, so the views into it stay valid.
  args_.assign(owned_.begin(), owned_.end());
  ParseKeys();
}

TCustomApplication::TCustomApplication(int argc, const char* const* argv) {
  if (argc > 0 && argv != nullptr) {
    args_.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args_.emplace_back(argv[i]);
  }
  ParseKeys();
}

void TCustomApplication::ParseKeys() {
  if (args_.empty()) args_.emplace_back();
  keys_.reserve(args_.size());
  for (std::string_view a : args_) keys_.push_back(ParseOptionKey(a));
  for (size_t i = 1; i < keys_.size(); ++i) {
    const OptionKey& k = keys_[i];
    if (!k.IsOption) continue;
    if (k.Key.size() == 1)
      oneCharKeys_.set(static_cast<unsigned char>(k.Key[0]));
    else
      longerKeys_ = true;
  }
}

void TCustomApplication::RunCycle() {
  do {
    try {
      RunStep();
    } catch (const Exception& e) {
      ReportRunError(&e, e.Address());
      if (HaltOnRunError) RequestStop();
    } catch (const std::exception& e) {
      ReportRunError(&e, nullptr);
      if (HaltOnRunError) RequestStop();
    } catch (...) {
      ReportRunError(nullptr, nullptr);
      if (HaltOnRunError) RequestStop();
    }
  } while (!stopRequested_);
}

int TCustomApplication::ParameterCount() const { return static_cast<int>(args_.size()) - 1; }

std::string_view TCustomApplication::Parameter(int i) const {
  if (i < 1 || i > ParameterCount()) return {};
  return args_[static_cast<size_t>(i)];
}

int TCustomApplication::FindOption(std::string_view key, bool& longForm) const {
  longForm = false;
  // From the last parameter: the occurrence nearest the end counts.
  for (int i = ParameterCount(); i > 0; --i) {
    const OptionKey& k = keys_[static_cast<size_t>(i)];
    if (k.IsOption && SameKey(k.Key, key)) {
      longForm = k.LongForm;
      return i;
    }
  }
  return -1;
}

bool TCustomApplication::OptionGiven(char letter, std::string_view longName) const {
  if (oneCharKeys_.test(static_cast<unsigned char>(letter))) return true;
  if (!longerKeys_) return false;
  // Either form anywhere: one pass over the parameters.
  const std::string_view shortKey(&letter, 1);
  for (int i = ParameterCount(); i > 0; --i) {
    const OptionKey& k = keys_[static_cast<size_t>(i)];
    if (k.IsOption && (SameKey(k.Key, shortKey) || SameKey(k.Key, longName))) return true;
  }
  return false;
}

std::string_view TCustomApplication::OptionValue(char letter, std::string_view longName) const {
  bool longForm = false;
  int i = FindOption(std::string_view(&letter, 1), longForm);
  if (i == -1) i = FindOption(longName, longForm);
  if (i == -1) return {};
  return ValueAt(i, longForm);
}

std::string_view TCustomApplication::ValueAt(int i, bool longForm) const {
  std::string_view p = Parameter(i);
  if (longForm) {
    size_t eq = p.find('=');
    return eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1);
  }
  return Parameter(i + 1);  // the next parameter, whatever it is
}

std::vector<std::string_view> TCustomApplication::OptionValues(char letter,
                                                               std::string_view longName) const {
  std::vector<std::string_view> values;
  // A long key alone has no letter ('\0'), which no parameter can name.
  const std::string_view shortKey(&letter, letter == '\0' ? 0 : 1);
  for (int i = 1; i <= ParameterCount(); ++i) {
    const OptionKey& k = keys_[static_cast<size_t>(i)];
    if (k.IsOption && (SameKey(k.Key, shortKey) || SameKey(k.Key, longName)))
      values.push_back(ValueAt(i, k.LongForm));
  }
  return values;
}

std::string TCustomApplication::ProgramPath() const {
  std::string path = platform::os::ExecutablePath();
  return path.empty() ? std::string(args_[0]) : path;
}

std::string TCustomApplication::RunErrorText(const std::exception* error, const void* address) {
  char head[32];
  (void)std::snprintf(
      head, sizeof(head), "exception at %08X",
      static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address) & 0xFFFFFFFFu));
  std::string text = head;
  if (error != nullptr) {
    text += ":\n";
    text += error->what();
  }
  if (text.empty() || text.back() != '.') text += '.';
  if (text.size() > limits::kMaxRunErrorText) text.resize(limits::kMaxRunErrorText);
  return text;
}

void TCustomApplication::ReportRunError(const std::exception* error, const void* address) {
  console::WriteLine(RunErrorText(error, address));
}

}  // namespace frame
