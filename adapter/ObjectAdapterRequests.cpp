// ObjectAdapterImpl: the request queue, dispatch, the locate check and the
// hand-over of shutdown and a put-off destruction to the request processor.
#include "adapter/ImplDescriptor.h"
#include "adapter/OAManagerImpl.h"
#include "adapter/ObjectAdapterImpl.h"
#include "adapter/RequestProcessor.h"
#include "orbcore/ErrorInfo.h"
#include "orbcore/IOPStatus.h"
#include "orbcore/ZEVObjKey.h"

bool ObjectAdapterImpl::LocateObject(ObjKey* key, ErrorInfo& err) {
  ZEVObjKey* zev = key != nullptr ? ZEVObjKey::DynamicCast(key) : nullptr;
  if (zev == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  if (IsOIDActive(zev->GetOID())) return true;
  CriticalSectionGuard guard(m_lock);
  TDListPtrIterator<ImplDescriptor> it(m_impls);
  while (ImplDescriptor* d = it.Next()) {
    if (err.IsSet()) break;
    if (!d->m_impl_id.Equals(m_name.Get())) continue;
    if (d->m_servant_manager != nullptr || d->m_default_servant != nullptr ||
        d->m_use_default_servant == 1) {
      return true;
    }
  }
  guard.Release();
  err.SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
  return false;
}

void ObjectAdapterImpl::ProcessRequests(unsigned long, bool lock_held, ErrorInfo& err) {
  // Taking and dispatching requests is not built yet; a held lock is
  // still handed back.
  if (lock_held) m_lock.Leave();
  if (GetState() == kInactive) return;
  err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
}

bool ObjectAdapterImpl::HasPendingRequests(ErrorInfo& err) {
  const unsigned long state = GetState();
  if (state != kActive && state != kHolding) return false;
  CriticalSectionGuard guard(m_lock);
  if (!m_requests.IsEmpty()) return true;
  TDListPtrIterator<ObjectAdapterImpl> it(m_children);
  while (ObjectAdapterImpl* child = it.Next()) {
    if (err.IsSet()) return false;
    if (child->HasPendingRequests(err)) return true;
  }
  return false;
}

void ObjectAdapterImpl::DiscardRequests(bool force, ErrorInfo& err) {
  if (!force && GetState() == kInactive) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterInactive);
    return;
  }
  SetState(kDiscarding);
  CriticalSectionGuard guard(m_lock);
  // Nothing can be queued yet (QueueRequest refuses), so there is nothing
  // to answer; a non-empty queue would mean requests nobody answers.
  if (!m_requests.IsEmpty()) err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
}

void ObjectAdapterImpl::QueueRequest(ServerRequestImpl* request, unsigned long, ErrorInfo& err) {
  if (request == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  const unsigned long state = GetState();
  if (state == kInactive) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterInactive);
  } else if (state == kDiscarding) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterDiscarding);
  } else {
    // Refused, so the ORB core answers it: a queued request nobody
    // dispatches would be lost.
    err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
  }
}

void ObjectAdapterImpl::RemoveRequest(ServerRequestImpl* request, ErrorInfo& err) {
  if (request == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // Nothing is ever queued yet, so there is nothing to withdraw.
}

ServerRequestImpl* ObjectAdapterImpl::DequeueRequest(ErrorInfo&) { return m_requests.RemoveHead(); }

void ObjectAdapterImpl::NotifyShutdown(bool wait, ErrorInfo& err) {
  if (GetState() == kInactive) return;
  if (m_req_processor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  m_req_processor->Deactivate(wait, err);
}

void ObjectAdapterImpl::CompleteDestroy(ErrorInfo& err) {
  if (m_req_processor == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  m_req_processor->Destroy(err);
}

void ObjectAdapterImpl::InvokeRequest(ServerRequestImpl* request, ErrorInfo& err) {
  const unsigned long state = GetState();
  if (request == nullptr || state == kInactive) return;
  if (state == kDiscarding) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterDiscarding);
    return;
  }
  err.SetIOPErrorFromStatus(IOPStatus::kNoImplement);
}

void ObjectAdapterImpl::LocateRequest(ServerRequestImpl* request, ErrorInfo& err) {
  InvokeRequest(request, err);
}
