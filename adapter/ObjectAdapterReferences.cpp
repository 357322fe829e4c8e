// ObjectAdapterImpl: making object references for the adapter's objects.
// Only members constant after construction are read, and the manager's
// well-known table under the manager lock.
#include <cstring>
#include <memory>
#include <new>

#include "adapter/AdapterHost.h"
#include "adapter/ImplDescriptor.h"
#include "adapter/ObjectAdapterImpl.h"
#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/orb/EndpointRegistry.h"
#include "orbcore/orb/GIOPProtocolTower.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/ActivationObserver.h"
#include "orbcore/ref/ExpirationPolicy.h"
#include "orbcore/ref/ORBObjKey.h"
#include "orbcore/ref/ObjRef.h"
#include "orbcore/ref/TesseraObjKey.h"
#include "orbcore/request/OAManager.h"

unsigned char ObjectAdapterImpl::KeyType() const {
  const unsigned char well_known = AdapterHost::WellKnownType(m_name.Get());
  if (well_known == ZEVObjKey::kKeyTypeNone) return ZEVObjKey::kKeyTypeUserDefined;
  // A well-known key routes through the table, so only the adapter the
  // table names may make one: another adapter of that name (a child
  // "_POA", a second "_NS_POA") is routed by its adapter id, or its
  // references would reach the table's adapter.
  if (m_manager_impl != nullptr) {
    CriticalSectionGuard guard(AdapterHost::s_manager_lock);
    if (m_manager_impl->GetWellKnownOA(well_known) != this) return ZEVObjKey::kKeyTypeUserDefined;
  }
  return well_known;
}

bool ObjectAdapterImpl::FillKey(ZEVObjKey* key, OID* oid, ImplDescriptor* descriptor,
                                const char* interface_id, ErrorInfo& err) {
  const unsigned char type = KeyType();
  key->SetKeyType(type);
  if (type == ZEVObjKey::kKeyTypeUserDefined && !SetRoutingId(key)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  key->SetOID(oid);
  if (!key->SetInterfaceId(interface_id)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  if (descriptor->m_persistent != 0) return true;
  // Transient: the key is honoured by this incarnation only. The pair is
  // recorded second number first.
  IOPRef<ExpirationPolicy> policy(new (std::nothrow) ExpirationPolicy);
  if (!policy) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return false;
  }
  const IopId incarnation = m_iop_id;
  policy->SetKind(ExpirationPolicy::kIncarnation);
  policy->SetFirstValue(incarnation.GetSecond());
  policy->SetSecondValue(incarnation.GetFirst());
  key->SetExpirationPolicy(policy.get());
  return true;
}

bool ObjectAdapterImpl::SetRoutingId(ZEVObjKey* key) const {
  if (m_oa_id != nullptr) return key->SetOAId(m_oa_id);
  // A root adapter of a name that is not well-known has no adapter id, but
  // a type-6 key without one could never be routed back here: give it the
  // id the router resolves to this root, `\<name>`.
  const std::size_t length = m_name.Length();
  std::unique_ptr<char[]> text(new (std::nothrow) char[length + 2]);
  if (!text) return false;
  text[0] = '\\';
  std::memcpy(text.get() + 1, m_name.Get(), length + 1);
  return key->SetOAId(text.get());
}

ObjRef* ObjectAdapterImpl::CreateObjRef(OID* oid, ImplDescriptor* descriptor,
                                        const char* interface_id, unsigned long, void* hook_arg,
                                        ErrorInfo& err) {
  if (oid == nullptr || descriptor == nullptr || interface_id == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  // Counted: the ORB whose tower it is may be destroyed meanwhile.
  IOPRef<GIOPProtocolTower> protocol(GIOPProtocolTower::AcquireActiveWaitProtocol());
  if (!protocol) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return nullptr;
  }
  TesseraObjKey* tessera = nullptr;
  ZEVObjKey* made;
  if (protocol->UsesTesseraKeys() == RequestProtocol::kYes) {
    made = tessera = new (std::nothrow) TesseraObjKey();
  } else {
    made = new (std::nothrow) ORBObjKey(err);
  }
  if (IOPRoot::CreateFailed(made, err, true)) return nullptr;
  IOPRef<ZEVObjKey> key(made);
  IOPRef<ObjRef> ref;
  if (!FillKey(key.get(), oid, descriptor, interface_id, err)) return nullptr;
  ORBImpl* orb = GetOAManager()->GetORB();
  if (!MakeRef(orb, key.get(), interface_id, descriptor->m_impl_id.Get(), ref, err)) return nullptr;
  EndpointRegistry* registry = orb != nullptr ? orb->GetEndpointRegistry() : nullptr;
  if (registry == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return nullptr;
  }
  if (!PrepareAndEncode(key.get(), tessera, descriptor, hook_arg, err)) return nullptr;
  if (!AddProfiles(registry, ref.get(), err)) return nullptr;
  return ref.release();
}

bool ObjectAdapterImpl::AddProfiles(EndpointRegistry* registry, ObjRef* ref, ErrorInfo& err) {
  ORBImpl* orb = GetOAManager()->GetORB();
  if (registry->AddProfiles(ref, orb->GetKAJCurrentImpl(), m_endpoint, 0, err)) return true;
  // A registry that declines without saying why must not make a reference
  // without profiles look like a success.
  if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kInternal);
  return false;
}

bool ObjectAdapterImpl::MakeRef(ORBImpl* orb, ObjKey* key, const char* interface_id,
                                const char* impl_id, IOPRef<ObjRef>& ref, ErrorInfo& err) {
  ObjRef* made = new (std::nothrow) ObjRef(orb, err);
  if (IOPRoot::CreateFailed(made, err, true)) return false;
  ref.reset(made);
  ref->SetObjKey(key, err);
  if (!err.IsSet()) ref->SetInterfaceId(interface_id, err);
  // A model decoded from a string has no implementation id: nothing to copy.
  if (!err.IsSet() && impl_id != nullptr) ref->SetImplementationId(impl_id, err);
  if (err.IsSet()) {
    ref.reset();
    return false;
  }
  return true;
}

bool ObjectAdapterImpl::PrepareAndEncode(ZEVObjKey* key, TesseraObjKey* tessera,
                                         ImplDescriptor* descriptor, void* hook_arg,
                                         ErrorInfo& err) {
  auto* observer = dynamic_cast<ActivationObserver*>(GetOAManager()->GetActivationObserver());
  if (observer != nullptr) {
    unsigned long state_control = descriptor->m_state_control == 1 ? 1 : 0;
    observer->PrepareObjKey(tessera, hook_arg, &state_control, 0, err);
    if (err.IsSet()) return false;
  } else if (hook_arg != nullptr) {
    // The argument is for the observer; with none installed it would be lost.
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return false;
  }
  key->Encode(err);
  return !err.IsSet();
}

ObjRef* ObjectAdapterImpl::CopyObjRef(ObjRef* model, const char* interface_id, ObjKey* key,
                                      ErrorInfo& err) {
  if (model == nullptr || interface_id == nullptr || key == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  ZEVObjKey* made = nullptr;
  if (ORBObjKey::DynamicCast(key) != nullptr) {
    made = new (std::nothrow) ORBObjKey(key->GetEncapsulation(), err);
  } else if (TesseraObjKey::DynamicCast(key) != nullptr) {
    made = new (std::nothrow) TesseraObjKey(key->GetEncapsulation(), err);
  } else {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  if (IOPRoot::CreateFailed(made, err, true)) return nullptr;
  IOPRef<ZEVObjKey> copy(made);
  if (!copy->SetInterfaceId(interface_id)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  ORBImpl* orb = GetOAManager()->GetORB();
  IOPRef<ObjRef> ref;
  if (!MakeRef(orb, copy.get(), interface_id, model->GetImplementationId(), ref, err)) return nullptr;
  EndpointRegistry* registry = orb != nullptr ? orb->GetEndpointRegistry() : nullptr;
  if (registry == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kInternal);
    return nullptr;
  }
  if (!AddProfiles(registry, ref.get(), err)) return nullptr;
  return ref.release();
}
