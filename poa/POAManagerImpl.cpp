#include "poa/POAManagerImpl.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "poa/ClassNameId.h"
#include "poa/POAImpl.h"
#include "poa/POAUpcallFrame.h"

namespace {
// The class id of "POAManagerImpl"; every writer stores the same value.
std::atomic<int> s_class_name_id{-1};
}  // namespace

POAManagerImpl::POAManagerImpl(POAImpl* first, ErrorInfo& err) {
  if (first != nullptr) AddManagedPOA(first, err);
}

POAManagerImpl::~POAManagerImpl() = default;

POAManagerImpl* POAManagerImpl::narrow(PortableServer::POAManager* manager) {
  return static_cast<POAManagerImpl*>(manager);
}

// ---- state changes ----

void POAManagerImpl::activate() { ChangeState(kActive, Step::kActivate, false); }

void POAManagerImpl::hold_requests(CORBA::Boolean wait_for_completion) {
  ChangeState(kHolding, wait_for_completion == 1 ? Step::kHold : Step::kHoldNoWait, false);
}

void POAManagerImpl::discard_requests(CORBA::Boolean wait_for_completion) {
  ChangeState(kDiscarding, wait_for_completion == 1 ? Step::kDiscard : Step::kDiscardNoWait,
              false);
}

void POAManagerImpl::deactivate(CORBA::Boolean, CORBA::Boolean wait_for_completion) {
  // From inside an upcall of one of this manager's POAs, waiting for their
  // upcalls would wait for itself: refused before anything changes.
  if (wait_for_completion == 1 && POAUpcallFrame::IsInUpcallOfManager(this)) {
    IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadInvOrder);
  }
  // Deactivation is final: one POA that cannot be deactivated must not
  // leave the ones after it serving under an INACTIVE manager.
  const bool wait = wait_for_completion == 1;
  ChangeState(kInactive, wait ? Step::kDeactivate : Step::kDeactivateNoWait, wait);
}

PortableServer::POAManager::State POAManagerImpl::get_state() {
  switch (GetStateCode()) {
    case kActive:
      return ACTIVE;
    case kDiscarding:
      return DISCARDING;
    case kInactive:
      return INACTIVE;
    default:
      return HOLDING;
  }
}

void POAManagerImpl::ChangeState(std::uint32_t state, Step step, bool visit_all) {
  ErrorInfo first_failure;
  {
    CriticalSectionGuard guard(m_lock);
    if (GetStateCode() == kInactive) {
      guard.Release();
      throw PortableServer::POAManager::AdapterInactive();
    }
    // Set before any POA is touched: a step that fails leaves the manager
    // in the new state all the same.
    m_state.store(state, std::memory_order_release);
    TDListPtrIterator<POAImpl> it(m_managed_poa);
    while (POAImpl* poa = it.Next()) {
      ErrorInfo err;
      ApplyStep(poa, step, err);
      if (!err.IsSet()) continue;
      if (!first_failure.IsSet()) first_failure.MoveFrom(err);
      if (!visit_all) break;
    }
  }
  first_failure.RaiseExceptionIfError();
}

void POAManagerImpl::ApplyStep(POAImpl* poa, Step step, ErrorInfo& err) {
  switch (step) {
    case Step::kActivate:
      poa->ActivateAdapter(err);
      break;
    case Step::kHold:
      poa->HoldAndWait(err);
      break;
    case Step::kHoldNoWait:
      poa->SetAdapterState(kHolding);
      break;
    case Step::kDiscard:
      poa->DiscardAndWait(err);
      break;
    case Step::kDiscardNoWait:
      poa->SetAdapterState(kDiscarding);
      break;
    case Step::kDeactivate:
      poa->DeactivateAndWait(err);
      break;
    case Step::kDeactivateNoWait:
      poa->SetAdapterState(kInactive);
      poa->MarkDeactivated();
      break;
  }
}

// ---- the managed POAs ----

void POAManagerImpl::AddManagedPOA(POAImpl* poa, ErrorInfo& err) {
  if (poa == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  CriticalSectionGuard guard(m_lock);
  // Checked under m_lock, which the POA's destroy takes to leave the
  // manager after marking itself: either it finds the POA listed, or the
  // POA is seen destroyed here.
  if (poa->IsDestroyed()) return;
  if (!m_managed_poa.InsertTail(poa)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  // A POA's state is its manager's from the start: one that joins an ACTIVE
  // manager serves at once (its adapter starts HOLDING), and a deactivated
  // manager serves nothing any more, also not through a POA that joins it
  // afterwards.
  const std::uint32_t state = GetStateCode();
  if (state == kInactive) {
    poa->SetAdapterState(kInactive);
    return;
  }
  if (state == kHolding) return;
  ErrorInfo ignored;  // its adapter is not INACTIVE: nothing to report
  ApplyStep(poa, state == kActive ? Step::kActivate : Step::kDiscardNoWait, ignored);
}

void POAManagerImpl::RemoveManagedPOA(POAImpl* poa, ErrorInfo& err) {
  bool removed = false;
  if (poa != nullptr) {
    CriticalSectionGuard guard(m_lock);
    removed = m_managed_poa.Remove(poa);
  }
  if (!removed) err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
}

bool POAManagerImpl::HasManagedPOAs() {
  CriticalSectionGuard guard(m_lock);
  return !m_managed_poa.IsEmpty();
}

bool POAManagerImpl::IsManaging(POAImpl* poa) {
  CriticalSectionGuard guard(m_lock);
  return m_managed_poa.Contains(poa);
}

// ---- trace ----

int POAManagerImpl::GetIOPClassNameId() { return CachedClassNameId(s_class_name_id, GetIOPClassName()); }

void POAManagerImpl::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  IOPTrace::Line(indent, "POAManagerImpl:");
  IOPTrace::Line(indent + 1, "state = ", GetStateCode());
  IOPTrace::Line(indent + 1, "m_managed_poa:");
  // The list is walked under m_lock (other threads change it); the trace
  // lock is taken line by line, so no lock is taken under it.
  CriticalSectionGuard guard(m_lock);
  TDListPtrIterator<POAImpl> it(m_managed_poa);
  while (POAImpl* poa = it.Next()) poa->TraceState(indent + 1);
  guard.Release();
  IOPRoot::TraceState(indent + 1);
}
