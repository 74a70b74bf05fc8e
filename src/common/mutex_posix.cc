#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/mutex.h"

namespace k5_mkview {
namespace {

std::mutex& Native(unsigned char* state) {
  return *std::launder(reinterpret_cast<std::mutex*>(state));
}

std::condition_variable& NativeCondition(unsigned char* state) {
  return *std::launder(reinterpret_cast<std::condition_variable*>(state));
}

static_assert(sizeof(std::mutex) <= Mutex::kStateSize);
static_assert(sizeof(std::condition_variable) <= Mutex::kStateSize);
static_assert(alignof(std::condition_variable) <= alignof(std::max_align_t));
static_assert(alignof(std::mutex) <= alignof(std::max_align_t));

}  // namespace

Mutex::Mutex() noexcept { new (state_) std::mutex; }
Mutex::~Mutex() { Native(state_).~mutex(); }
// std::mutex::lock throws only for errors a correct program cannot meet (deadlock detected,
// resources exhausted at first use); ending the process there beats an unguarded state.
void Mutex::Lock() noexcept { Native(state_).lock(); }
void Mutex::Unlock() noexcept { Native(state_).unlock(); }

CondVar::CondVar(Mutex* mutex) noexcept : mutex_(mutex) { new (state_) std::condition_variable; }
CondVar::~CondVar() { NativeCondition(state_).~condition_variable(); }
void CondVar::WaitFor(int timeout_ms) noexcept {
  // The caller holds the mutex: adopt it for the wait and leave it held afterwards.
  std::unique_lock<std::mutex> held(Native(mutex_->state_), std::adopt_lock);
  NativeCondition(state_).wait_for(held, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms));
  held.release();
}
void CondVar::Signal() noexcept { NativeCondition(state_).notify_one(); }
void CondVar::SignalAll() noexcept { NativeCondition(state_).notify_all(); }

}  // namespace k5_mkview
