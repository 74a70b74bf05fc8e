#include "exports/call_guard.h"

#include <new>

#include "common/failure.h"

namespace k5_mkview {

void WriteCurrentException(ErrText& text) noexcept {
  char16_t* err = text.ForWriting();
  try {
    StringUtil::writeString(StringUtil::CurrentExceptionText(), err);
  } catch (const std::bad_alloc&) {
    try {
      // Short and allocation-free apart from the conversion, which fits in any heap that is left.
      StringUtil::writeString("out of memory\nat the call guard (std::bad_alloc)", err);
    } catch (...) {
    }
  } catch (...) {
    // Writing the failure failed too (memory exhausted); the result still reports it.
  }
}

}  // namespace k5_mkview
