/*
 * Supplies the default virtuals of internal objects and the shared counting, trace and
 * construction checks. Tracing and class numbering are passed on to IOPTrace, whose lock they
 * take. Release is the one place here that destroys an object.
 */
#include "orbcore/base/IOPRoot.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"

IOPRoot::~IOPRoot() = default;

void IOPRoot::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  // Line takes the same lock again, which works because it is recursive.
  TraceBlock block;
  IOPTrace::Line(indent, "IOPRoot:");
  IOPTrace::Line(indent + 1, "references = ", GetReferenceCount());
}

bool IOPRoot::VerifyState() { return GetReferenceCount() > 0; }

void IOPRoot::InformThreadExit(std::uint32_t) {}

const char* IOPRoot::GetIOPClassName() const { return "IOPRoot"; }

int IOPRoot::GetIOPClassNameId() {
  return IOPTrace::GetClassId(GetIOPInstrument(0), GetIOPClassName());
}

void IOPRoot::Release() noexcept {
  // fetch_sub returns the old count, so 1 marks the last reference; acq_rel lets the destroying
  // thread see the other holders' writes.
  if (m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool IOPRoot::IsTraceOn() const noexcept {
  return IOPTrace::IsAt(TraceLevel::kTables) && GetTraceEnabled() &&
         IOPTrace::LockedIsTraceEnabled() == 1;
}

std::ostream* IOPRoot::GetIOPTraceStream() noexcept { return IOPTrace::GetTraceStream(); }

IOPTrace* IOPRoot::GetIOPInstrument(int type) noexcept { return IOPTrace::GetInstrument(type); }

bool IOPRoot::CreateFailedImpl(IOPRoot* object, ErrorInfo& err, bool release) {
  if (object == nullptr) {
    // A status set earlier is kept, as it tells more than the null pointer.
    if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return true;
  }
  if (!err.IsSet()) return false;
  if (release) object->Release();
  return true;
}
