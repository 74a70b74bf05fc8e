#ifndef K5_MKVIEW_COMMON_THREAD_H_
#define K5_MKVIEW_COMMON_THREAD_H_

namespace k5_mkview {

// Runs fn(arg) on a new detached thread that keeps the library loaded until fn has returned, so
// a caller may unload the library (FreeLibrary, dlclose) while the thread still works. On Windows
// the thread is a plain system thread (the DLL's runtime has no std::thread) that holds a
// reference on the DLL and drops it as it ends, so the DLL really unloads once the last such
// thread has ended. Natively it is a detached POSIX thread, and once one has run the library
// stays mapped until the process ends (glibc cannot drop a reference from the thread itself).
// Returns false, without calling fn, when no thread could be started.
bool StartDetachedThread(void (*fn)(void*), void* arg) noexcept;

// Pauses the calling thread for about `ms` milliseconds.
void SleepForMilliseconds(int ms) noexcept;

}  // namespace k5_mkview

#endif  // K5_MKVIEW_COMMON_THREAD_H_
