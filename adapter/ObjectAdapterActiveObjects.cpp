// ObjectAdapterImpl: the active object map as the POA uses it, and the
// activation observer's notifications. No adapter lock is taken: the map
// synchronises itself, and the observer (ORB core code) runs under no lock
// of this layer.
#include <cstdint>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectMap.h"
#include "adapter/ActiveObjectPool.h"
#include "adapter/ObjectAdapterImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/corba/KAJServantBase.h"
#include "orbcore/ref/ActivationObserver.h"
#include "orbcore/request/OAManager.h"

namespace {
ActivationObserver* ObserverOf(OAManager* manager) {
  if (manager == nullptr) return nullptr;
  return dynamic_cast<ActivationObserver*>(manager->GetActivationObserver());
}
}  // namespace

void ObjectAdapterImpl::RegisterActiveObject(KAJ::ServantBase* servant, OID* oid, ErrorInfo& err) {
  Register(servant, oid, false, nullptr, err);
}

void ObjectAdapterImpl::RegisterCountedActiveObject(KAJ::ServantBase* servant, OID* oid,
                                                    bool counted, ErrorInfo& err) {
  if (servant == nullptr || oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // The entry keeps a copy of the id in the pool cell beside its own, so
  // that a look-up finds entry and id in neighbouring memory (on the same
  // huge page): the map's hot path reads both. Without a cell it keeps the
  // caller's OID.
  IOPRef<OID> beside(OID::CreateInCell(ActiveObjectPool::Allocate(), &ActiveObjectPool::Free,
                                       oid->GetBytes(), oid->GetLength()));
  if (beside && !beside->IsValid()) beside.reset();
  Register(servant, oid, counted, beside.get(), err);
}

void ObjectAdapterImpl::Register(KAJ::ServantBase* servant, OID* oid, bool counted, OID* kept,
                                 ErrorInfo& err) {
  if (servant == nullptr || oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  auto* entry = new ActiveObject(kept != nullptr ? kept : oid, servant, err, counted);
  if (IOPRoot::CreateFailed(entry, err, true)) return;
  IOPRef<ActiveObject> held(entry);
  if (ActivationObserver* observer = ObserverOf(GetOAManager())) {
    observer->ObjectActivated(m_oa_id, oid, servant->KAJ__id(), err);
    if (err.IsSet()) return;  // nothing registered; `held` drops the entry
  }
  m_aom->RegisterActiveObject(held.release(), err);
}

void ObjectAdapterImpl::UnregisterActiveObject(OID* oid, ErrorInfo& err) {
  IOPRef<ActiveObject> entry(TakeActiveObject(oid, err));
}

ActiveObject* ObjectAdapterImpl::TakeActiveObject(OID* oid, ErrorInfo& err) {
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  IOPRef<ActiveObject> entry(m_aom->UnregisterActiveObject(oid, err));
  if (err.IsSet()) return entry.release();  // null but for a racing removal
  if (!entry) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return nullptr;
  }
  KAJ::ServantBase* servant = entry->GetServant();
  if (ActivationObserver* observer = ObserverOf(GetOAManager())) {
    observer->ObjectDeactivated(m_oa_id, oid, servant->KAJ__id(), err);
    // The entry stays removed; the servant keeps its POA link.
    if (err.IsSet()) return entry.release();
  }
  servant->KAJ__poa(nullptr);
  return entry.release();
}

KAJ::ServantBase* ObjectAdapterImpl::AcquireServantForOID(OID* oid, ServantRefAdder add_ref,
                                                          ErrorInfo& err) {
  KAJ::ServantBase* servant = m_aom->AcquireServantForOID(oid, add_ref, err);
  return !err.IsSet() ? servant : nullptr;
}

KAJ::ServantBase* ObjectAdapterImpl::AcquireServantForId(const unsigned char* bytes,
                                                         unsigned long length,
                                                         ServantRefAdder add_ref, ErrorInfo& err) {
  if (length > UINT32_MAX) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  KAJ::ServantBase* servant =
      m_aom->AcquireServantForId(bytes, static_cast<std::uint32_t>(length), add_ref, err);
  return !err.IsSet() ? servant : nullptr;
}

OID* ObjectAdapterImpl::FindOIDForServant(KAJ::ServantBase* servant, bool unique, ErrorInfo& err) {
  if (servant == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  OID* oid = m_aom->FindOIDForServant(servant, unique, err);
  return !err.IsSet() ? oid : nullptr;
}

KAJ::ServantBase* ObjectAdapterImpl::FindServantForOID(OID* oid, ErrorInfo& err) {
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  KAJ::ServantBase* servant = m_aom->FindServantForOID(oid, err);
  return !err.IsSet() ? servant : nullptr;
}

ActiveObject* ObjectAdapterImpl::BeginUpcall(OID* oid, bool* started, ErrorInfo& err) {
  bool ignored = false;
  if (started == nullptr) started = &ignored;
  *started = false;
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  return m_aom->BeginUpcall(oid, started, err).release();
}

ActiveObject* ObjectAdapterImpl::FindActiveObjectByOID(OID* oid, ErrorInfo& err) {
  if (oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  // The map's entry, borrowed as this operation promises: the caller keeps
  // the object active while it uses it.
  return m_aom->FindByOID(oid, err).get();
}

ActiveObject* ObjectAdapterImpl::FindActiveObjectByServant(KAJ::ServantBase* servant,
                                                           ErrorInfo& err) {
  if (servant == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  return m_aom->FindByServant(servant, false, err).get();  // borrowed, as above
}

ActiveObjectIterator* ObjectAdapterImpl::CreateActiveObjectIterator(ErrorInfo& err) {
  return m_aom->CreateIterator(err);
}

bool ObjectAdapterImpl::IsOIDActive(OID* oid) {
  if (oid == nullptr) return false;
  ErrorInfo local;
  return m_aom->FindServantForOID(oid, local) != nullptr;
}

bool ObjectAdapterImpl::IsServantActive(KAJ::ServantBase* servant) {
  if (servant == nullptr) return false;
  ErrorInfo local;
  return m_aom->FindOIDForServant(servant, false, local) != nullptr;
}

bool ObjectAdapterImpl::IsServantMultiplyActive(KAJ::ServantBase* servant) {
  if (servant == nullptr) return false;
  return m_aom->IsServantMultiplyActive(servant);
}
