// ORBImpl: the request path from an accepted request to its adapter's queue.
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceStatus.h"
#include "orbcore/event/WaitEngine.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ObjectAdapter.h"
#include "orbcore/request/ServerRequestImpl.h"

void ORBImpl::AcceptRequest(ServerRequestImpl* request, unsigned long priority) {
  if (request == nullptr) return;
  ErrorInfo ignored;
  IOPRef<OAManager> manager(ShareOAManagerForRequest());
  if (!manager || IsShutdownRequested()) {
    // No adapter can take it (not bootstrapped yet, or shutting down): the
    // client may try again later or elsewhere.
    request->ReplyWithStatus(IOPStatus::kTransient, ignored);
    return;
  }
  ErrorInfo err;
  ObjectAdapter* adapter = manager->FindOAForObjKey(request->GetRawObjKey(), err);
  if (adapter == nullptr) {
    request->ReplyWithStatus(err.IsSet() ? err.GetStatus() : IOPStatus::kAdapterNotFound, ignored);
    return;
  }
  // The request holds its adapter until it completes; once queued it may be
  // dispatched and gone on another thread, so neither is touched after a
  // successful QueueRequest.
  request->SetTargetAdapter(adapter);
  if (priority == ObjectAdapter::kUrgentPriority) {
    QueueUrgentRequest(adapter, request, err);
  } else {
    adapter->QueueRequest(request, priority, err);
  }
  if (err.IsSet()) {
    if (IsTraceOn()) IOPTrace::Line(0, "ORB request refused with status ", TraceStatus(err.GetStatus()));
    request->ReplyWithStatus(err.GetStatus(), ignored);
  }
  // The adapter's QueueRequest wakes a waiting loop once the request is in.
}

void ORBImpl::CancelRequest(ServerRequestImpl* request) {
  if (request == nullptr || request->IsCompleted()) return;
  IOPRef<OAManager> manager(ShareOAManager());
  if (!manager) return;
  // Routing again finds the adapter the request was queued on, with a
  // reference of our own (the request's may go with its answer).
  ErrorInfo err;
  IOPRef<ObjectAdapter> adapter(manager->FindOAForObjKey(request->GetRawObjKey(), err));
  if (!adapter) return;
  adapter->RemoveRequest(request, err);
  // Taken out of the queue: nobody else will complete it. In dispatch it
  // is now marked, and its answer sends nothing.
  if (request->GetState() == ServerRequestImpl::kWithdrawnWhileQueued) request->Withdraw();
}

void ORBImpl::RegisterReadableKey(const char* key, CORBA::Object_ptr obj, ErrorInfo& err) {
  ObjRef* ref = obj != nullptr ? obj->KAJ__GetObjRef() : nullptr;
  if (key == nullptr || ref == nullptr || ref->GetIOR() == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  try {
    m_tower->RegisterReadableKey(key, ref->GetIOR(), err);
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
}

void ORBImpl::UnregisterReadableKey(const char* key) {
  if (key == nullptr) return;
  try {
    m_tower->UnregisterReadableKey(key);
  } catch (const std::bad_alloc&) {
    // The key stays; nothing was changed.
  }
}
