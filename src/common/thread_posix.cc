#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "common/thread.h"

namespace k5_mkview {
namespace {

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* ThreadMain(void* param) {
  ThreadStart start = *static_cast<ThreadStart*>(param);
  delete static_cast<ThreadStart*>(param);
  start.fn(start.arg);
  return nullptr;
}

// Once a thread of ours has run, this library stays mapped for the rest of the process: a
// caller may dlclose it while a worker is still inside, and glibc offers no way for a thread to
// drop the last reference without returning into code that is gone (nothing like Windows'
// FreeLibraryAndExitThread). Null when linked into a program rather than loaded as a library.
void KeepLibraryMapped() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ThreadMain), &info) == 0 || info.dli_fname == nullptr) return;
  if (void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(self);
}

}  // namespace

bool StartDetachedThread(void (*fn)(void*), void* arg) noexcept {
  // On the caller's thread, inside one of our exports: once it returns, the caller may dlclose
  // us before the new thread runs a line.
  KeepLibraryMapped();
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  pthread_attr_t attr;
  bool ok = start != nullptr && pthread_attr_init(&attr) == 0;
  if (ok) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ok = pthread_create(&thread, &attr, &ThreadMain, start) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!ok) delete start;
  return ok;
}

void SleepForMilliseconds(int ms) noexcept {
  if (ms < 0) ms = 0;
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace k5_mkview
