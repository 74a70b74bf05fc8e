#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>

#include "common/mutex.h"

namespace k5_mkview {
namespace {

SRWLOCK* Native(unsigned char* state) { return std::launder(reinterpret_cast<SRWLOCK*>(state)); }

CONDITION_VARIABLE* NativeCondition(unsigned char* state) {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(state));
}

static_assert(sizeof(SRWLOCK) <= Mutex::kStateSize);
static_assert(sizeof(CONDITION_VARIABLE) <= Mutex::kStateSize);

}  // namespace

// An SRW lock needs no clean-up: it owns no kernel object.
Mutex::Mutex() noexcept { InitializeSRWLock(new (state_) SRWLOCK); }
Mutex::~Mutex() = default;
void Mutex::Lock() noexcept { AcquireSRWLockExclusive(Native(state_)); }
void Mutex::Unlock() noexcept { ReleaseSRWLockExclusive(Native(state_)); }

// Like the lock, a condition variable owns no kernel object and needs no clean-up.
CondVar::CondVar(Mutex* mutex) noexcept : mutex_(mutex) {
  InitializeConditionVariable(new (state_) CONDITION_VARIABLE);
}
CondVar::~CondVar() = default;
void CondVar::WaitFor(int timeout_ms) noexcept {
  SleepConditionVariableSRW(NativeCondition(state_), Native(mutex_->state_),
                            static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms), 0);
}
void CondVar::Signal() noexcept { WakeConditionVariable(NativeCondition(state_)); }
void CondVar::SignalAll() noexcept { WakeAllConditionVariable(NativeCondition(state_)); }

}  // namespace k5_mkview
