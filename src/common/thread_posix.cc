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
  void* library;  // dlopen reference taken by the starter, or null
};

// A thread-local object with a destructor, defined in this library: glibc keeps a library mapped
// while any thread still has such a destructor of it pending, and runs it only after the thread
// function has returned. So once a thread has touched this, dlclose cannot pull the code from
// under it, and nothing of ours runs after the library may go.
struct KeepLoaded {
  bool armed = false;
  ~KeepLoaded() { armed = false; }
};
thread_local KeepLoaded keep_loaded;

void* ThreadMain(void* param) {
  ThreadStart start = *static_cast<ThreadStart*>(param);
  delete static_cast<ThreadStart*>(param);
  keep_loaded.armed = true;
  if (start.library != nullptr) dlclose(start.library);  // the thread-local holds it from here
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

bool StartDetachedThread(void (*fn)(void*), void* arg) noexcept {
  // Taken on the caller's thread, inside one of our exports: once it returns, the caller may
  // dlclose us before the new thread runs a line. Null when linked into a program (no library).
  void* library = nullptr;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ThreadMain), &info) != 0 && info.dli_fname != nullptr) {
    library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }
  auto* start = new (std::nothrow) ThreadStart{fn, arg, library};
  pthread_attr_t attr;
  bool ok = start != nullptr && pthread_attr_init(&attr) == 0;
  if (ok) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ok = pthread_create(&thread, &attr, &ThreadMain, start) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!ok) {
    delete start;
    if (library != nullptr) dlclose(library);
  }
  return ok;
}

void SleepForMilliseconds(int ms) noexcept {
  if (ms < 0) ms = 0;
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace k5_mkview
