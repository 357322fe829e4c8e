// ORBImpl: stringified object references (IOR: and corbaloc: forms).
#include <new>

#include "orbcore/base/ErrorInfo.h"
#include "orbcore/base/IOPCORBAMap.h"
#include "orbcore/base/IOPStatus.h"
#include "orbcore/base/IOPString.h"
#include "orbcore/corba/CORBAString.h"
#include "orbcore/orb/CorbalocURL.h"
#include "orbcore/orb/ORBImpl.h"
#include "orbcore/ref/IOR.h"
#include "orbcore/ref/ObjRef.h"

// Both branches end with a borrowed IOR that ToString turns into text: an empty one made here for
// nil, or the one held by the object's reference. The caller owns the returned string and frees it
// with CORBA::string_free.
char* ORBImpl::object_to_string(CORBA::Object_ptr obj) {
  CheckUsable();
  // Declared outside the branch because `ior` is a plain pointer: in the nil case this reference
  // keeps the record alive until ToString is done.
  IOPRef<IOR> nil_ior;
  IOR* ior = nullptr;
  if (obj == nullptr) {
    // The nil reference: no type id, no profiles.
    nil_ior.reset(new (std::nothrow) IOR());
    if (!nil_ior) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoMemory);
    ior = nil_ior.get();
  } else {
    // Local objects (POAs, Currents, servant managers) have no reference
    // record and cannot leave the process.
    ObjRef* ref = obj->KAJ__GetObjRef();
    if (ref == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kMarshal);
    ior = ref->GetIOR();
    if (ior == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kInvalidObjectReference);
  }
  ErrorInfo err;
  IOPString text;
  if (!ior->ToString(text, err)) {
    // ToString can return false without setting a status; this gives the failure one, so that the
    // next line has something to raise.
    if (!err.IsSet()) err.SetIOPErrorFromStatus(IOPStatus::kMarshal);
    err.RaiseExceptionIfError();
  }
  char* result = CORBA::string_dup(text.Get());
  if (result == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoMemory);
  return result;
}

CORBA::Object_ptr ORBImpl::string_to_object(const char* str) {
  CheckUsable();
  if (str == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kBadArgument);
  ErrorInfo err;
  IOPRef<IOR> ior(CorbalocURL::IsCorbaloc(str) ? CorbalocURL::Parse(str, err)
                                               : IOR::FromString(str, err));
  // The parser's own status is raised first; the null check below covers a null result that came
  // with no status.
  err.RaiseExceptionIfError();
  if (!ior) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kInvalidObjectReference);
  // The form object_to_string writes for nil comes back as nil, not as an error.
  if (ior->IsNil()) return CORBA::Object::_nil();
  IOPRef<ObjRef> ref(ObjRef::FromIOR(this, ior.get(), err));
  err.RaiseExceptionIfError();
  if (!ref) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kInvalidObjectReference);
  CORBA::Object_ptr obj = CORBA::Object::KAJ__Create(ref.get());
  if (obj == nullptr) IOPCORBAMap::ThrowExceptionFromStatus(IOPStatus::kNoMemory);
  return obj;
}
