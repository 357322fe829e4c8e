// POAImpl: destroy, depth first, with etherealization and the put-off
// destruction that the adapter completes.
#include <new>
#include <thread>
#include <vector>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectIterator.h"
#include "adapter/ImplDescriptor.h"
#include "adapter/OAManagerImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/ref/OID.h"
#include "orbcore/request/ObjectAdapter.h"
#include "poa/POAImpl.h"
#include "poa/POAUpcallFrame.h"
#include "poa/POAManagerImpl.h"

namespace {

[[noreturn]] void Raise(std::uint32_t status) { IOPCORBAMap::ThrowExceptionFromStatus(status); }

// Runs `step`, keeping what it raises in `err` unless err holds a failure
// already: destroy goes on with its other steps.
template <typename Fn>
void KeepFirstFailure(ErrorInfo& err, Fn step) noexcept {
  ErrorInfo local;
  try {
    step(local);
  } catch (const CORBA::SystemException& e) {
    local.Clear();
    IOPCORBAMap::MapSystemExceptionToErrorInfo(e, local);
  } catch (const CORBA::UserException&) {
    local.Clear();
    local.SetIOPErrorFromStatus(IOPStatus::kUserException);
  } catch (...) {
    IOPTrace::Error("POA destroy: a step raised a foreign exception");
    local.Clear();
    local.SetIOPErrorFromStatus(IOPStatus::kUnknown);
  }
  if (local.IsSet() && !err.IsSet()) err.MoveFrom(local);
}

}  // namespace

// ---- destruction ----

void POAImpl::destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion) {
  if (IsDestroyed() || m_put_off.load(std::memory_order_acquire)) return;
  // Destroying waits for the upcalls of this POA and of every POA below it:
  // waiting from inside one of them would wait for itself.
  if (wait_for_completion == 1 && IsSubtreeInUpcallOnThisThread()) {
    Raise(IOPStatus::kBadInvOrder);
  }
  OAManager* oa_manager = m_adapter != nullptr ? m_adapter->GetOAManager() : nullptr;
  if (oa_manager != nullptr && oa_manager->IsDestroyPending()) {
    if (wait_for_completion == 1) Raise(IOPStatus::kBadInvOrder);
    // Done later by the adapter, once its request is finished, with the
    // etherealization asked for now (the first call's, if several race).
    bool expected = false;
    if (m_put_off.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      m_put_off_etherealize.store(etherealize_objects == 1, std::memory_order_release);
      m_adapter->SetDestroyPending(true);
    }
    return;
  }
  ErrorInfo err;
  DestroyNow(etherealize_objects == 1, err);
  err.RaiseExceptionIfError();
}

bool POAImpl::IsSubtreeInUpcallOnThisThread() {
  if (!POAUpcallFrame::IsInAnyUpcall()) return false;  // no lock taken then
  if (POAUpcallFrame::IsInUpcallOf(this)) return true;
  // Downwards from this POA, which the caller keeps alive: a listed child
  // is alive while its parent's m_lock is held, and the locks are taken
  // parent before child.
  CriticalSectionGuard guard(m_lock);
  TDListPtrIterator<POAImpl> it(m_children);
  while (POAImpl* child = it.Next()) {
    if (child->IsSubtreeInUpcallOnThisThread()) return true;
  }
  return false;
}

void POAImpl::DestroyForAdapter(ErrorInfo& err) {
  // Read before the work: the flag stays set, so that a later destroy
  // returns at once.
  const bool etherealize = m_put_off.load(std::memory_order_acquire)
                               ? m_put_off_etherealize.load(std::memory_order_acquire)
                               : true;
  DestroyNow(etherealize, err);
}

void POAImpl::DestroyNow(bool etherealize_objects, ErrorInfo& err) {
  if (m_destroyed.exchange(true, std::memory_order_acq_rel)) return;  // another thread's
  // The parent lives while this POA is listed by it (its destroy waits for
  // its children); held from here, it also outlives this POA's unlinking.
  IOPRef<POAImpl> parent;
  if (m_parent != nullptr) {
    m_parent->AddReference();
    parent.reset(m_parent);
  }
  DropActivator();
  DestroyChildren(etherealize_objects, err);
  KeepFirstFailure(err, [&](ErrorInfo& e) { LeaveParent(e); });
  LeaveManager();
  KeepFirstFailure(err, [&](ErrorInfo& e) { m_adapter->DiscardRequests(true, e); });
  if (etherealize_objects && m_servant_retention_policy == PortableServer::RETAIN &&
      m_request_processing_policy == PortableServer::USE_SERVANT_MANAGER &&
      m_impl_descriptor->m_servant_manager != nullptr) {
    KeepFirstFailure(err, [&](ErrorInfo& e) { EtherealizeAll(e); });
  }
  Close(err);
  KeepFirstFailure(err, [&](ErrorInfo& e) { m_adapter->RemoveImplDescriptor(m_impl_descriptor, e); });
  {
    CriticalSectionGuard guard(m_lock);
    m_parent_reachable = false;  // the reference below goes now
  }
  parent.reset();
  Release();  // the construction reference
}

void POAImpl::DropActivator() {
  PortableServer::AdapterActivator* activator = nullptr;
  {
    CriticalSectionGuard guard(m_lock);
    activator = m_activator;
    m_activator = nullptr;
  }
  CORBA::release(activator);  // user code may run: not under m_lock
}

void POAImpl::DestroyChildren(bool etherealize_objects, ErrorInfo& err) {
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
    if (child->IsDestroyed()) {
      // Another thread is destroying that child; it unlinks it shortly.
      std::this_thread::yield();
      continue;
    }
    // Never put off: this POA cannot go before its children. A failure is
    // kept and the walk goes on: the child has unlinked itself all the same.
    child->DestroyNow(etherealize_objects, err);
  }
}

void POAImpl::LeaveParent(ErrorInfo& err) {
  // The root keeps its registrations until its end (its destructor).
  if (m_parent == nullptr) return;
  // The name is free at once, while references keep this POA and its
  // adapter alive: no key routes here any more, by adapter id or by the
  // well-known table, and a new POA of the name may be made.
  if (auto* oa_manager = dynamic_cast<OAManagerImpl*>(m_adapter->GetOAManager())) {
    oa_manager->WithdrawWellKnown(m_adapter);
  }
  ErrorInfo absent;  // a parent adapter that let it go already
  if (m_parent->m_adapter != nullptr) m_parent->m_adapter->RemoveChild(m_name.Get(), absent);
  // Last: until here no sibling of this name can be made, so the adapter
  // removed by name above is this POA's.
  m_parent->RemoveChild(this, err);
}

void POAImpl::LeaveManager() {
  // A POA that had not joined its manager yet (its create_POA is still
  // under way on another thread, or an activator's join waits) is simply
  // not listed there; its join sees it destroyed and does not add it.
  ErrorInfo absent;
  m_poa_manager->RemoveManagedPOA(this, absent);
}

void POAImpl::EtherealizeAll(ErrorInfo& err) {
  // Held throughout, as for a deactivation: no other thread activates,
  // deactivates or incarnates meanwhile; etherealize may re-enter it.
  CriticalSectionGuard guard(m_activation_lock);
  PortableServer::ServantActivator* activator = GetServantActivator(err);
  if (activator == nullptr) return;  // not an activator: 99578
  std::vector<IOPRef<ActiveObject>> snapshot;
  TakeSnapshot(snapshot, err);
  if (err.IsSet()) return;
  // The servants etherealized so far: the entries stood for activations
  // "remaining" when the walk began, though each is removed as it is ended.
  std::vector<KAJ::ServantBase*> ended;
  for (const IOPRef<ActiveObject>& entry : snapshot) {
    KeepFirstFailure(err, [&](ErrorInfo& e) { EtherealizeEntry(*entry.get(), activator, ended, e); });
  }
}

void POAImpl::TakeSnapshot(std::vector<IOPRef<ActiveObject>>& out, ErrorInfo& err) {
  IOPRef<ActiveObjectIterator> it(m_adapter->CreateActiveObjectIterator(err));
  if (!it) return;
  try {
    while (ActiveObject* entry = it->Next()) out.push_back(IOPRef<ActiveObject>::Share(entry));
  } catch (const std::bad_alloc&) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
  }
}

void POAImpl::EtherealizeEntry(ActiveObject& entry, PortableServer::ServantActivator* activator,
                               std::vector<KAJ::ServantBase*>& ended, ErrorInfo& err) {
  OID* oid = entry.GetOID();
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return;
  }
  // An entry deactivated since the snapshot (an etherealize that called
  // deactivate_object) was etherealized then: not a second time.
  ErrorInfo lookup;
  if (m_adapter->FindActiveObjectByOID(oid, lookup) != &entry) return;
  KAJ::ServantBase* servant = entry.GetServant();
  bool remaining = m_adapter->IsServantMultiplyActive(servant);
  for (KAJ::ServantBase* done : ended) remaining = remaining || done == servant;
  try {
    ended.push_back(servant);
  } catch (const std::bad_alloc&) {
    // Only a later entry of this servant may then hear "none remaining".
  }
  // Removed before etherealize: the servant's link and the observer are
  // done with first, nothing touches the servant after etherealize (which
  // may delete it), and a deactivate_object of this id inside etherealize
  // finds it gone.
  IOPRef<ActiveObject> taken(m_adapter->TakeActiveObject(oid, err));
  if (!taken) return;
  // An upcall still running on the entry ends it instead, once it is the
  // last (POAImplDispatch.cpp): no servant ends under its own upcall.
  if (!taken->Retire(true)) return;
  EndEntry(*taken.get(), activator, true, remaining);
}

void POAImpl::Close(ErrorInfo& err) {
  KAJ::ServantBase* default_servant = nullptr;
  {
    CriticalSectionGuard guard(m_activation_lock);
    // What etherealization left (or all, without it): the references the
    // activations added go with their entries, unetherealized.
    KeepFirstFailure(err, [&](ErrorInfo& e) { DeactivateAll(nullptr, e); });
    // No servant keeps a link to this POA, which may be freed from now on;
    // and no activation or set_servant gets in after this (both check
    // under this lock), so the default servant taken here is the last.
    UnlinkServants();
    default_servant = TakeDefaultServant();
    m_closed.store(true, std::memory_order_release);
  }
  // set_servant's reference, dropped once and outside the lock (it may end
  // the servant). A request still running on it holds one of its own, so
  // the servant outlives that upcall, also one that destroys this POA.
  if (default_servant != nullptr) {
    static_cast<PortableServer::ServantBase*>(default_servant)->_remove_ref();
  }
}

