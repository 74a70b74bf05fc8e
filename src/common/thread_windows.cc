#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

#include "common/thread.h"

namespace k5_mkview {
namespace {

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
  HMODULE module;  // the reference that keeps this library loaded while the thread runs
};

DWORD WINAPI ThreadMain(void* param) {
  ThreadStart start = *static_cast<ThreadStart*>(param);
  delete static_cast<ThreadStart*>(param);
  start.fn(start.arg);
  // Drops the reference and ends the thread without returning into this library: if the
  // terminal unloaded it meanwhile, this is where it really goes, and its code must not run
  // after that.
  FreeLibraryAndExitThread(start.module, 0);
}

}  // namespace

bool StartDetachedThread(void (*fn)(void*), void* arg) noexcept {
  // Taken here, on the caller's thread, while the caller is still inside one of our exports: once
  // that export returns the terminal may unload us before the new thread runs its first line.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&ThreadMain), &module)) {
    return false;
  }
  auto* start = new (std::nothrow) ThreadStart{fn, arg, module};
  if (start == nullptr) {
    FreeLibrary(module);
    return false;
  }
  // A reserved stack of 256 KB, not the default megabyte: a 32-bit terminal's address space is
  // shared by every program and DLL in it.
  HANDLE thread = CreateThread(nullptr, 256 * 1024, &ThreadMain, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    FreeLibrary(module);
    return false;
  }
  CloseHandle(thread);
  return true;
}

void SleepForMilliseconds(int ms) noexcept { Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms)); }

}  // namespace k5_mkview
