// OAManagerImpl: construction, accessors, the registry of root adapters and
// the well-known table, and the trace.
#include "adapter/OAManagerImpl.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "adapter/ObjectAdapterImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/request/InterceptorInfo.h"
#include "orbcore/request/NotifierIdentificationImpl.h"

namespace {
// The class id of "OAManagerImpl"; every writer stores the same value.
std::atomic<int> s_class_name_id{static_cast<int>(0xFFFFFFFF)};

}  // namespace

OAManagerImpl::OAManagerImpl(ORBImpl* orb, ErrorInfo& err) : m_orb(orb), m_root_oas(err, 1) {
  if (orb == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  AttachNotifier(err);
  if (err.IsSet()) return;
  TraceState(0);
}

OAManagerImpl::~OAManagerImpl() {
  {
    CriticalSectionGuard guard(s_manager_lock);
    // Adapters hold a reference to their manager, so none is left alive
    // here; the list only held plain pointers.
    m_root_oas.RemoveAll();
    RetireRoutes();
  }
  if (m_notifier != nullptr) m_notifier->Release();
  CORBA::release(m_activation_observer.load(std::memory_order_acquire));
}

void OAManagerImpl::AttachNotifier(ErrorInfo& err) {
  InterceptorInfo info;
  // No notifier registered (false without a status): the manager works
  // without one.
  if (!info.Initialize(m_orb, "Notifiers", "Infrastructure", nullptr, err)) return;
  NotifierIdentificationImpl identification(m_orb, this, NotifierIdentificationImpl::kAdapterManager);
  info.CallEntry(m_orb, &identification, err);
  if (err.IsSet()) return;
  m_notifier = info.GetObject();
  if (m_notifier != nullptr) m_notifier->AddReference();
}

int OAManagerImpl::GetIOPClassNameId() {
  int id = s_class_name_id.load(std::memory_order_relaxed);
  if (id == static_cast<int>(0xFFFFFFFF)) {
    id = IOPTrace::GetClassId(GetIOPInstrument(0), GetIOPClassName());
    s_class_name_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

// ---- accessors ----

void OAManagerImpl::SetActivationObserver(CORBA::Object* observer) {
  m_activation_observer.store(observer, std::memory_order_release);
}

void OAManagerImpl::SetShutdownRequested(bool requested) {
  {
    CriticalSectionGuard guard(s_manager_lock);
    // seq_cst: paired with the dispatch waiters' count (a put-off
    // destruction waiting must see it or be woken).
    m_shutdown_requested.store(requested ? 1 : 0, std::memory_order_seq_cst);
    m_shutdown_thread.store(GetCurrentThreadId(), std::memory_order_release);
    // A later shutdown gets a destruction pass of its own, and the queues
    // take requests again.
    if (!requested) {
      m_pass_claimed.store(false, std::memory_order_release);
      m_queues_closed.store(false, std::memory_order_seq_cst);
    }
  }
  if (!requested) return;
  // Loops asleep waiting for requests notice it now, and a put-off
  // destruction waiting for dispatches leaves the work to the pass.
  if (m_orb != nullptr) m_orb->NotifyWork();
  NotifyDispatchWaiters();
}

void OAManagerImpl::SetDestroyPending(bool pending) {
  m_destroy_pending.store(pending ? 1 : 0, std::memory_order_release);
}

// ---- names ----

ObjectAdapterImpl* OAManagerImpl::GetWellKnownOA(unsigned char type) {
  if (WellKnownName(type) == nullptr) return nullptr;
  ObjectAdapterImpl* adapter = m_wellknown_oas[type - 1];
  // A dying adapter is still listed until its destructor gets the lock.
  return adapter != nullptr && adapter->GetReferenceCount() != 0 ? adapter : nullptr;
}

unsigned char OAManagerImpl::TableRoutedType(const char* name) noexcept {
  // "NTS_POA" does not begin with '_', so it is always found in the list.
  if (name == nullptr || name[0] != '_') return ZEVObjKey::kKeyTypeNone;
  return WellKnownType(name);
}

ObjectAdapterImpl* OAManagerImpl::FindRegisteredOA(const char* name) {
  if (name == nullptr) return nullptr;
  const unsigned char type = TableRoutedType(name);
  if (type != ZEVObjKey::kKeyTypeNone) return GetWellKnownOA(type);
  if (IsTraceOn()) IOPTrace::Line(0, "OA not wellknown");
  return FindRootByName(name);
}

ObjectAdapterImpl* OAManagerImpl::FindRootByName(const char* name) {
  TDListPtrIterator<ObjectAdapterImpl> it(m_root_oas);
  while (ObjectAdapterImpl* adapter = it.Next()) {
    if (adapter->GetReferenceCount() == 0) continue;
    const char* own = adapter->GetName();
    if (own != nullptr && std::strcmp(own, name) == 0) return adapter;
  }
  return nullptr;
}

// ---- registry ----

ObjectAdapter* OAManagerImpl::FindOA(const char* name, ErrorInfo& err) {
  ObjectAdapterImpl* adapter = nullptr;
  if (FindPublishedOA(name, adapter)) {
    // The trace the locked lookup gives (FindRegisteredOA), outside the
    // reader's section: the trace takes locks.
    if (name != nullptr && TableRoutedType(name) == ZEVObjKey::kKeyTypeNone && IsTraceOn()) {
      IOPTrace::Line(0, "OA not wellknown");
    }
  } else {
    adapter = FindOALocked(name);
  }
  if (adapter == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
    return nullptr;
  }
  return adapter;
}

ObjectAdapterImpl* OAManagerImpl::FindOALocked(const char* name) {
  CriticalSectionGuard guard(s_manager_lock);
  PublishRoutes();
  ObjectAdapterImpl* adapter = FindRegisteredOA(name);
  // The count may reach zero after FindRegisteredOA looked: only a
  // successful TryAddReference makes the adapter the caller's.
  return adapter != nullptr && adapter->TryAddReference() ? adapter : nullptr;
}

ObjectAdapterImpl* OAManagerImpl::FindWellKnownLocked(unsigned char type) {
  // The table holds plain pointers: only under the lock is an entry's
  // adapter safe to count.
  CriticalSectionGuard guard(s_manager_lock);
  PublishRoutes();
  ObjectAdapterImpl* entry = GetWellKnownOA(type);
  return entry != nullptr && entry->TryAddReference() ? entry : nullptr;
}

bool OAManagerImpl::FindPublishedOA(const char* name, ObjectAdapterImpl*& found) noexcept {
  return m_routes.Find(name, TableRoutedType(name), found);
}

bool OAManagerImpl::FindPublishedWellKnown(unsigned char type, ObjectAdapterImpl*& found) noexcept {
  return m_routes.Find(nullptr, type, found);
}

void OAManagerImpl::PublishRoutes() { m_routes.PublishIfNone(m_root_oas, m_wellknown_oas); }

void OAManagerImpl::RetireRoutes() { m_routes.Retire(); }

bool OAManagerImpl::IsOARegistered(const char* name) {
  CriticalSectionGuard guard(s_manager_lock);
  return FindRegisteredOA(name) != nullptr;
}

void OAManagerImpl::RegisterOA(ObjectAdapter* adapter, ErrorInfo& err) {
  auto* impl = dynamic_cast<ObjectAdapterImpl*>(adapter);
  // Only this manager's adapters: a dying adapter unlinks itself from the
  // manager that made it, so another manager's list would keep a dangling
  // pointer.
  if (impl == nullptr || impl->GetOAManager() != this) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  CriticalSectionGuard guard(s_manager_lock);
  if (FindRegisteredOA(impl->GetName()) != nullptr || m_root_oas.Contains(impl)) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNameInUse);
    return;
  }
  if (IsTraceOn()) IOPTrace::Line(0, "Register OA ");
  impl->TraceState(0);
  if (!m_root_oas.InsertTail(impl)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  RetireRoutes();
  // The ready list serves roots in this order, the root list's.
  impl->SetRootSequence(++m_next_root_seq);
  impl->JoinReadyCounting();
  // A well-known root registered again (after UnregisterOA) routes its
  // keys here once more, unless another registered root has the entry.
  EnterWellKnown(impl->GetName(), impl);
}

void OAManagerImpl::UnregisterOA(const char* name, ErrorInfo& err) {
  // Always under the lock: it is recursive, so the thread that holds it in
  // the request loop's destruction pass still gets in, and no other thread
  // can change the list while a walk is under way.
  CriticalSectionGuard guard(s_manager_lock);
  ObjectAdapterImpl* adapter = FindRegisteredOA(name);
  if (adapter == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kAdapterNotFound);
    return;
  }
  if (IsTraceOn()) IOPTrace::Line(0, "Unregister OA ", TraceText(name));
  if (!m_root_oas.Remove(adapter)) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  RetireRoutes();
  // No pass serves it now, and no shutdown takes it down: its queue must
  // not keep the loop busy.
  adapter->SetRootSequence(0);
  adapter->LeaveReadyCounting();
  // Nor does the table route to it: the entry is free for the next root of
  // that name, even while references keep this one alive.
  ClearWellKnown(adapter);
}

bool OAManagerImpl::IsWellKnownTaken(unsigned char type) {
  CriticalSectionGuard guard(s_manager_lock);
  return GetWellKnownOA(type) != nullptr;
}

void OAManagerImpl::WithdrawWellKnown(ObjectAdapter* adapter) {
  auto* impl = dynamic_cast<ObjectAdapterImpl*>(adapter);
  if (impl == nullptr) return;
  CriticalSectionGuard guard(s_manager_lock);
  ClearWellKnown(impl);
}

void OAManagerImpl::ClearWellKnown(ObjectAdapterImpl* adapter) {
  bool cleared = false;
  for (ObjectAdapterImpl*& entry : m_wellknown_oas) {
    if (entry == adapter) {
      entry = nullptr;
      cleared = true;
    }
  }
  if (cleared) RetireRoutes();
}

void OAManagerImpl::Enlist(ObjectAdapterImpl* adapter) {
  CriticalSectionGuard guard(s_manager_lock);
  adapter->EnlistAt(m_all_oas);
}

void OAManagerImpl::ForgetOA(ObjectAdapterImpl* adapter) {
  CriticalSectionGuard guard(s_manager_lock);
  // Absent for children and unregistered roots. A snapshot can picture
  // only what the lists hold: once it is retired (a reader may still hold
  // it until then), the adapter can be freed.
  if (m_root_oas.Remove(adapter)) RetireRoutes();
  adapter->UnlistFrom(m_all_oas);
  ClearWellKnown(adapter);
  RemoveReady(adapter);
}

std::size_t OAManagerImpl::GetRootCountForTest() {
  CriticalSectionGuard guard(s_manager_lock);
  return m_root_oas.Count();
}

// ---- creation ----

ObjectAdapterImpl* OAManagerImpl::CreateOA(const char* name, RequestProcessor* processor,
                                           ObjectAdapter* parent, ImplDescriptor* descriptor,
                                           ErrorInfo& err) {
  // An empty name or one with a backslash would make an adapter id that
  // routes to another adapter, or to none.
  if (name == nullptr || processor == nullptr || name[0] == '\0' ||
      std::strchr(name, '\\') != nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  // A root's duplicate check, registration and table entry happen under
  // one hold of the (recursive) manager lock, so two threads creating the
  // same root name cannot both pass the check.
  std::unique_lock<CriticalSection> root_guard;
  if (parent == nullptr) root_guard = std::unique_lock<CriticalSection>(s_manager_lock);
  if (!IsNameFree(name, parent, err)) return nullptr;
  auto* adapter = new (std::nothrow) ObjectAdapterImpl(name, parent, this, processor, descriptor, err);
  if (adapter == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  // A half-built adapter, or one whose registration failed, is the
  // caller's to release and must never be reachable by name or key.
  if (err.IsSet()) return adapter;
  if (parent == nullptr) {
    RegisterOA(adapter, err);
    if (err.IsSet()) return adapter;
  }
  EnterWellKnown(name, adapter);
  return adapter;
}

bool OAManagerImpl::IsNameFree(const char* name, ObjectAdapter* parent, ErrorInfo& err) {
  if (parent == nullptr) {
    CriticalSectionGuard guard(s_manager_lock);
    // The root list by name as well as the lookup: a well-known name's table
    // entry may belong to a child, and a root of that name must still be
    // refused when one is registered.
    ObjectAdapterImpl* found = FindRegisteredOA(name);
    if ((found == nullptr || found->GetParent() != nullptr) && FindRootByName(name) == nullptr) {
      return true;
    }
  } else {
    ErrorInfo lookup;  // a miss leaves 99506 here, not in the caller's err
    IOPRef<ObjectAdapter> existing(parent->FindChild(name, lookup));
    if (!existing) return true;
  }
  err.SetIOPErrorFromStatus(IOPStatus::kAdapterNameInUse);
  return false;
}

void OAManagerImpl::EnterWellKnown(const char* name, ObjectAdapterImpl* adapter) {
  unsigned char type = WellKnownType(name);
  if (type == ZEVObjKey::kKeyTypeNone) return;
  CriticalSectionGuard guard(s_manager_lock);
  ObjectAdapterImpl*& entry = m_wellknown_oas[type - 1];
  // An entry whose adapter is alive keeps it, unless a root takes it from a
  // child: the well-known routing belongs to the roots, and no child can take
  // it over. A dying adapter's entry may be refilled; its destructor only
  // clears entries that still name it.
  const bool entry_alive = entry != nullptr && entry->GetReferenceCount() != 0;
  if (entry_alive && (adapter->GetParent() != nullptr || entry->GetParent() == nullptr)) return;
  if (IsTraceOn()) IOPTrace::Line(0, "WellknownOA ", TraceText(name));
  entry = adapter;
  RetireRoutes();
}

// ---- trace ----

void OAManagerImpl::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  CriticalSectionGuard guard(s_manager_lock);
  IOPTrace::Line(indent, GetIOPClassName());
  IOPTrace::Line(indent + 1, "m_root_oas:");
  TDListPtrIterator<ObjectAdapterImpl> it(m_root_oas);
  while (ObjectAdapterImpl* adapter = it.Next()) adapter->TraceState(indent + 1);
  IOPRoot::TraceState(indent + 1);
}
