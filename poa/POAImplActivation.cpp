// POAImpl: the servant manager, the default servant, activation and
// deactivation, and the system-generated object ids.
//
// Servant references: explicit activation adds one and marks its entry
// (ActiveObject::IsCounted); whoever removes a counted entry drops it, with
// or without a servant manager. Incarnated entries carry none: the
// activator's etherealize owns their end. set_servant adds one that the
// POA drops when another default servant replaces it and at destroy.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "adapter/ActiveObject.h"
#include "adapter/ActiveObjectIterator.h"
#include "adapter/ImplDescriptor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/ref/OID.h"
#include "orbcore/request/ObjectAdapter.h"
#include "poa/POAImpl.h"

namespace {

[[noreturn]] void Raise(std::uint32_t status) { IOPCORBAMap::ThrowExceptionFromStatus(status); }

constexpr unsigned char kSystemIdMagic[4] = {'K', 'A', 'J', 0x03};

// activate_object's attempts before it gives up: more than one full turn
// of the counter, so only a POA whose every id of a turn is bound by hand
// can exhaust it.
constexpr int kMaxSystemIdAttempts = 65536 + 2;

// Runs under the map's lock (AcquireServantForOID): no call back into it.
void AddServantRef(KAJ::ServantBase* servant) {
  static_cast<PortableServer::ServantBase*>(servant)->_add_ref();
}

// An OID of the octets of id: a private copy (adopt 1) for a key that keeps
// it, a view (adopt 0) for a look-up. 98364 when it cannot be made.
IOPRef<OID> MakeOID(const PortableServer::ObjectId& id, int adopt) {
  IOPRef<OID> oid(new (std::nothrow) OID(id.get_buffer(), id.length(), adopt));
  if (!oid || !oid->IsValid()) Raise(IOPStatus::kNoMemory);
  return oid;
}

// The activation's reference of a counted entry, dropped at the end of the
// scope: after etherealize, which may then still use the servant. A servant
// that does not count has it dropped at once instead, as etherealize may
// delete such a servant.
class ActivationReference {
 public:
  ActivationReference(PortableServer::Servant servant, bool counted, bool etherealizes)
      : m_servant(counted ? servant : nullptr) {
    if (m_servant != nullptr && etherealizes &&
        dynamic_cast<PortableServer::RefCountServantBase*>(m_servant) == nullptr) {
      m_servant->_remove_ref();
      m_servant = nullptr;
    }
  }
  ActivationReference(const ActivationReference&) = delete;
  ActivationReference& operator=(const ActivationReference&) = delete;
  ~ActivationReference() {
    if (m_servant != nullptr) m_servant->_remove_ref();
  }

 private:
  PortableServer::Servant m_servant;
};

}  // namespace

// ---- the servant manager and the default servant ----

PortableServer::ServantManager* POAImpl::get_servant_manager() {
  CheckNotDestroyed();
  if (m_request_processing_policy != PortableServer::USE_SERVANT_MANAGER) {
    throw PortableServer::POA::WrongPolicy();
  }
  CriticalSectionGuard guard(m_activation_lock);
  auto* manager = static_cast<PortableServer::ServantManager*>(
      m_impl_descriptor->m_servant_manager.load(std::memory_order_acquire));
  return PortableServer::ServantManager::_duplicate(manager);
}

void POAImpl::set_servant_manager(PortableServer::ServantManager* imgr) {
  CheckNotDestroyed();
  if (CORBA::is_nil(imgr)) Raise(IOPStatus::kBadArgument);
  if (m_request_processing_policy != PortableServer::USE_SERVANT_MANAGER) {
    throw PortableServer::POA::WrongPolicy();
  }
  CriticalSectionGuard guard(m_activation_lock);
  // Set once: dispatch and deactivation rely on the manager they found.
  if (m_impl_descriptor->m_servant_manager != nullptr) throw CORBA::BAD_INV_ORDER();
  m_impl_descriptor->SetServantManager(imgr);
}

PortableServer::Servant POAImpl::get_servant() {
  CheckNotDestroyed();
  if (m_request_processing_policy != PortableServer::USE_DEFAULT_SERVANT) {
    throw PortableServer::POA::WrongPolicy();
  }
  CriticalSectionGuard guard(m_activation_lock);
  auto* servant = static_cast<PortableServer::ServantBase*>(
      m_impl_descriptor->m_default_servant.load(std::memory_order_acquire));
  if (servant == nullptr) throw PortableServer::POA::NoServant();
  servant->_add_ref();  // under the lock: set_servant cannot replace it first
  return servant;
}

void POAImpl::set_servant(PortableServer::Servant p_servant) {
  CheckNotDestroyed();
  if (p_servant == nullptr) Raise(IOPStatus::kBadArgument);
  if (m_request_processing_policy != PortableServer::USE_DEFAULT_SERVANT) {
    throw PortableServer::POA::WrongPolicy();
  }
  KAJ::ServantBase* replaced = nullptr;
  {
    CriticalSectionGuard guard(m_activation_lock);
    // destroy has released the default servant already (Close).
    if (IsClosed()) {
      guard.Release();
      Raise(IOPStatus::kObjectNotExist);
    }
    // Linked and counted before it is visible to dispatch.
    p_servant->KAJ__poa(this);
    p_servant->_add_ref();
    replaced = m_impl_descriptor->SetDefaultServant(p_servant);
    if (replaced != nullptr && replaced != p_servant) UnlinkReplacedServant(replaced);
  }
  // The reference the replaced servant carried (the servant itself when set
  // again: it keeps the new one). Dropped outside the lock, as it may end
  // the servant; a dispatch that shared it holds its own reference.
  if (replaced != nullptr) static_cast<PortableServer::ServantBase*>(replaced)->_remove_ref();
}

void POAImpl::UnlinkReplacedServant(KAJ::ServantBase* replaced) {
  // The POA lets go of it: the application may end it from now on. Its
  // link stays while it is active here (the map's removal clears it then).
  if (replaced->KAJ__poa() == static_cast<void*>(this) && !m_adapter->IsServantActive(replaced)) {
    replaced->KAJ__poa(nullptr);
  }
}

KAJ::ServantBase* POAImpl::TakeDefaultServant() {
  KAJ::ServantBase* servant = m_impl_descriptor->SetDefaultServant(nullptr);
  if (servant != nullptr && servant->KAJ__poa() == static_cast<void*>(this)) {
    servant->KAJ__poa(nullptr);
  }
  return servant;
}

// ---- activation ----

PortableServer::ObjectId* POAImpl::activate_object(PortableServer::Servant p_servant) {
  CheckNotDestroyed();
  if (m_servant_retention_policy != PortableServer::RETAIN ||
      m_id_assignment_policy != PortableServer::SYSTEM_ID) {
    throw PortableServer::POA::WrongPolicy();
  }
  std::unique_ptr<PortableServer::ObjectId> id(new (std::nothrow)
                                                  PortableServer::ObjectId(kSystemIdLength));
  if (!id) Raise(IOPStatus::kNoMemory);
  id->length(kSystemIdLength);
  // Each attempt takes m_activation_lock on its own. Generated ids never
  // repeat, so only ids bound by hand in the system form collide.
  for (int attempt = 0; attempt < kMaxSystemIdAttempts; ++attempt) {
    GenerateSystemId(id->KAJ__data());
    try {
      activate_object_with_id(*id, p_servant);
      return id.release();
    } catch (const PortableServer::POA::ObjectAlreadyActive&) {
      // bound already: the next id
    }
  }
  Raise(IOPStatus::kImpLimit);
}

void POAImpl::activate_object_with_id(const PortableServer::ObjectId& id,
                                      PortableServer::Servant p_servant) {
  CheckNotDestroyed();
  if (m_servant_retention_policy != PortableServer::RETAIN) {
    throw PortableServer::POA::WrongPolicy();
  }
  IOPRef<OID> oid = MakeOID(id, 1);  // the entry (and every key) keeps it
  ErrorInfo err;
  {
    CriticalSectionGuard guard(m_activation_lock);
    if (m_adapter->IsOIDActive(oid.get())) throw PortableServer::POA::ObjectAlreadyActive();
    if (m_id_assignment_policy == PortableServer::SYSTEM_ID && !IsSystemId(id)) {
      Raise(IOPStatus::kBadArgument);
    }
    if (m_impl_descriptor->m_unique_id == 1 && m_adapter->IsServantActive(p_servant)) {
      throw PortableServer::POA::ServantAlreadyActive();
    }
    RegisterServantLocked(oid.get(), p_servant, true, err);
  }
  err.RaiseExceptionIfError();
}

void POAImpl::RegisterServantLocked(OID* oid, PortableServer::Servant servant,
                                    bool explicit_activation, ErrorInfo& err) {
  if (servant == nullptr || oid == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // Checked under m_activation_lock, which destroy holds while it empties
  // the map and closes the POA: an activation that waited for it must not
  // bind a servant to a POA on its way to being freed.
  if (IsClosed()) {
    err.SetIOPErrorFromStatus(IOPStatus::kObjectNotExist);
    return;
  }
  // Link and reference come first: once registered, a request (which takes
  // no POA lock) may find the entry and ask the servant for its POA.
  void* old_link = nullptr;
  if (explicit_activation) {
    old_link = servant->KAJ__poa();
    servant->KAJ__poa(this);
    servant->_add_ref();
  }
  m_adapter->RegisterCountedActiveObject(servant, oid, explicit_activation, err);
  if (err.IsSet() && explicit_activation) {
    servant->KAJ__poa(old_link);
    // The caller still holds its own reference, so this one is not the last.
    servant->_remove_ref();
  }
}

PortableServer::Servant POAImpl::AcquireServant(OID* oid, ErrorInfo& err) {
  return static_cast<PortableServer::Servant>(
      m_adapter->AcquireServantForOID(oid, &AddServantRef, err));
}

PortableServer::Servant POAImpl::AcquireServant(const PortableServer::ObjectId& id,
                                                ErrorInfo& err) {
  return static_cast<PortableServer::Servant>(
      m_adapter->AcquireServantForId(id.get_buffer(), id.length(), &AddServantRef, err));
}

// ---- deactivation ----

void POAImpl::deactivate_object(const PortableServer::ObjectId& oid) {
  CheckNotDestroyed();
  IOPRef<OID> key = MakeOID(oid, 0);
  if (m_servant_retention_policy != PortableServer::RETAIN) {
    throw PortableServer::POA::WrongPolicy();
  }
  ErrorInfo err;
  {
    CriticalSectionGuard guard(m_activation_lock);
    if (!m_adapter->IsOIDActive(key.get())) throw PortableServer::POA::ObjectNotActive();
    PortableServer::ServantActivator* activator = nullptr;
    if (m_request_processing_policy == PortableServer::USE_SERVANT_MANAGER) {
      activator = GetServantActivator(err);  // raises WrongPolicy without a manager
    }
    if (!err.IsSet()) DeactivateLocked(key.get(), activator, false, err);
  }
  err.RaiseExceptionIfError();
}

void POAImpl::DeactivateLocked(OID* oid, PortableServer::ServantActivator* activator,
                               bool cleanup_in_progress, ErrorInfo& err) {
  KAJ::ServantBase* servant = m_adapter->FindServantForOID(oid, err);
  if (err.IsSet()) return;
  if (servant == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kObjectNotActive);
    return;
  }
  // Counted while the entry is still in the map: "another binding besides
  // this one".
  const bool remaining =
      activator != nullptr && m_adapter->IsServantMultiplyActive(servant);
  IOPRef<ActiveObject> entry(m_adapter->TakeActiveObject(oid, err));
  if (!entry) return;
  // An upcall still running on the entry ends it instead, once it is the
  // last (POAImplDispatch.cpp): no servant ends under its own upcall.
  if (!entry->Retire(cleanup_in_progress)) return;
  // A status of the activation observer leaves the entry removed: it is
  // ended all the same, or its servant reference would be lost.
  EndEntry(*entry.get(), activator, cleanup_in_progress, remaining);
}

void POAImpl::EndEntry(ActiveObject& entry, PortableServer::ServantActivator* activator,
                       bool cleanup_in_progress, bool remaining_activations) {
  auto* servant = static_cast<PortableServer::Servant>(entry.GetServant());
  ActivationReference reference(servant, entry.IsCounted(), activator != nullptr);
  if (activator == nullptr) return;
  // The id lives in the entry's OID, which `entry` holds until we return.
  OID* oid = entry.GetOID();
  PortableServer::ObjectId id(oid->GetLength(), oid->GetLength(),
                              const_cast<CORBA::Octet*>(oid->GetBytes()), 0);
  activator->etherealize(id, this, servant, cleanup_in_progress ? 1 : 0,
                         remaining_activations ? 1 : 0);
}

void POAImpl::DeactivateAll(PortableServer::ServantActivator* activator, ErrorInfo& err) {
  CriticalSectionGuard guard(m_activation_lock);
  for (;;) {
    IOPRef<ActiveObjectIterator> it(m_adapter->CreateActiveObjectIterator(err));
    if (!it) return;
    ActiveObject* first = it->Next();
    if (first == nullptr) return;
    IOPRef<OID> oid = IOPRef<OID>::Share(first->GetOID());
    it.reset();
    ErrorInfo one;
    DeactivateLocked(oid.get(), activator, true, one);
    if (!one.IsSet()) continue;
    // An observer's status leaves the entry removed and ended: go on with
    // the rest and report the first status. An entry still there would
    // come first again.
    const bool stuck = m_adapter->IsOIDActive(oid.get());
    if (!err.IsSet()) err.MoveFrom(one);
    if (stuck) return;
  }
}

PortableServer::ServantActivator* POAImpl::GetServantActivator(ErrorInfo& err) {
  CORBA::Object* manager = m_impl_descriptor->m_servant_manager.load(std::memory_order_acquire);
  if (manager == nullptr) throw PortableServer::POA::WrongPolicy();
  if (std::strcmp(manager->KAJ__GetObjectType(), "ServantActivator") != 0) {
    err.SetIOPErrorFromStatus(IOPStatus::kNotServantActivator);
    return nullptr;
  }
  return static_cast<PortableServer::ServantActivator*>(manager);
}

void POAImpl::UnlinkServants() {
  CriticalSectionGuard guard(m_activation_lock);
  void* const self = static_cast<void*>(this);
  ErrorInfo err;
  IOPRef<ActiveObjectIterator> it(m_adapter->CreateActiveObjectIterator(err));
  if (!it) return;
  while (ActiveObject* entry = it->Next()) {
    KAJ::ServantBase* servant = entry->GetServant();
    if (servant->KAJ__poa() == self) servant->KAJ__poa(nullptr);
  }
}

// ---- system-generated ids ----

void POAImpl::GenerateSystemId(unsigned char* buffer) {
  if (buffer == nullptr) return;
  std::memcpy(buffer, kSystemIdMagic, sizeof kSystemIdMagic);
  std::uint32_t time_copy;
  std::uint16_t counter_copy;
  {
    CriticalSectionGuard guard(m_activation_lock);
    if (m_id_counter == 0) {
      // A new turn of the counter needs a time not used before, or the ids
      // of an earlier turn in the same second would come again.
      const auto now = static_cast<std::uint32_t>(std::time(nullptr));
      m_id_time = now > m_id_time ? now : m_id_time + 1;
    }
    ++m_id_counter;  // 16 bits: 65535 wraps to 0
    time_copy = m_id_time;
    counter_copy = m_id_counter;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u%05u", static_cast<unsigned>(time_copy),
                static_cast<unsigned>(counter_copy));
  std::memcpy(buffer + sizeof kSystemIdMagic, digits, 15);
}

bool POAImpl::IsSystemId(const PortableServer::ObjectId& id) {
  return id.length() == kSystemIdLength &&
         std::memcmp(id.get_buffer(), kSystemIdMagic, sizeof kSystemIdMagic) == 0;
}
