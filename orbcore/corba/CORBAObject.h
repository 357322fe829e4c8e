// CORBA::Object: the base of every object reference and interface object.
// Reference counted through the virtual KAJ__AddRef / KAJ__Release, which a
// class whose count lives elsewhere (an IOPRoot part) overrides. A reference
// object holds one reference to its ObjRef (key and IOR). Counting is
// thread-safe; the type name and pseudo flag are set during construction.
#pragma once

#include <atomic>

#include "orbcore/corba/CORBATypes.h"

class ObjRef;

namespace CORBA {

class Object;
using Object_ptr = Object*;

class Object {
 public:
  static Object_ptr _duplicate(Object_ptr obj) {
    if (obj != nullptr) obj->KAJ__AddRef();
    return obj;
  }
  static Object_ptr _nil() { return nullptr; }

  // A new reference object for ref (one reference added to ref); a null ref
  // gives nil. The caller owns the new object's reference.
  static Object_ptr KAJ__Create(ObjRef* ref);
  // The reference record (key and IOR), null for local objects.
  ObjRef* KAJ__GetObjRef() const { return m_objref; }

  // The type name the object's class stamps ("POA", "ServantActivator").
  // Type names are string literals or other static text.
  const char* KAJ__GetObjectType() const { return m_object_type; }
  void KAJ__SetObjectType(const char* type) { m_object_type = type != nullptr ? type : ""; }
  // One byte: 1 for pseudo objects (POA, POAManager), which never leave the process.
  Boolean KAJ__IsPseudoObject() const { return m_pseudo; }
  void KAJ__SetPseudoObject(Boolean pseudo) { m_pseudo = pseudo; }

  virtual void KAJ__AddRef();
  virtual void KAJ__Release();
  // The count kept by this base (classes that override the pair keep their own).
  ULong KAJ__GetRefCount() const { return m_ref_count.load(std::memory_order_acquire); }

 protected:
  Object();
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

 private:
  std::atomic<ULong> m_ref_count{1};
  // One reference to the reference record, dropped through the function
  // that KAJ__Create set: the record belongs to a layer above this one.
  ObjRef* m_objref = nullptr;
  void (*m_objref_release)(ObjRef*) = nullptr;
  const char* m_object_type = "";
  Boolean m_pseudo = 0;
};

inline void release(Object_ptr obj) {
  if (obj != nullptr) obj->KAJ__Release();
}
inline Boolean is_nil(Object_ptr obj) { return obj == nullptr ? 1 : 0; }

// The base of every _var holder.
class _var {
 public:
  virtual ~_var();
};

// Owns one reference to an Object (or nothing).
class Object_var : public _var {
 public:
  Object_var() = default;
  Object_var(Object_ptr adopted) : m_ptr(adopted) {}
  Object_var(const Object_var& other) : m_ptr(Object::_duplicate(other.m_ptr)) {}
  ~Object_var() override { release(m_ptr); }

  Object_var& operator=(Object_ptr adopted) {
    if (adopted != m_ptr) {
      release(m_ptr);
      m_ptr = adopted;
    }
    return *this;
  }
  Object_var& operator=(const Object_var& other) {
    if (this != &other && other.m_ptr != m_ptr) {
      Object_ptr dup = Object::_duplicate(other.m_ptr);
      release(m_ptr);
      m_ptr = dup;
    }
    return *this;
  }

  operator Object_ptr() const { return m_ptr; }
  Object_ptr operator->() const { return m_ptr; }
  Object_ptr in() const { return m_ptr; }
  Object_ptr& inout() { return m_ptr; }
  Object_ptr& out() {
    release(m_ptr);
    m_ptr = nullptr;
    return m_ptr;
  }
  Object_ptr _retn() {
    Object_ptr p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

 private:
  Object_ptr m_ptr = nullptr;
};

}  // namespace CORBA
