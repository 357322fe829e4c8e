#include "poa/POARequestProcessor.h"

#include <cstring>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "poa/POAImpl.h"
#include "poa/POAManagerImpl.h"

namespace {

// Runs `call`, turning what it raises into err: a system exception by the
// ORB core's mapping, any user exception into 98720.
template <typename Fn>
void CallMapped(ErrorInfo& err, Fn call) {
  try {
    call();
  } catch (const CORBA::SystemException& e) {
    IOPCORBAMap::MapSystemExceptionToErrorInfo(e, err);
  } catch (const CORBA::UserException&) {
    err.SetIOPErrorFromStatus(IOPStatus::kUserException);
  } catch (...) {
    // User code (an adapter activator) raised something foreign: the
    // adapter still answers its request.
    IOPTrace::Error("request processor: a foreign exception was raised");
    err.SetIOPErrorFromStatus(IOPStatus::kUnknown);
  }
}

}  // namespace

POAImpl* POARequestProcessor::ShareOwner(ErrorInfo& err) {
  CriticalSectionGuard guard(m_owner_lock);
  // A POA whose count has reached zero is inside its destructor, waiting
  // for this lock to detach itself.
  // Not attached yet: the POA's construction is still writing its members
  // (a request routed to its new adapter meanwhile is refused).
  if (m_attached && m_poa != nullptr && m_poa->TryAddReference()) return m_poa;
  guard.Release();
  err.SetIOPErrorFromStatus(IOPStatus::kInternal);
  return nullptr;
}

void POARequestProcessor::Attach() {
  CriticalSectionGuard guard(m_owner_lock);
  m_attached = true;
}

void POARequestProcessor::Detach() {
  CriticalSectionGuard guard(m_owner_lock);
  m_poa = nullptr;
}

void POARequestProcessor::ProcessRequest(ServerRequestImpl* request, ErrorInfo& err) {
  IOPRef<POAImpl> poa(ShareOwner(err));
  if (!poa) return;
  poa->DispatchRequest(request, err);
}

bool POARequestProcessor::UnknownAdapter(const char* name, ErrorInfo& err) {
  IOPRef<POAImpl> poa(ShareOwner(err));
  if (!poa) return false;
  // The activator runs under the POA's m_lock, as for find_POA.
  IOPRef<POAImpl> child;
  CallMapped(err, [&] { child.reset(poa->ActivateChild(name, true, err)); });
  return !err.IsSet() && child;
}

void POARequestProcessor::Deactivate(bool wait_for_completion, ErrorInfo& err) {
  IOPRef<POAImpl> poa(ShareOwner(err));
  if (!poa) return;
  if (poa->GetAdapterState() == POAManagerImpl::kInactive) return;
  POAManagerImpl* manager = poa->GetPOAManagerImpl();
  if (manager == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  const CORBA::Boolean wait = wait_for_completion ? 1 : 0;
  CallMapped(err, [&] {
    manager->discard_requests(wait);
    manager->deactivate(1, wait);
  });
}

void POARequestProcessor::Destroy(ErrorInfo& err) {
  IOPRef<POAImpl> poa(ShareOwner(err));
  if (!poa) return;
  CallMapped(err, [&] { poa->DestroyForAdapter(err); });
}

void POARequestProcessor::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  IOPTrace::Line(indent, "POARequestProcessor:");
  {
    // Printed under the lock: the name lives as long as the POA.
    CriticalSectionGuard guard(m_owner_lock);
    if (m_poa != nullptr && m_poa->GetName() != nullptr) IOPTrace::Line(indent + 1, m_poa->GetName());
  }
  IOPRoot::TraceState(indent + 1);
}
