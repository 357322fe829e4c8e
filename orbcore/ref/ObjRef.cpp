#include "orbcore/ref/ObjRef.h"

#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPTrace.h"
#include "orbcore/base/TraceText.h"
#include "orbcore/corba/CORBAObject.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjKey.h"
#include "orbcore/ref/ObjKeyDecoder.h"

ObjRef::ObjRef(ORBImpl* orb, ErrorInfo&) : m_orb(orb) {}

ObjRef::~ObjRef() {
  if (m_key != nullptr) m_key->Release();
  if (m_ior != nullptr) m_ior->Release();
}

ObjRef* ObjRef::FromIOR(ORBImpl* orb, IOR* ior, ErrorInfo& err) {
  if (ior == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return nullptr;
  }
  IOPRef<ObjRef> ref(new (std::nothrow) ObjRef(orb, err));
  if (!ref) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return nullptr;
  }
  ref->SetIOR(ior);
  ref->SetInterfaceId(ior->GetTypeId(), err);
  if (err.IsSet()) return nullptr;
  if (ior->HasIIOPProfile()) {
    const void* octets = ior->GetIIOPObjectKey();
    const std::size_t length = ior->GetIIOPObjectKeyLength();
    // A peer's key may open the way ours do by chance; one that then does
    // not decode (an undefined key type, padding that is not zero, ...) is
    // still a valid key, only not ours: kept plain, it routes nowhere here,
    // as any foreign key. Out of memory is not such a key: it fails.
    ErrorInfo decode;
    IOPRef<ObjKey> key(ObjKeyDecoder::Decode(octets, length, decode));
    if (!key && decode.GetStatus() != IOPStatus::kNoMemory) {
      ObjKey* plain = new (std::nothrow) ObjKey(octets, length, err);
      if (!IOPRoot::CreateFailed(plain, err, true)) key.reset(plain);
    } else if (!key) {
      err.MoveFrom(decode);
    }
    if (!key) return nullptr;
    ref->SetObjKey(key.get(), err);
  }
  return err.IsSet() ? nullptr : ref.release();
}

void ObjRef::SetObjKey(ObjKey* key, ErrorInfo& err) {
  if (key == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  key->AddReference();
  ObjKey* old = m_key;
  m_key = key;
  if (old != nullptr) old->Release();
}

void ObjRef::SetString(IOPString& target, const char* value, ErrorInfo& err) {
  if (value == nullptr) {
    err.SetIOPErrorFromStatus(IOPStatus::kBadArgument);
    return;
  }
  // Dup into a copy first: on failure the old value stays.
  IOPString copy;
  if (!copy.Dup(value)) {
    err.SetIOPErrorFromStatus(IOPStatus::kNoMemory);
    return;
  }
  target = std::move(copy);
}

void ObjRef::SetInterfaceId(const char* id, ErrorInfo& err) { SetString(m_interface_id, id, err); }

void ObjRef::SetImplementationId(const char* id, ErrorInfo& err) { SetString(m_impl_id, id, err); }

void ObjRef::SetIOR(IOR* ior) noexcept {
  if (ior != nullptr) ior->AddReference();
  IOR* old = m_ior;
  m_ior = ior;
  if (old != nullptr) old->Release();
}

void ObjRef::TraceState(unsigned long indent) {
  if (!IsTraceOn()) return;
  TraceBlock block;
  IOPTrace::Line(indent, "ObjRef:");
  IOPTrace::Line(indent + 1, "name = ", TraceText(m_interface_id.Get()), " impl ",
                 TraceText(m_impl_id.Get()));
  if (m_key != nullptr) m_key->TraceState(indent + 1);
  if (m_ior != nullptr) m_ior->TraceState(indent + 1);
  IOPRoot::TraceState(indent + 1);
}

namespace CORBA {

// Defined here, beside ObjRef, because only this layer knows that an ObjRef
// is an IOPRoot; the Object drops its record through the function set here.
Object_ptr Object::KAJ__Create(ObjRef* ref) {
  if (ref == nullptr) return nullptr;
  Object* object = new (std::nothrow) Object();
  if (object == nullptr) return nullptr;
  ref->AddReference();
  object->m_objref = ref;
  object->m_objref_release = [](ObjRef* held) { held->Release(); };
  return object;
}

}  // namespace CORBA
