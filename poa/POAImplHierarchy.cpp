// POAImpl: the tree of POAs (create_POA, create_well_known_POA, find_POA
// with adapter activators) and the attributes. destroy is in
// POAImplDestruction.cpp.
#include <cstring>
#include <new>
#include <vector>

#include "adapter/OAManagerImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/IPPortRange.h"
#include "orbcore/orb/KAJCurrentImpl.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/orb/RequestProtocol.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/ObjectAdapter.h"
#include "poa/POAImpl.h"
#include "poa/POAManagerImpl.h"
#include "poa/POAUpcallFrame.h"

namespace {

constexpr CORBA::ULong kLifespanKind = 1001;

[[noreturn]] void Raise(std::uint32_t status) { IOPCORBAMap::ThrowExceptionFromStatus(status); }

// Children made on this thread while an adapter activator runs under some
// POA's m_lock: they join their managers only when the outermost activator
// call has let that lock go (a manager's lock ranks above every POA lock).
class DeferredJoins {
 public:
  struct Entry {
    IOPRef<POAImpl> child;
  };

  // The first scope on a thread collects; nested ones leave it to it.
  DeferredJoins() : m_outermost(t_current == nullptr) {
    if (m_outermost) t_current = this;
  }
  DeferredJoins(const DeferredJoins&) = delete;
  DeferredJoins& operator=(const DeferredJoins&) = delete;
  // Runs after the scope's m_lock guard (declared after it) is let go.
  ~DeferredJoins() {
    if (!m_outermost) return;
    t_current = nullptr;
    for (Entry& entry : m_entries) Join(entry);
  }

  // The scope collecting on this thread, or null.
  static DeferredJoins* Current() noexcept { return t_current; }
  // false when no room could be made: the caller joins at once.
  [[nodiscard]] bool Add(POAImpl* child) noexcept {
    Entry entry{IOPRef<POAImpl>::Share(child)};
    try {
      m_entries.push_back(std::move(entry));
      return true;
    } catch (const std::bad_alloc&) {
      return false;  // `entry` lets its reference go
    }
  }

 private:
  static void Join(Entry& entry) noexcept {
    ErrorInfo err;
    entry.child->JoinManager(err);
    if (!err.IsSet()) return;
    // Only a full list fails a join; the child cannot serve unmanaged.
    if (entry.child->IsTraceOn()) {
      IOPTrace::Line(0, "POA join failed, destroyed: ", err.GetStatus());
    }
    try {
      entry.child->destroy(0, 0);
    } catch (const CORBA::Exception&) {
      if (entry.child->IsTraceOn()) IOPTrace::Line(0, "POA destroy after a failed join raised");
    }
  }

  static thread_local DeferredJoins* t_current;
  const bool m_outermost;
  std::vector<Entry> m_entries;
};

thread_local DeferredJoins* DeferredJoins::t_current = nullptr;

}  // namespace

void POAImpl::CheckNotDestroyed() const {
  if (IsClosed()) Raise(IOPStatus::kObjectNotExist);
}

void POAImpl::CheckNotDestroying() const {
  if (IsDestroyed()) Raise(IOPStatus::kObjectNotExist);
}

POAImpl* POAImpl::FindChild(const char* name) {
  TDListPtrIterator<POAImpl> it(m_children);
  while (POAImpl* child = it.Next()) {
    if (child->m_name.Equals(name)) return child;
  }
  return nullptr;
}

void POAImpl::RemoveChild(POAImpl* child, ErrorInfo& err) {
  CriticalSectionGuard guard(m_lock);
  if (m_children.Contains(child) && !m_children.Remove(child)) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
  }
}

std::size_t POAImpl::GetChildCountForTest() {
  CriticalSectionGuard guard(m_lock);
  return m_children.Count();
}

bool POAImpl::IsWellKnownTaken(const char* name) {
  const unsigned char type = OAManagerImpl::WellKnownType(name);
  if (type == ZEVObjKey::kKeyTypeNone) return false;
  auto* oa_manager = dynamic_cast<OAManagerImpl*>(m_adapter->GetOAManager());
  return oa_manager != nullptr && oa_manager->IsWellKnownTaken(type);
}

// ---- creation ----

PortableServer::POA* POAImpl::create_POA(const char* adapter_name,
                                         PortableServer::POAManager* a_POAManager,
                                         const CORBA::PolicyList& policies) {
  CheckNotDestroyed();
  POAManagerImpl* manager = POAManagerImpl::narrow(a_POAManager);
  // An empty name, or one with the separator of adapter ids, would make an
  // id that routes to another adapter or to none.
  if (adapter_name == nullptr || adapter_name[0] == '\0' ||
      std::strchr(adapter_name, '\\') != nullptr) {
    Raise(IOPStatus::kBadArgument);
  }
  ErrorInfo err;
  POAImpl* child = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    // Under m_lock: destroy marks the POA before it empties m_children for
    // the last time, so a child listed after that cannot be left behind.
    CheckNotDestroying();
    if (FindChild(adapter_name) != nullptr) throw PortableServer::POA::AdapterAlreadyExists();
    // A well-known name routes to the table's adapter: a second live one
    // anywhere in the tree would never be reached by its keys.
    if (IsWellKnownTaken(adapter_name)) throw PortableServer::POA::AdapterAlreadyExists();
    for (CORBA::ULong i = 0; i < policies.length(); ++i) {
      if (policies[i] == nullptr) Raise(IOPStatus::kObjectNotExist);
    }
    CheckPersistenceSupported(policies);
    child = MakeChildLocked(adapter_name, manager, policies, err);
  }
  return FinishChild(child, err);
}

void POAImpl::CheckPersistenceSupported(const CORBA::PolicyList& policies) {
  for (CORBA::ULong i = 0; i < policies.length(); ++i) {
    CORBA::Policy* policy = policies[i];
    if (policy->GetPolicyKind() != kLifespanKind ||
        static_cast<PortableServer::LifespanPolicy*>(policy)->value() != PortableServer::PERSISTENT) {
      continue;
    }
    RequestProtocol* protocol = GIOPProtocolTower::GetActiveWaitProtocol();
    if (protocol == nullptr) Raise(IOPStatus::kInternal);
    if (protocol->UsesFixedPort() == RequestProtocol::kYes) {
      if (!protocol->IsListeningOnFixedPort()) Raise(IOPStatus::kImpLimit);
      continue;
    }
    // Without a fixed port, persistence rests on the port range list.
    OAManager* oa_manager = m_adapter->GetOAManager();
    ORBImpl* orb = oa_manager != nullptr ? oa_manager->GetORB() : nullptr;
    KAJCurrentImpl* current = orb != nullptr ? orb->GetKAJCurrentImpl() : nullptr;
    const IPPortRangeList* ranges = current != nullptr ? current->GetIPPortRangeList() : nullptr;
    if (ranges == nullptr || ranges->empty() || ranges->front().high == 0) {
      Raise(IOPStatus::kImpLimit);
    }
  }
}

PortableServer::POA* POAImpl::create_well_known_POA(CORBA::Octet key_type,
                                                    PortableServer::POAManager* a_POAManager,
                                                    const CORBA::PolicyList& policies) {
  CheckNotDestroyed();
  POAManagerImpl* manager = POAManagerImpl::narrow(a_POAManager);
  const char* name = OAManagerImpl::WellKnownName(key_type);
  if (name == nullptr) Raise(IOPStatus::kBadArgument);
  ErrorInfo err;
  POAImpl* child = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    CheckNotDestroying();
    // The table alone decides: "NTS_POA" is a root name to FindOA, and a
    // destroyed well-known POA has given its entry up already.
    if (IsWellKnownTaken(name)) throw PortableServer::POA::AdapterAlreadyExists();
    child = MakeChildLocked(name, manager, policies, err);
  }
  return FinishChild(child, err);
}

POAImpl* POAImpl::MakeChildLocked(const char* name, POAManagerImpl* manager,
                                  const CORBA::PolicyList& policies, ErrorInfo& err) {
  // InvalidPolicy and WrongPolicy leave the constructor with nothing made;
  // the caller's guard lets m_lock go as they pass.
  POAImpl* child = new (std::nothrow)
      POAImpl(name, manager, policies, m_adapter->GetOAManager(), this, err);
  if (child == nullptr) Raise(IOPStatus::kNoMemory);
  if (!err.IsSet() && !m_children.InsertTail(child)) err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  // The caller's reference, taken while no other thread can reach the
  // child: once m_lock goes, another thread may destroy it.
  if (!err.IsSet()) child->AddReference();
  return child;
}

PortableServer::POA* POAImpl::FinishChild(POAImpl* child, ErrorInfo& err) {
  if (err.IsSet()) {
    child->Release();  // its adapter's end takes the adapter manager's lock
    err.RaiseExceptionIfError();
  }
  IOPRef<POAImpl> result(child);
  // Inside an adapter activator some POA's m_lock is held: the join waits
  // until it is let go.
  DeferredJoins* deferred = DeferredJoins::Current();
  if (deferred == nullptr || !deferred->Add(child)) child->JoinManager(err);
  if (err.IsSet()) {
    child->destroy(0, 0);
    err.RaiseExceptionIfError();
  }
  child->TraceState(0);
  return result.release();
}

// ---- lookup ----

PortableServer::POA* POAImpl::find_POA(const char* adapter_name, CORBA::Boolean activate_it) {
  CheckNotDestroyed();
  if (adapter_name == nullptr) Raise(IOPStatus::kBadArgument);
  {
    CriticalSectionGuard guard(m_lock);
    if (POAImpl* child = FindChild(adapter_name)) return PortableServer::POA::_duplicate(child);
  }
  // Only 0 means "do not activate" and only 1 asks the activator; any
  // other value asks nobody and finds nothing.
  if (activate_it == 0) return nullptr;
  IOPRef<POAImpl> child;
  if (activate_it == 1) child.reset(FindOrActivateChild(adapter_name));
  if (!child) throw PortableServer::POA::AdapterNonExistent();
  return child.release();
}

POAImpl* POAImpl::FindOrActivateChild(const char* name) {
  ErrorInfo unused;  // the kind is not checked here
  try {
    return ActivateChild(name, false, unused);
  } catch (const CORBA::UserException&) {
    // unknown_adapter declares none: an activator that raises one failed.
    return nullptr;
  }
}

POAImpl* POAImpl::ActivateChild(const char* name, bool check_kind, ErrorInfo& err) {
  // Declared before the guard: the children the activator makes join
  // their managers after m_lock is let go, also when it raises.
  DeferredJoins joins;
  CriticalSectionGuard guard(m_lock);
  // Another thread's activator may have made the child meanwhile.
  if (POAImpl* child = FindChild(name)) {
    child->AddReference();
    return child;
  }
  // A POA on its way out grows no children (and has let its activator go).
  if (m_activator == nullptr || IsDestroyed()) return nullptr;
  // strcmp, not a fixed-length compare: a shorter type name must not be
  // read past its end.
  if (check_kind && std::strcmp(m_activator->KAJ__GetObjectType(), "AdapterActivator") != 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kWrongAdapterActivator);
    return nullptr;
  }
  // Held for the call: the activator may replace itself.
  PortableServer::AdapterActivator_var activator =
      PortableServer::AdapterActivator::_duplicate(m_activator);
  if (activator->unknown_adapter(this, name) != 1) return nullptr;
  POAImpl* child = FindChild(name);
  if (child != nullptr) child->AddReference();
  return child;
}

// ---- attributes ----

char* POAImpl::the_name() {
  CheckNotDestroyed();
  char* name = CORBA::string_dup(m_name.Get());
  if (name == nullptr) Raise(IOPStatus::kNoMemory);
  return name;
}

PortableServer::POA* POAImpl::the_parent() {
  CheckNotDestroyed();
  CriticalSectionGuard guard(m_lock);
  // Reachable: listed by the parent, or the parent held by this POA's
  // destroy, so it is alive while the reference is added.
  if (m_parent != nullptr && !m_parent_reachable) Raise(IOPStatus::kObjectNotExist);
  return PortableServer::POA::_duplicate(m_parent);
}

PortableServer::POAManager* POAImpl::the_POAManager() {
  CheckNotDestroyed();
  return PortableServer::POAManager::_duplicate(m_poa_manager);
}

void POAImpl::the_activator(PortableServer::AdapterActivator* activator) {
  CheckNotDestroyed();
  PortableServer::AdapterActivator* added = PortableServer::AdapterActivator::_duplicate(activator);
  PortableServer::AdapterActivator* previous = nullptr;
  bool refused = false;
  {
    CriticalSectionGuard guard(m_lock);
    // destroy has let the activator go (under m_lock): none is kept after.
    refused = IsDestroyed();
    if (refused) {
      previous = added;
    } else {
      previous = m_activator;
      m_activator = added;
    }
  }
  CORBA::release(previous);  // user code may run: not under m_lock
  if (refused) Raise(IOPStatus::kObjectNotExist);
}

PortableServer::AdapterActivator* POAImpl::the_activator() {
  CheckNotDestroyed();
  CriticalSectionGuard guard(m_lock);
  return PortableServer::AdapterActivator::_duplicate(m_activator);
}

PortableServer::POAList* POAImpl::the_children() {
  CheckNotDestroyed();
  auto* list = new (std::nothrow) PortableServer::POAList();
  if (list == nullptr) Raise(IOPStatus::kNoMemory);
  PortableServer::POAList_var holder(list);
  CriticalSectionGuard guard(m_lock);
  list->length(static_cast<CORBA::ULong>(m_children.Count()));
  CORBA::ULong i = 0;
  TDListPtrIterator<POAImpl> it(m_children);
  while (POAImpl* child = it.Next()) (*list)[i++] = PortableServer::POA::_duplicate(child);
  return holder._retn();
}
