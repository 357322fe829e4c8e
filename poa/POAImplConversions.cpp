// POAImpl: making references and converting between servants, object ids
// and references; the reference a servant gets from _this.
//
// References are built by the adapter (CreateObjRef) with no POA lock held.
// A reference is taken apart only when the adapter manager routes its key
// to this POA's own adapter: any other key, of another POA, another ORB or
// no ORB of ours, is WrongAdapter. Every servant handed out carries one
// reference added under the map's lock.
#include <cstring>
#include <memory>
#include <new>

#include "adapter/ImplDescriptor.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/OID.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/TesseraObjKey.h"
#include "orbcore/ref/ZEVObjKey.h"
#include "orbcore/request/OAManager.h"
#include "orbcore/request/ObjectAdapter.h"
#include "PortableServer/ServantPOALink.h"
#include "poa/POACurrentImpl.h"
#include "poa/POAImpl.h"

namespace {

[[noreturn]] void Raise(std::uint32_t status) { IOPCORBAMap::ThrowExceptionFromStatus(status); }

// An OID with a private copy of the octets (a key keeps it as long as the
// reference lives); 98364 when it cannot be made.
IOPRef<OID> CopyOID(const void* bytes, std::uint32_t length) {
  IOPRef<OID> oid(new (std::nothrow) OID(bytes, length, 1));
  if (!oid || !oid->IsValid()) Raise(IOPStatus::kNoMemory);
  return oid;
}

// A new ObjectId of these octets, for the caller.
PortableServer::ObjectId* NewObjectId(const std::uint8_t* bytes, std::uint32_t length) {
  auto* id = new (std::nothrow) PortableServer::ObjectId(length);
  if (id == nullptr) Raise(IOPStatus::kNoMemory);
  id->length(length);
  if (length != 0) std::memcpy(id->KAJ__data(), bytes, length);
  return id;
}

struct StringFree {
  void operator()(char* s) const { CORBA::string_free(s); }
};
using InterfaceId = std::unique_ptr<char, StringFree>;

// Drops a servant reference at the end of the scope.
struct ServantRelease {
  void operator()(PortableServer::ServantBase* s) const { s->_remove_ref(); }
};
using HeldServant = std::unique_ptr<PortableServer::ServantBase, ServantRelease>;

// A view of octets the caller keeps alive (no copy).
PortableServer::ObjectId ViewOf(const std::uint8_t* bytes, std::uint32_t length) {
  return PortableServer::ObjectId(length, length, const_cast<CORBA::Octet*>(bytes), 0);
}

// The thread's request, when it runs on `servant`: its POA and object id.
bool RunningOn(POAImpl* linked, PortableServer::ServantBase* servant, POAImpl*& poa,
               const OID*& oid) {
  POACurrentImpl* current = linked->GetPOACurrent();
  if (current == nullptr || current->GetId() != servant->KAJ__id()) return false;
  poa = current->GetPOAImpl();
  oid = current->GetOID();
  return poa != nullptr && oid != nullptr;
}

CORBA::Object* MakeThisReference(KAJ::ServantBase* base, bool dynamic) {
  auto* servant = static_cast<PortableServer::ServantBase*>(base);
  auto* linked = static_cast<POAImpl*>(servant->KAJ__poa());
  POAImpl* running = nullptr;
  const OID* oid = nullptr;
  // Inside an upcall the object being invoked, in the POA that runs it:
  // the link may name another POA (a default servant of one POA, active in
  // a second).
  if (linked != nullptr && RunningOn(linked, servant, running, oid)) {
    return running->CreateThisReference(servant, oid);
  }
  if (dynamic) throw PortableServer::POA::WrongPolicy();
  if (linked != nullptr) return linked->CreateThisReference(servant, nullptr);
  // No link (never activated, or incarnated by a servant manager): the
  // default POA, which activates it implicitly where it may.
  PortableServer::POA_var poa = servant->_default_POA();
  if (CORBA::is_nil(poa.in())) return nullptr;
  if (auto* impl = dynamic_cast<POAImpl*>(poa.in())) {
    return impl->CreateThisReference(servant, nullptr);
  }
  return poa->servant_to_reference(servant);
}

ORBImpl* FindORBOfPOA(void* link) {
  auto* poa = static_cast<POAImpl*>(link);
  ObjectAdapter* adapter = poa->GetAdapter();
  OAManager* manager = adapter != nullptr ? adapter->GetOAManager() : nullptr;
  ORBImpl* orb = manager != nullptr ? manager->GetORB() : nullptr;
  if (orb != nullptr) orb->AddReference();
  return orb;
}

}  // namespace

void POAImpl::InstallServantHooks() noexcept {
  ServantPOALink::SetThisMaker(&MakeThisReference);
  ServantPOALink::SetORBFinder(&FindORBOfPOA);
}

// ---- making references ----

CORBA::Object* POAImpl::BuildReference(OID* oid, const char* intf, void* hook_arg) {
  ErrorInfo err;
  IOPRef<ObjRef> record(m_adapter->CreateObjRef(oid, m_impl_descriptor, intf,
                                                m_impl_descriptor->m_persistent, hook_arg, err));
  err.RaiseExceptionIfError();
  // A null record (the endpoint registry declined) gives nil.
  return CORBA::Object::KAJ__Create(record.get());
}

CORBA::Object* POAImpl::create_reference(const char* intf) {
  CheckNotDestroyed();
  if (m_id_assignment_policy != PortableServer::SYSTEM_ID) {
    throw PortableServer::POA::WrongPolicy();
  }
  unsigned char id[kSystemIdLength];
  GenerateSystemId(id);
  // Nothing is activated: the id becomes active only when a servant is
  // activated under it or incarnated for it.
  return BuildReference(CopyOID(id, kSystemIdLength).get(), intf, nullptr);
}

CORBA::Object* POAImpl::create_reference_with_id(const PortableServer::ObjectId& oid,
                                                 const char* intf) {
  CheckNotDestroyed();
  if (m_id_assignment_policy == PortableServer::SYSTEM_ID && !IsSystemId(oid)) {
    Raise(IOPStatus::kBadArgument);
  }
  return BuildReference(CopyOID(oid.get_buffer(), oid.length()).get(), intf, nullptr);
}

CORBA::Object* POAImpl::KAJ__create_reference_with_id(const PortableServer::ObjectId& oid,
                                                      const char* intf, void* hook_arg) {
  CheckNotDestroyed();
  if (m_id_assignment_policy != PortableServer::USER_ID) {
    throw PortableServer::POA::WrongPolicy();
  }
  // The only path that hands the activation observer an argument.
  return BuildReference(CopyOID(oid.get_buffer(), oid.length()).get(), intf, hook_arg);
}

// ---- from servants ----

PortableServer::ObjectId* POAImpl::servant_to_id(PortableServer::Servant p_servant) {
  CheckNotDestroyed();
  const bool unique = m_impl_descriptor->m_unique_id == 1;
  const bool implicit = m_impl_descriptor->m_implicit_activation == 1;
  if (m_servant_retention_policy != PortableServer::RETAIN || (!unique && !implicit)) {
    throw PortableServer::POA::WrongPolicy();
  }
  {
    // The entry's OID stays valid while no deactivation can run.
    CriticalSectionGuard guard(m_activation_lock);
    ErrorInfo err;  // unbound, bound twice with unique, null: not active
    OID* found = m_adapter->FindOIDForServant(p_servant, unique, err);
    if (!err.IsSet() && found != nullptr) return NewObjectId(found->GetBytes(), found->GetLength());
  }
  // A UNIQUE_ID POA never activates here (_this does that itself).
  if (unique || !implicit) throw PortableServer::POA::ServantNotActive();
  return activate_object(p_servant);
}

CORBA::Object* POAImpl::servant_to_reference(PortableServer::Servant p_servant) {
  CheckNotDestroyed();
  if (p_servant == nullptr) Raise(IOPStatus::kBadArgument);
  std::unique_ptr<PortableServer::ObjectId> id(servant_to_id(p_servant));
  if (!id) return nullptr;
  IOPRef<OID> oid = CopyOID(id->get_buffer(), id->length());
  InterfaceId intf(p_servant->_primary_interface(*id, this));
  if (!intf) return nullptr;
  return BuildReference(oid.get(), intf.get(), nullptr);
}

// ---- from references ----

ZEVObjKey* POAImpl::OwnKeyOf(CORBA::Object* reference, bool convert, IOPRef<ObjKey>& converted) {
  if (CORBA::is_nil(reference)) Raise(IOPStatus::kBadArgument);
  OAManager* manager = m_adapter->GetOAManager();
  ObjRef* record = reference->KAJ__GetObjRef();
  if (manager == nullptr || record == nullptr) Raise(IOPStatus::kInternal);
  ObjKey* key = record->GetObjKey();
  if (key == nullptr) throw PortableServer::POA::WrongAdapter();
  ZEVObjKey* zev = ZEVObjKey::DynamicCast(key);
  if (zev == nullptr) {
    // A key kept plain (read from a string, say) may still hold our octets.
    std::uint8_t format = 0;
    std::uint8_t flag = 0;
    ErrorInfo type_err;
    if (!convert || !key->DetermineType(format, flag, type_err) || type_err.IsSet() || flag != 0 ||
        format != ObjKey::kTesseraFormat) {
      throw PortableServer::POA::WrongAdapter();
    }
    IOPRef<TesseraObjKey> tessera(new (std::nothrow) TesseraObjKey(key, type_err));
    if (!tessera) Raise(IOPStatus::kNoMemory);
    type_err.RaiseExceptionIfError();
    zev = tessera.get();
    converted.reset(tessera.release());
  }
  ErrorInfo route_err;
  // The look-up's reference to the adapter found is dropped on every path.
  IOPRef<ObjectAdapter> owner(manager->FindOAForObjKey(zev, route_err));
  if (route_err.IsSet() || owner.get() != m_adapter) throw PortableServer::POA::WrongAdapter();
  return zev;
}

PortableServer::Servant POAImpl::reference_to_servant(CORBA::Object* reference) {
  CheckNotDestroyed();
  if (CORBA::is_nil(reference)) Raise(IOPStatus::kBadArgument);
  if (m_servant_retention_policy != PortableServer::RETAIN &&
      m_request_processing_policy != PortableServer::USE_DEFAULT_SERVANT) {
    throw PortableServer::POA::WrongPolicy();
  }
  IOPRef<ObjKey> converted;
  ZEVObjKey* key = OwnKeyOf(reference, false, converted);
  // The key's own object id, not its application id: the map's key.
  const IOPBuffer& octets = key->GetObjectId();
  IOPRef<OID> lookup(new (std::nothrow) OID(octets.Get(), static_cast<std::uint32_t>(octets.Length()), 0));
  if (!lookup) Raise(IOPStatus::kNoMemory);
  ErrorInfo err;
  PortableServer::Servant servant = AcquireServant(lookup.get(), err);
  err.RaiseExceptionIfError();
  if (servant != nullptr) return servant;
  if (m_request_processing_policy == PortableServer::USE_DEFAULT_SERVANT) return get_servant();
  throw PortableServer::POA::ObjectNotActive();
}

PortableServer::ObjectId* POAImpl::reference_to_id(CORBA::Object* reference) {
  CheckNotDestroyed();
  IOPRef<ObjKey> converted;
  ZEVObjKey* key = OwnKeyOf(reference, true, converted);
  const IOPBuffer& app = key->GetAppObjectId();
  const IOPBuffer& own = key->GetObjectId();
  const IOPBuffer& chosen = app.Length() != 0 ? app : own;
  return NewObjectId(chosen.Get(), static_cast<std::uint32_t>(chosen.Length()));
}

// ---- from ids ----

PortableServer::Servant POAImpl::id_to_servant(const PortableServer::ObjectId& oid) {
  CheckNotDestroyed();
  if (m_servant_retention_policy != PortableServer::RETAIN) {
    throw PortableServer::POA::WrongPolicy();
  }
  ErrorInfo err;
  // By the caller's octets: no OID is made for a look-up.
  PortableServer::Servant servant = AcquireServant(oid, err);
  err.RaiseExceptionIfError();
  // The default servant is not consulted.
  if (servant == nullptr) throw PortableServer::POA::ObjectNotActive();
  return servant;
}

CORBA::Object* POAImpl::id_to_reference(const PortableServer::ObjectId& oid) {
  CheckNotDestroyed();
  if (m_servant_retention_policy != PortableServer::RETAIN) {
    throw PortableServer::POA::WrongPolicy();
  }
  HeldServant servant(id_to_servant(oid));
  IOPRef<OID> owned = CopyOID(oid.get_buffer(), oid.length());
  InterfaceId intf(servant->_primary_interface(oid, this));
  if (!intf) return nullptr;
  return BuildReference(owned.get(), intf.get(), nullptr);
}

// ---- _this ----

CORBA::Object* POAImpl::CreateThisReference(PortableServer::Servant servant,
                                            const OID* current_oid) {
  CheckNotDestroyed();
  if (servant == nullptr) Raise(IOPStatus::kBadArgument);
  if (current_oid != nullptr) {
    const PortableServer::ObjectId id = ViewOf(current_oid->GetBytes(), current_oid->GetLength());
    InterfaceId intf(servant->_primary_interface(id, this));
    if (!intf) return nullptr;
    IOPRef<OID> oid = CopyOID(current_oid->GetBytes(), current_oid->GetLength());
    return BuildReference(oid.get(), intf.get(), nullptr);
  }
  if (servant->KAJ__poa() == nullptr) {
    if (m_impl_descriptor->m_implicit_activation != 1) throw PortableServer::POA::WrongPolicy();
    try {
      std::unique_ptr<PortableServer::ObjectId> id(activate_object(servant));
    } catch (const PortableServer::POA::ServantAlreadyActive&) {
      // Another thread's _this activated it first: its binding serves.
    }
  }
  return servant_to_reference(servant);
}
