/*
 * Gives events default destruction and a fallback failure status.
 */
#include "orbcore/event/Event.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"

// Out of line, so the vtable is emitted here.
Event::~Event() = default;

void Event::ValidateStateAfterError(ErrorInfo& err) {
  if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kInternal);
}
