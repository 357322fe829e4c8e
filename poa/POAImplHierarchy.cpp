// POAImpl: the tree of POAs (create_POA, create_well_known_POA, find_POA,
// destroy) and the attributes.
#include <new>
#include <thread>

#include "adapter/OAManagerImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/IPPortRange.h"
#include "orbcore/orb/KAJCurrentImpl.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/orb/RequestProtocol.h"
#include "orbcore/request/ObjectAdapter.h"
#include "poa/POAImpl.h"
#include "poa/POAManagerImpl.h"
#include "poa/POAUpcallFrame.h"

namespace {

constexpr CORBA::ULong kLifespanKind = 1001;

[[noreturn]] void Raise(std::uint32_t status) { IOPCORBAMap::ThrowExceptionFromStatus(status); }

}  // namespace

void POAImpl::CheckNotDestroyed() const {
  if (IsDestroyed()) Raise(IOPStatus::kObjectNotExist);
}

POAImpl* POAImpl::FindChild(const char* name) {
  TDListPtrIterator<POAImpl> it(m_children);
  while (POAImpl* child = it.Next()) {
    if (child->m_name.Equals(name)) return child;
  }
  return nullptr;
}

void POAImpl::RemoveChild(const char* name, ErrorInfo& err) {
  CriticalSectionGuard guard(m_lock);
  POAImpl* child = FindChild(name);
  if (child != nullptr && !m_children.Remove(child)) err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
}

std::size_t POAImpl::GetChildCountForTest() {
  CriticalSectionGuard guard(m_lock);
  return m_children.Count();
}

// ---- creation ----

PortableServer::POA* POAImpl::create_POA(const char* adapter_name,
                                         PortableServer::POAManager* a_POAManager,
                                         const CORBA::PolicyList& policies) {
  CheckNotDestroyed();
  POAManagerImpl* manager = POAManagerImpl::narrow(a_POAManager);
  if (adapter_name == nullptr) Raise(IOPStatus::kBadArgument);
  ErrorInfo err;
  POAImpl* child = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    // Under m_lock: destroy marks the POA before it empties m_children for
    // the last time, so a child listed after that cannot be left behind.
    CheckNotDestroyed();
    if (FindChild(adapter_name) != nullptr) throw PortableServer::POA::AdapterAlreadyExists();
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
  OAManager* oa_manager = m_adapter->GetOAManager();
  ErrorInfo err;
  POAImpl* child = nullptr;
  IOPRef<ObjectAdapter> existing;
  {
    CriticalSectionGuard guard(m_lock);
    CheckNotDestroyed();
    ErrorInfo ignored;
    existing.reset(oa_manager->FindOA(name, ignored));
    if (!existing) child = MakeChildLocked(name, manager, policies, err);
  }
  if (existing) {
    existing.reset();  // outside m_lock: it may be the last reference
    throw PortableServer::POA::AdapterAlreadyExists();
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
  child->JoinManager(err);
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
  CriticalSectionGuard guard(m_lock);
  if (POAImpl* child = FindChild(adapter_name)) return PortableServer::POA::_duplicate(child);
  guard.Release();
  if (activate_it != 1) return nullptr;
  // Adapter activators are not asked yet.
  throw PortableServer::POA::AdapterNonExistent();
}

// ---- destruction ----

void POAImpl::destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion) {
  if (IsDestroyed()) return;
  // Waiting for this POA's upcalls from inside one would wait for itself.
  if (wait_for_completion == 1 && POAUpcallFrame::IsInUpcallOf(this)) Raise(IOPStatus::kBadInvOrder);
  OAManager* oa_manager = m_adapter != nullptr ? m_adapter->GetOAManager() : nullptr;
  if (oa_manager != nullptr && oa_manager->IsDestroyPending()) {
    if (wait_for_completion == 1) Raise(IOPStatus::kBadInvOrder);
    // Done later by the adapter, once its request is finished.
    m_adapter->SetDestroyPending(true);
    return;
  }
  if (m_destroyed.exchange(true, std::memory_order_acq_rel)) return;  // another thread's
  DestroyChildren(etherealize_objects, wait_for_completion);
  LeaveParentAndManager();
  ErrorInfo err;
  m_adapter->DiscardRequests(true, err);
  err.RaiseExceptionIfError();
  // The activations' servant references go with their entries (no
  // etherealization here), and no servant keeps a link to this POA, which
  // may be freed from now on.
  DeactivateAll(nullptr, err);
  UnlinkServants();
  err.RaiseExceptionIfError();
  m_adapter->RemoveImplDescriptor(m_impl_descriptor, err);
  err.RaiseExceptionIfError();
  Release();  // the construction reference
}

void POAImpl::DestroyChildren(CORBA::Boolean etherealize_objects,
                              CORBA::Boolean wait_for_completion) {
  for (;;) {
    IOPRef<POAImpl> child;
    {
      CriticalSectionGuard guard(m_lock);
      POAImpl* head = m_children.GetHead();
      if (head == nullptr) return;
      // Listed children hold their construction reference until they have
      // unlinked themselves, so this cannot fail but for misuse.
      if (head->TryAddReference()) child.reset(head);
    }
    if (!child) {
      std::this_thread::yield();
      continue;
    }
    const bool by_another = child->IsDestroyed();
    child->destroy(etherealize_objects, wait_for_completion);
    if (by_another) {
      // Another thread is destroying that child; it unlinks it shortly.
      std::this_thread::yield();
    } else if (!child->IsDestroyed()) {
      // The child put its destruction off: this POA cannot go before it.
      m_destroyed.store(false, std::memory_order_release);
      Raise(IOPStatus::kBadInvOrder);
    }
  }
}

void POAImpl::LeaveParentAndManager() {
  ErrorInfo err;
  if (m_parent != nullptr) {
    m_parent->RemoveChild(m_name.Get(), err);
    err.RaiseExceptionIfError();
    // The adapter lives on while the POA object does, but its name is free
    // for a new sibling now, and no key routes to it any more.
    ErrorInfo absent;  // a parent adapter that let it go already
    if (m_parent->m_adapter != nullptr) m_parent->m_adapter->RemoveChild(m_name.Get(), absent);
  }
  // A POA that had not joined its manager yet (its create_POA is still
  // under way on another thread) is simply not listed there; its join
  // sees it destroyed and does not add it.
  m_poa_manager->RemoveManagedPOA(this, err);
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
  {
    CriticalSectionGuard guard(m_lock);
    previous = m_activator;
    m_activator = added;
  }
  CORBA::release(previous);  // user code may run: not under m_lock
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
