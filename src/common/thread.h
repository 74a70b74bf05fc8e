#ifndef K5_MKVIEW_COMMON_THREAD_H_
#define K5_MKVIEW_COMMON_THREAD_H_

namespace k5_mkview {

// Runs fn(arg) on a new detached thread that keeps the library loaded until fn has returned, so
// a caller may unload the library (FreeLibrary, dlclose) while the thread still works: the
// library is really unloaded once the last such thread has ended. Returns false, without calling
// fn, when no thread could be started. On Windows the thread is a plain system thread (the DLL's
// runtime has no std::thread); natively a detached POSIX thread.
bool StartDetachedThread(void (*fn)(void*), void* arg) noexcept;

// Pauses the calling thread for about `ms` milliseconds.
void SleepForMilliseconds(int ms) noexcept;

}  // namespace k5_mkview

#endif  // K5_MKVIEW_COMMON_THREAD_H_
