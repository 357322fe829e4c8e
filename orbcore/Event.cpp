/*
 * Supplies an internal-error status for a failed event that set none itself.
 */
#include "orbcore/Event.h"

#include "orbcore/ErrorInfo.h"
#include "orbcore/IOPStatus.h"

Event::~Event() = default;

void Event::ValidateStateAfterError(ErrorInfo& err) {
  if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kInternal);
}
