/*
 * Holds interceptors in two fixed arrays that only grow until the list is destroyed, and runs them
 * for requests without taking a lock. Registration fills the next slot under the lock and then
 * raises the group's count; a run loads that count once and walks just those slots, so an
 * interceptor added meanwhile is first seen by a later run. The receive run ends at the first
 * refusal, while the send run goes through to the last slot.
 */
#include "orbcore/request/ServerInterceptorList.h"

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/cdr/CDRInputStream.h"
#include "orbcore/request/ServerInterceptor.h"

// Gives back one reference per filled slot; an interceptor registered twice holds two slots and is
// released twice.
ServerInterceptorList::~ServerInterceptorList() {
  for (Slots& slots : m_groups) {
    const std::size_t n = slots.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) slots.entries[i]->Release();
  }
}

bool ServerInterceptorList::Register(ServerInterceptor* interceptor, Group group, ErrorInfo& err) {
  if (interceptor == nullptr ||
      (group != Group::kApplication && group != Group::kTarget)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  CriticalSectionGuard guard(m_lock);
  Slots& slots = GroupSlots(group);
  // Relaxed is enough here: the count is written only under m_lock, which this thread holds.
  const std::size_t n = slots.count.load(std::memory_order_relaxed);
  // Slots 0 to 15 can be filled; the seventeenth registration in a group fails here, before a
  // reference is taken.
  if (n == kCapacity) {
    err.SetIOPErrorFromStatus(IOPStatus::kImpLimit);
    return false;
  }
  interceptor->AddReference();
  slots.entries[n] = interceptor;
  // Publishes the entry to readers that load the count with acquire.
  slots.count.store(n + 1, std::memory_order_release);
  return true;
}

bool ServerInterceptorList::IsEmpty(Group group) const noexcept { return Count(group) == 0; }

std::size_t ServerInterceptorList::Count(Group group) const noexcept {
  return GroupSlots(group).count.load(std::memory_order_acquire);
}

long ServerInterceptorList::RunReceiveRequest(Group group, ServerRequestImpl& request,
                                              const CDRInputStream* args, ErrorInfo& err) {
  const Slots& slots = GroupSlots(group);
  const std::size_t n = slots.count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    CDRInputStream copy;
    if (args != nullptr) copy = *args;  // a view copy: the caller's position stays put
    const long result =
        slots.entries[i]->ReceiveRequest(request, args != nullptr ? &copy : nullptr, err);
    if (result != ServerInterceptor::kGoOn) {
      // A stopped request must never be answered as if it had run.
      if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kInterceptorStopped);
      return result;
    }
  }
  return ServerInterceptor::kGoOn;
}

long ServerInterceptorList::RunSendResponse(ServerRequestImpl& request, void* result,
                                            const CORBA::Exception* exception, ErrorInfo& err) {
  const Slots& slots = GroupSlots(Group::kApplication);
  const std::size_t n = slots.count.load(std::memory_order_acquire);
  long first = ServerInterceptor::kGoOn;
  for (std::size_t i = 0; i < n; ++i) {
    const long r = slots.entries[i]->SendResponse(request, result, exception, err);
    // Keeps the earliest refusal: results 1, 5, 1, 7 return 5.
    if (r != ServerInterceptor::kGoOn && first == ServerInterceptor::kGoOn) first = r;
  }
  return first;
}

void ServerInterceptorList::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ServerInterceptorList:");
  IOPTrace::Line(indent + 1, "value = application ", Count(Group::kApplication), ", target ",
                 Count(Group::kTarget));
  IOPRoot::TraceState(indent + 1);
}
