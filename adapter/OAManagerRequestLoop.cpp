// OAManagerImpl: the request loop the ORB core's threads run, and the
// shutdown of the root adapters.
#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "orbcore/ErrorInfo.h"
#include "orbcore/IOPStatus.h"
#include "orbcore/IOPTrace.h"

void OAManagerImpl::ProcessRequests(unsigned long, ErrorInfo& err) {
  // The dispatching loop is not built yet: say so rather than return as if
  // requests had been served.
  err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
}

bool OAManagerImpl::WaitForNonEmptyQueue(ErrorInfo& err) {
  err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
  return false;
}

bool OAManagerImpl::HasPendingRequests(ErrorInfo& err) {
  CriticalSectionGuard guard(s_manager_lock);
  TDListPtrIterator<ObjectAdapterImpl> it(m_root_oas);
  while (ObjectAdapterImpl* adapter = it.Next()) {
    if (err.IsSet()) return false;
    if (adapter->HasPendingRequests(err)) return true;
  }
  return false;
}

void OAManagerImpl::Shutdown(bool wait, ErrorInfo& err) {
  CriticalSectionGuard guard(s_manager_lock);
  if (IsTraceOn()) IOPTrace::Line(0, "OAMgr shutdown");
  TraceState(0);
  // The walk survives the removal of the current adapter (a destroyed
  // root POA unregisters and its adapter forgets itself here).
  TDListPtrIterator<ObjectAdapterImpl> it(m_root_oas);
  while (ObjectAdapterImpl* adapter = it.Next()) {
    if (!adapter->TryAddReference()) continue;  // already dying
    IOPRef<ObjectAdapterImpl> held(adapter);
    if (adapter->GetState() == ObjectAdapterImpl::kInactive) continue;
    adapter->NotifyShutdown(wait, err);
    if (err.IsSet()) return;
    adapter->CompleteDestroy(err);
    if (err.IsSet()) return;
  }
}
