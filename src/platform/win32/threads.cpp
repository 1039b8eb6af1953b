// Threads on Windows, on the system's stacks.
#include <process.h>

#include <cerrno>
#include <cstdint>

#include "platform/os.h"
#include "platform/win32/internal.h"

namespace platform::os {

namespace {

unsigned __stdcall ThreadMain(void* handle) {
  const auto& thread = *static_cast<const TThreadHandle*>(handle);
  thread.Entry(thread.Arg);
  return 0;
}

}  // namespace

int32_t StartThread(void (*entry)(void*), void* arg, TThreadHandle& thread) {
  thread.Entry = entry;
  thread.Arg = arg;
  // _beginthreadex, not CreateThread: the thread uses the C runtime.
  const uintptr_t h = ::_beginthreadex(nullptr, 0, ThreadMain, &thread, 0, nullptr);
  if (h == 0) return errno == 0 ? EAGAIN : errno;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle comes as an integer
  thread.Handle = reinterpret_cast<HANDLE>(h);
  thread.Running = true;
  return 0;
}

void JoinThread(TThreadHandle& thread) {
  if (!thread.Running) return;
  (void)::WaitForSingleObject(thread.Handle, INFINITE);
  (void)::CloseHandle(thread.Handle);
  thread.Handle = nullptr;
  thread.Running = false;
}

}  // namespace platform::os
