// Process and console on Windows: start-up, stdout writes, the console's
// interrupts and the executable's path.
#include <string>

#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

namespace win32 {

std::atomic<bool> inputReading{false};

}  // namespace win32

namespace {

using win32::Api;
using win32::inputReading;

// The control event caught (plus one, so that 0 is none), and the wake-up it
// signals. The handler runs on a thread the system makes for it.
std::atomic<int> caughtEvent{0};
std::atomic<SOCKET> interruptWake{INVALID_SOCKET};
// What Windows ends a program with on Ctrl+C (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013AU;

// The main thread, for the handler to cancel its read of a pipe (while
// inputReading says it is in one).
std::atomic<HANDLE> mainThread{nullptr};
constexpr int kCancelTries = 500;
constexpr DWORD kCancelPauseMs = 2;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  int none = 0;
  // A second one goes on to the default handler, which ends the process.
  if (!caughtEvent.compare_exchange_strong(none, static_cast<int>(event) + 1)) return FALSE;
  const SOCKET wake = interruptWake.load();
  if (wake != INVALID_SOCKET) SignalWake(wake);
  // A read of a pipe on the main thread has no wait to wake: it is
  // cancelled, again until it has ended (it may not have started yet).
  HANDLE main = mainThread.load();
  for (int i = 0; main != nullptr && inputReading.load() && i < kCancelTries; ++i) {
    (void)::CancelSynchronousIo(main);
    ::Sleep(kCancelPauseMs);
  }
  return TRUE;
}

// Whether h is a pipe whose writes return at once, full or not.
bool NoWaitPipe(HANDLE h) {
  DWORD state = 0;
  return ::GetFileType(h) == FILE_TYPE_PIPE &&
         ::GetNamedPipeHandleState(h, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
         (state & PIPE_NOWAIT) != 0;
}

}  // namespace

// Threads take the system's stacks; the C runtime keeps its heap.
bool Startup(const TStartupTuning& /*tuning*/) { return Api() != nullptr; }

const char* TargetName() { return "Win32"; }

bool CatchInterrupts(TSocket wake) {
  interruptWake.store(wake);
  HANDLE self = nullptr;
  if (mainThread.load() == nullptr &&
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                        THREAD_TERMINATE, FALSE, 0))
    mainThread.store(self);  // kept for the process's life
  return ::SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

bool Interrupted() { return caughtEvent.load() != 0; }

void EndByInterrupt() {
  if (caughtEvent.load() != 0) ::ExitProcess(kControlCExit);
}

size_t WriteStdout(const char* p, size_t n) {
  // Straight to the handle: the C runtime's text mode would add a '\r'
  // before every '\n', and the lines already end in "\r\n". Looked up at
  // every write, so a redirection of the handle is followed. A process
  // without one writes nowhere, as POSIX writes to the null device in its
  // place (see Startup): that is no failure.
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return n;
  size_t done = 0;
  while (done < n) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(out, p + done, piece, &written, nullptr))
      break;  // closed or broken stdout: nothing more can be shown
    if (written == 0) {
      // A pipe in PIPE_NOWAIT mode takes nothing while full: its reader may
      // only be slow. Pipes have no readiness wait; a broken one fails the
      // next WriteFile.
      if (!NoWaitPipe(out)) break;
      ::Sleep(1);
      continue;
    }
    done += written;
  }
  return done;
}

bool WriteStdoutParts(const std::string_view* parts, size_t count) {
  // A console or pipe write is one unit only as one WriteFile: the parts
  // are joined first.
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += parts[i].size();
  std::string joined;
  joined.reserve(size);
  for (size_t i = 0; i < count; ++i) joined.append(parts[i]);
  return WriteStdout(joined.data(), joined.size()) == joined.size();
}

std::string ExecutablePath() {
  std::string buf(MAX_PATH, '\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 4);  // cut short: try a larger buffer
  }
  return {};
}

bool StdoutIsFile() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) == FILE_TYPE_DISK;
}

}  // namespace platform::os
